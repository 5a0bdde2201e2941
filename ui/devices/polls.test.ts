import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { FakeHost } from '../foundations/bridge/fakeHost';
import { deferred, device, rootHost, type Deferred } from '../testing';
import { RootStore } from '../state';
import type { DeviceInfo } from '../records';
import { POLL_SCHEDULE, pollScheduleOf, startDevicePolls } from './polls';

const flush = () => new Promise<void>((resolve) => setImmediate(resolve));

let host: FakeHost;
let store: RootStore;
let stop: (() => void) | undefined;
let visibility: DocumentVisibilityState;

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval'] });
  visibility = 'visible';
  vi.spyOn(document, 'visibilityState', 'get').mockImplementation(() => visibility);
  host = rootHost();
  store = new RootStore();
});

afterEach(() => {
  stop?.();
  stop = undefined;
  host.uninstall();
  vi.useRealTimers();
});

/** Every request of `cmd` waits until the test answers it. */
function heldAnswers<T>(cmd: string): Deferred<T>[] {
  const held: Deferred<T>[] = [];
  host.on(cmd, () => {
    const answer = deferred<T>();
    held.push(answer);
    return answer.promise;
  });
  return held;
}

const start = async (devices: DeviceInfo[]) => {
  store.update({ devices });
  stop = startDevicePolls(store);
  await flush();
};
const advance = async (ms: number) => {
  await vi.advanceTimersByTimeAsync(ms);
  await flush();
};

describe('pairing poll', () => {
  type Step =
    | { wait: number; requests: number }
    | { answer: string; trust: string }
    | { devices: DeviceInfo[]; trust: string };

  const unpaired = device('u1', 'Ann', false);
  const table: { name: string; devices: DeviceInfo[]; steps: Step[] }[] = [
    {
      name: 'asks at once, then 3 s after each answer',
      devices: [unpaired],
      steps: [
        { wait: 0, requests: 1 },
        { answer: 'locked', trust: 'locked' },
        { wait: 2999, requests: 1 },
        { wait: 1, requests: 2 },
        { answer: 'prompt', trust: 'prompt' },
        { wait: 3000, requests: 3 },
      ],
    },
    {
      name: 'waits 30 s after "denied", then 3 s again after the next other answer',
      devices: [unpaired],
      steps: [
        { answer: 'denied', trust: 'denied' },
        { wait: 29999, requests: 1 },
        { wait: 1, requests: 2 },
        { answer: 'prompt', trust: 'prompt' },
        { wait: 3000, requests: 3 },
      ],
    },
    {
      name: 'a slow answer pushes the next request back',
      devices: [unpaired],
      steps: [
        { wait: 14000, requests: 1 },
        { answer: 'prompt', trust: 'prompt' },
        { wait: 2999, requests: 1 },
        { wait: 1, requests: 2 },
      ],
    },
    {
      name: 'unplugging the target stops it and drops the answer in flight',
      devices: [unpaired],
      steps: [
        { answer: 'locked', trust: 'locked' },
        { wait: 3000, requests: 2 },
        { devices: [], trust: 'unknown' },
        { answer: 'prompt', trust: 'unknown' },
        { wait: 60000, requests: 2 },
      ],
    },
    {
      name: 'a paired answer only sets the state until the device list says so',
      devices: [unpaired],
      steps: [
        { answer: 'paired', trust: 'paired' },
        { wait: 3000, requests: 2 },
        { devices: [device('u1', 'Ann', true)], trust: 'unknown' },
        { wait: 60000, requests: 2 },
      ],
    },
  ];

  // The device poll also runs here (nothing is paired); it lists what the test last set.
  beforeEach(() => {
    host.on('list_devices', () => store.getState().devices);
  });

  it.each(table)('$name', async ({ devices, steps }) => {
    const held = heldAnswers<string>('pairing_state');
    await start(devices);
    let answered = 0;
    for (const step of steps) {
      if ('wait' in step) {
        await advance(step.wait);
        expect(held).toHaveLength(step.requests);
      } else if ('answer' in step) {
        held[answered++]!.resolve(step.answer);
        await flush();
        expect(store.getState().trustState).toBe(step.trust);
      } else {
        store.update({ devices: step.devices });
        await flush();
        expect(store.getState().trustState).toBe(step.trust);
      }
    }
  });

  it("shows the first unpaired device's state, and a failure keeps the state and the pace", async () => {
    const held = heldAnswers<string>('pairing_state');
    await start([device('p', 'Paired'), device('a', 'A', false), device('b', 'B', false)]);
    const asked = (udid: string) =>
      host.callsOf('pairing_state').filter((call) => call.udid === udid);
    expect(asked('a')).toHaveLength(1);
    expect(asked('b')).toHaveLength(1);
    expect(asked('p')).toHaveLength(0);
    held[0]!.resolve('denied');
    held[1]!.resolve('prompt');
    await flush();
    expect(store.getState().trustState).toBe('denied');
    await advance(30000);
    expect(asked('a')).toHaveLength(2);
    held.at(-1)!.fail('gone');
    await flush();
    expect(store.getState().trustState).toBe('denied');
    await advance(29999);
    expect(asked('a')).toHaveLength(2);
    await advance(1);
    expect(asked('a')).toHaveLength(3);

    // The first target leaves: the next unpaired device's state is shown from now on.
    store.update({ devices: [device('b', 'B', false)] });
    await flush();
    expect(host.callsOf('pairing_state').at(-1)).toEqual({ udid: 'b' });
    held.at(-1)!.resolve('locked');
    await flush();
    expect(store.getState().trustState).toBe('locked');
  });

  it('notices a second phone trusted while the first still waits, without taking its state', async () => {
    const held = heldAnswers<string>('pairing_state');
    let listed = [device('a', 'A', false), device('b', 'B', false)];
    host.on('list_devices', () => listed);
    await start(listed);
    held[0]!.resolve('prompt');
    await flush();
    const listings = host.callsOf('list_devices').length;
    listed = [device('a', 'A', false), device('b', 'B', true)];
    held[1]!.resolve('paired');
    await flush();
    expect(host.callsOf('list_devices').length).toBe(listings + 1);
    expect(store.getState().trustState).toBe('prompt');
    expect(store.getState().devices.find((d) => d.udid === 'b')?.paired).toBe(true);
    // Once listed as paired, the second phone is no longer asked.
    const askedB = host.callsOf('pairing_state').filter((call) => call.udid === 'b').length;
    await advance(60000);
    expect(host.callsOf('pairing_state').filter((call) => call.udid === 'b')).toHaveLength(askedB);
  });
});

