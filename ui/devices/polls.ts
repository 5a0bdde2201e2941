// The timers that keep the device side current between refreshes: the device poll looks for
// devices while none is paired, and a pairing poll for each untrusted device notices when it is
// trusted; the first untrusted device's poll also gives the trust state, so the page can explain
// what that phone is showing. Every ask of a poll may start the device tool (half a second to a
// second of processor time), so the polls ask often only for a minute after a start, a Refresh or
// a phone plugged in or out (which the back end hears from the system and tells as
// "devices-changed"), and seldom otherwise or while the window is not in front.
import { invokeCommand, isList, listenEvent } from '../foundations';
import type { RootState, RootStore } from '../state';
import type { DeviceInfo } from '../records';

export const DEVICE_POLL_MS = 3500;
export const PAIRING_POLL_MS = 3000;
/** After "Don't Trust" the device only asks again once replugged, so there is no hurry. */
export const PAIRING_DENIED_MS = 30000;
/** How long the fast pace lasts after a start, a Refresh or a change of what is plugged in. */
export const FAST_POLLS_FOR_MS = 60000;
/** The pace after that: one device-tool start in five minutes stays under 1 % of a core. */
export const SLOW_POLL_MS = 300000;
/** The back end's word that a phone was plugged in or out. */
export const DEVICES_CHANGED_EVENT = 'devices-changed';

export interface PollSchedule {
  deviceMs: number;
  pairingMs: number;
  pairingDeniedMs: number;
  fastForMs: number;
  slowMs: number;
}

export const POLL_SCHEDULE: PollSchedule = {
  deviceMs: DEVICE_POLL_MS,
  pairingMs: PAIRING_POLL_MS,
  pairingDeniedMs: PAIRING_DENIED_MS,
  fastForMs: FAST_POLLS_FOR_MS,
  slowMs: SLOW_POLL_MS,
};

/** End-to-end tests shorten the schedule (as JSON, in the session's storage) before a reload. */
export const POLL_SCHEDULE_KEY = 'vlm.test.pollSchedule';

/** The schedule a stored text gives: each field a number of at least 50 ms, else the usual one. */
export function pollScheduleOf(stored: string | null): PollSchedule {
  if (stored === null) return POLL_SCHEDULE;
  let parsed: unknown;
  try {
    parsed = JSON.parse(stored);
  } catch {
    return POLL_SCHEDULE;
  }
  if (typeof parsed !== 'object' || parsed === null) return POLL_SCHEDULE;
  const given = parsed as Record<string, unknown>;
  const schedule = { ...POLL_SCHEDULE };
  for (const key of Object.keys(schedule) as (keyof PollSchedule)[]) {
    const value = given[key];
    if (typeof value === 'number' && Number.isFinite(value) && value >= 50) schedule[key] = value;
  }
  return schedule;
}

function storedPollSchedule(): PollSchedule {
  try {
    return pollScheduleOf(window.sessionStorage.getItem(POLL_SCHEDULE_KEY));
  } catch {
    return POLL_SCHEDULE;
  }
}

const ignore = () => undefined;

/** What the views show of the list; a change of name alone does not redraw the sidebar. */
export function deviceSignature(devices: readonly DeviceInfo[]): string {
  return devices
    .map((device) => `${device.udid}:${String(device.paired)}:${device.connection}`)
    .sort()
    .join('|');
}

/** The untrusted devices, in list order: the first is the one whose trust state the page shows. */
export function pairingTargets(devices: readonly DeviceInfo[]): string[] {
  return devices.filter((device) => !device.paired).map((device) => device.udid);
}

// A phone showing its Trust question is watched by the back end's one pairing child, whose end
// the pairing poll hears of; a listing beside it would find nothing new.
function devicePollWanted(state: RootState): boolean {
  return (
    !state.devices.some((device) => device.paired) &&
    state.backingUpUdid === null &&
    state.trustState !== 'prompt'
  );
}

type Store = Pick<RootStore, 'getState' | 'subscribe' | 'update' | 'request'>;

/** Whether the polls may ask at their fast pace: for a while after a burst, with the window in front. */
class Pace {
  private fastTimer: ReturnType<typeof setTimeout> | undefined;
  private fast = false;
  // Only a blur says the window is behind another: a window never told either way counts as in front.
  private focused = true;

  constructor(
    private readonly schedule: PollSchedule,
    // Told whenever the pace changes but for the fast minute running out (the next ask is slow then).
    private readonly onBurst: () => void,
  ) {}

  get isFast(): boolean {
    return this.fast && this.focused;
  }

  burst(): void {
    clearTimeout(this.fastTimer);
    this.fast = true;
    this.fastTimer = setTimeout(() => {
      this.fast = false;
    }, this.schedule.fastForMs);
    this.onBurst();
  }

  setFocused(focused: boolean): void {
    const wasFast = this.isFast;
    this.focused = focused;
    if (wasFast !== this.isFast) this.onBurst();
  }

  stop(): void {
    clearTimeout(this.fastTimer);
  }
}

class DevicePoll {
  private timer: ReturnType<typeof setTimeout> | undefined;
  private inFlight = false;
  private active = false;

  constructor(
    private readonly store: Store,
    private readonly schedule: PollSchedule,
    private readonly pace: () => boolean,
  ) {}

  get running(): boolean {
    return this.active;
  }

  start(): void {
    this.active = true;
    this.schedule_next();
  }

  stop(): void {
    this.active = false;
    clearTimeout(this.timer);
    this.timer = undefined;
  }

