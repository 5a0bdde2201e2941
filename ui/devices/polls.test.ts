import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { FakeHost } from '../foundations/bridge/fakeHost';
import { deferred, device, rootHost, type Deferred } from '../testing';
import { RootStore } from '../state';
import type { DeviceInfo } from '../records';
import { startDevicePolls } from './polls';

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