describe('device poll', () => {
  const listed = (devices: DeviceInfo[]) => host.on('list_devices', () => devices);

  it('asks every 3.5 s while nothing is paired, pauses during a backup and stops once paired', async () => {
    listed([]);
    await start([]);
    await advance(3499);
    expect(host.callsOf('list_devices')).toHaveLength(0);
    await advance(1);
    expect(host.callsOf('list_devices')).toHaveLength(1);

    store.update({ backingUpUdid: 'x' });
    await advance(20000);
    expect(host.callsOf('list_devices')).toHaveLength(1);
    store.update({ backingUpUdid: null });
    await advance(3500);
    expect(host.callsOf('list_devices')).toHaveLength(2);

    listed([device('a', 'A', true)]);
    await advance(3500);
    expect(store.getState().devices.map((d) => d.udid)).toEqual(['a']);
    await advance(20000);
    expect(host.callsOf('list_devices')).toHaveLength(3);
  });

  it('sends nothing while the page is hidden or while a request is out', async () => {
    const held = heldAnswers<DeviceInfo[]>('list_devices');
    await start([]);
    visibility = 'hidden';
    await advance(10500);
    expect(held).toHaveLength(0);
    visibility = 'visible';
    await advance(3500);
    await advance(7000);
    expect(held).toHaveLength(1);
    held[0]!.fail('usbmuxd is not running');
    await flush();
    expect(store.getState().errorText).toBeNull();
    await advance(3500);
    expect(held).toHaveLength(2);
  });

  it('keeps the same list when only names or order differ, and takes over an empty answer', async () => {
    const before = [device('a', 'A', false), device('b', 'B', false)];
    await start(before);
    listed([device('b', 'Renamed', false), device('a', null, false)]);
    await advance(3500);
    expect(store.getState().devices).toBe(before);

    const network = { ...device('a', 'A', false), connection: 'network' as const };
    listed([network]);
    await advance(3500);
    expect(store.getState().devices).toEqual([network]);

    listed([]);
    await advance(3500);
    expect(store.getState().devices).toEqual([]);
  });

  it('does not undo a newer refresh', async () => {
    const held = heldAnswers<DeviceInfo[]>('list_devices');
    await start([]);
    await advance(3500);
    const refreshed = store.refresh();
    await flush();
    held[1]!.resolve([device('a', 'A', true)]);
    await refreshed;
    held[0]!.resolve([]);
    await flush();
    expect(store.getState().devices.map((d) => d.udid)).toEqual(['a']);
  });
});