  /** Counts the next tick anew from now, at the pace that holds now. */
  reschedule(): void {
    if (this.active) this.schedule_next();
  }

  private schedule_next(): void {
    clearTimeout(this.timer);
    const delay = this.pace() ? this.schedule.deviceMs : this.schedule.slowMs;
    this.timer = setTimeout(this.onTimer, delay);
  }

  private readonly onTimer = (): void => {
    this.tick();
    this.schedule_next();
  };

  readonly tick = (): void => {
    if (document.visibilityState !== 'visible' || this.inFlight) return;
    this.inFlight = true;
    this.store
      .request<DeviceInfo[]>('devices', 'list_devices', isList)
      .then(({ applies, value }) => {
        if (!applies) return;
        if (deviceSignature(value) !== deviceSignature(this.store.getState().devices)) {
          this.store.update({ devices: value });
        }
      }, ignore)
      .finally(() => {
        this.inFlight = false;
      });
  };
}

class PairingPoll {
  private cancelled = false;
  private delay: number;
  private timer: ReturnType<typeof setTimeout> | undefined;
  private lastAnswer: string | undefined;

  constructor(
    private readonly store: Store,
    readonly udid: string,
    // A name in the listing says nothing of trust: the list marks a device paired only once its
    // pairing check has said so, so the list is asked again then.
    private readonly onPaired: () => void,
    // Only the first untrusted device's answers become the page's trust state.
    readonly showsTrust: boolean,
    private readonly schedule: PollSchedule,
    private readonly pace: () => boolean,
  ) {
    this.delay = schedule.pairingMs;
    this.ask();
  }

  stop(): void {
    this.cancelled = true;
    clearTimeout(this.timer);
  }

  /** Asks on the fast pace again when the slow one held, from now. */
  reschedule(): void {
    if (this.cancelled || this.timer === undefined) return;
    clearTimeout(this.timer);
    this.timer = setTimeout(this.ask, this.nextDelay());
  }

  // While the Trust question is open the back end answers from its pairing child without starting
  // the tool, so that answer is followed at the fast pace whatever else holds.
  private nextDelay(): number {
    if (this.lastAnswer === 'prompt' || this.pace()) return this.delay;
    return Math.max(this.delay, this.schedule.slowMs);
  }

  private ask = (): void => {
    this.timer = undefined;
    invokeCommand<unknown>('pairing_state', { udid: this.udid })
      .then((answer) => {
        if (this.cancelled || typeof answer !== 'string') return;
        this.lastAnswer = answer;
        this.delay = answer === 'denied' ? this.schedule.pairingDeniedMs : this.schedule.pairingMs;
        if (this.showsTrust && this.store.getState().trustState !== answer) {
          this.store.update({ trustState: answer });
        }
        if (answer === 'paired') this.onPaired();
      }, ignore)
      .finally(() => {
        if (!this.cancelled) this.timer = setTimeout(this.ask, this.nextDelay());
      });
  };
}

/** Starts the polls for a mounted root; the returned function stops them. */
export function startDevicePolls(
  store: Store,
  schedule: PollSchedule = storedPollSchedule(),
): () => void {
  const pairing = new Map<string, PairingPoll>();
  const pace = new Pace(schedule, () => {
    devicePoll.reschedule();
    for (const poll of pairing.values()) poll.reschedule();
  });
  const devicePoll: DevicePoll = new DevicePoll(store, schedule, () => pace.isFast);
  let scanning = store.getState().scanning;

  const follow = () => {
    const state = store.getState();
    // A Refresh starts a fast minute, as the start does.
    if (state.scanning && !scanning) pace.burst();
    scanning = state.scanning;

    const wanted = devicePollWanted(state);
    if (wanted && !devicePoll.running) devicePoll.start();
    if (!wanted && devicePoll.running) devicePoll.stop();

    const targets = pairingTargets(state.devices);
    const first = targets[0] ?? null;
    for (const [udid, poll] of pairing) {
      // A device that became the first is asked anew by a poll that gives the trust state.
      if (!targets.includes(udid) || poll.showsTrust !== (udid === first)) {
        poll.stop();
        pairing.delete(udid);
      }
    }
    if (first === null && state.trustState !== 'unknown') store.update({ trustState: 'unknown' });
    for (const udid of targets) {
      if (!pairing.has(udid)) {
        const poll = new PairingPoll(
          store,
          udid,
          devicePoll.tick,
          udid === first,
          schedule,
          () => pace.isFast,
        );
        pairing.set(udid, poll);
      }
    }
  };

  const onFocus = () => pace.setFocused(true);
  const onBlur = () => pace.setFocused(false);
  window.addEventListener('focus', onFocus);
  window.addEventListener('blur', onBlur);

  let stopped = false;
  let unlistenChanges: (() => Promise<void>) | undefined;
  listenEvent(DEVICES_CHANGED_EVENT, () => {
    // A phone came or went: look now (a paired phone unplugged too), and closely for the minute
    // it takes to be trusted.
    pace.burst();
    if (store.getState().backingUpUdid === null) devicePoll.tick();
  }).then((unlisten) => {
    if (stopped) void unlisten().catch(ignore);
    else unlistenChanges = unlisten;
  }, ignore);

  const unsubscribe = store.subscribe(follow);
  pace.burst();
  follow();
  return () => {
    stopped = true;
    unsubscribe();
    window.removeEventListener('focus', onFocus);
    window.removeEventListener('blur', onBlur);
    void unlistenChanges?.().catch(ignore);
    pace.stop();
    devicePoll.stop();
    for (const poll of pairing.values()) poll.stop();
  };
}
