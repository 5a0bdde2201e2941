// The timers that keep the device side current between refreshes: the device poll looks for
// devices while none is paired, and a pairing poll for each untrusted device notices when it is
// trusted; the first untrusted device's poll also gives the trust state, so the page can explain
// what that phone is showing.
import { invokeCommand, isList } from '../foundations';
import type { RootState, RootStore } from '../state';
import type { DeviceInfo } from '../records';

export const DEVICE_POLL_MS = 3500;
export const PAIRING_POLL_MS = 3000;
/** After "Don't Trust" the device only asks again once replugged, so there is no hurry. */
export const PAIRING_DENIED_MS = 30000;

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

function devicePollWanted(state: RootState): boolean {
  return !state.devices.some((device) => device.paired) && state.backingUpUdid === null;
}

type Store = Pick<RootStore, 'getState' | 'subscribe' | 'update' | 'request'>;

class DevicePoll {
  private timer: ReturnType<typeof setInterval> | undefined;
  private inFlight = false;

  constructor(private readonly store: Store) {}

  get running(): boolean {
    return this.timer !== undefined;
  }

  start(): void {
    this.timer = setInterval(this.tick, DEVICE_POLL_MS);
  }

  stop(): void {
    clearInterval(this.timer);
    this.timer = undefined;
  }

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
  private delay = PAIRING_POLL_MS;
  private timer: ReturnType<typeof setTimeout> | undefined;

  constructor(
    private readonly store: Store,
    readonly udid: string,
    // A name in the listing says nothing of trust: the list marks a device paired only once its
    // pairing check has said so, so the list is asked again then.
    private readonly onPaired: () => void,
    // Only the first untrusted device's answers become the page's trust state.
    readonly showsTrust: boolean,
  ) {
    this.ask();
  }

  stop(): void {
    this.cancelled = true;
    clearTimeout(this.timer);
  }

  private ask = (): void => {
    invokeCommand<unknown>('pairing_state', { udid: this.udid })
      .then((answer) => {
        if (this.cancelled || typeof answer !== 'string') return;
        this.delay = answer === 'denied' ? PAIRING_DENIED_MS : PAIRING_POLL_MS;
        if (this.showsTrust && this.store.getState().trustState !== answer) {
          this.store.update({ trustState: answer });
        }
        if (answer === 'paired') this.onPaired();
      }, ignore)
      .finally(() => {
        if (!this.cancelled) this.timer = setTimeout(this.ask, this.delay);
      });
  };
}

/** Starts the polls for a mounted root; the returned function stops them. */
export function startDevicePolls(store: Store): () => void {
  const devicePoll = new DevicePoll(store);
  const pairing = new Map<string, PairingPoll>();

  const follow = () => {
    const state = store.getState();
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
        pairing.set(udid, new PairingPoll(store, udid, devicePoll.tick, udid === first));
      }
    }
  };

  const unsubscribe = store.subscribe(follow);
  follow();
  return () => {
    unsubscribe();
    devicePoll.stop();
    for (const poll of pairing.values()) poll.stop();
  };
}