describe('pace of the polls', () => {
  const asks = (cmd: string) => host.callsOf(cmd).length;

  it('asks every 3.5 s for a minute after the start, then every five minutes', async () => {
    await start([]);
    await advance(60000);
    expect(asks('list_devices')).toBe(17);
    // The ask planned within the minute comes at 63 s, the next five minutes later.
    await advance(3000);
    expect(asks('list_devices')).toBe(18);
    await advance(299999);
    expect(asks('list_devices')).toBe(18);
    await advance(1);
    expect(asks('list_devices')).toBe(19);
    // An idle hour: twelve starts of the tool.
    const before = asks('list_devices');
    await advance(3600000);
    expect(asks('list_devices') - before).toBe(12);
  });

  it('a Refresh or a phone plugged in starts another fast minute; the event asks at once', async () => {
    await start([]);
    await advance(10 * 60000);
    const idle = asks('list_devices');
    await store.refresh();
    await advance(60000);
    // The refresh's own listing and 17 of the poll.
    expect(asks('list_devices') - idle).toBe(18);
    await advance(10 * 60000);

    const beforeEvent = asks('list_devices');
    host.emit('devices-changed', null);
    await flush();
    expect(asks('list_devices')).toBe(beforeEvent + 1);
    await advance(60000);
    expect(asks('list_devices')).toBe(beforeEvent + 1 + 17);
  });

  it('with a paired phone lists only when a phone is plugged in or out', async () => {
    let listed = [device('a', 'A', true)];
    host.on('list_devices', () => listed);
    await start(listed);
    await advance(10 * 60000);
    expect(asks('list_devices')).toBe(0);
    listed = [];
    host.emit('devices-changed', null);
    await flush();
    expect(asks('list_devices')).toBe(1);
    expect(store.getState().devices).toEqual([]);
  });

  it('keeps to the slow pace while the window is behind another', async () => {
    await start([]);
    window.dispatchEvent(new Event('blur'));
    await advance(60000);
    expect(asks('list_devices')).toBe(0);
    await advance(240000);
    expect(asks('list_devices')).toBe(1);
    // A plugged-in phone is still looked for at once, then slowly.
    host.emit('devices-changed', null);
    await advance(10000);
    expect(asks('list_devices')).toBe(2);
    // Back in front within that minute: the fast pace again.
    window.dispatchEvent(new Event('focus'));
    await advance(3500);
    expect(asks('list_devices')).toBe(3);
  });

  it('lists nothing beside a phone showing its Trust question, and asks the list once trusted', async () => {
    const phone = device('u1', 'Ann', false);
    let listed = [phone];
    host.on('list_devices', () => listed);
    let state = 'prompt';
    host.on('pairing_state', () => state);
    await start([phone]);
    expect(store.getState().trustState).toBe('prompt');
    await advance(10 * 60000);
    expect(asks('list_devices')).toBe(0);
    // The back end answers from its waiting child: asked at the fast pace all along.
    expect(asks('pairing_state')).toBe(1 + 200);

    listed = [device('u1', 'Ann', true)];
    state = 'paired';
    await advance(3000);
    expect(asks('list_devices')).toBe(1);
    expect(store.getState().devices[0]?.paired).toBe(true);
    await advance(10 * 60000);
    expect(asks('list_devices')).toBe(1);
  });

  it('asks a locked phone every 3 s for a minute, then every five minutes', async () => {
    const phone = device('u1', 'Ann', false);
    host.on('list_devices', () => [phone]);
    host.on('pairing_state', () => 'locked');
    await start([phone]);
    await advance(60000);
    expect(asks('pairing_state')).toBe(1 + 20);
    const afterMinute = asks('pairing_state');
    await advance(3600000);
    expect(asks('pairing_state') - afterMinute).toBe(12);
  });
});

describe('pollScheduleOf', () => {
  it.each([
    ['nothing stored', null, {}],
    ['not JSON', '{', {}],
    ['not an object', '5', {}],
    ['some fields', '{"deviceMs":200,"slowMs":3000}', { deviceMs: 200, slowMs: 3000 }],
    ['too short, negative or not numbers', '{"deviceMs":10,"slowMs":-1,"fastForMs":"9"}', {}],
  ])('%s', (_name, stored, changed) => {
    expect(pollScheduleOf(stored)).toEqual({ ...POLL_SCHEDULE, ...changed });
  });
});
