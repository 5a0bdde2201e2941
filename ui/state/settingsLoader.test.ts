import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { type FakeHost, CommandFailure } from '../foundations/bridge/fakeHost';
import { deferred, device, rootHost } from '../testing';
import { setPlatformForTests } from '../foundations';
import { RootStore } from './rootStore';

const flush = () => new Promise<void>((resolve) => setImmediate(resolve));

let host: FakeHost;
let store: RootStore;
let unmount: () => void;

beforeEach(async () => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
  setPlatformForTests('X11; Linux x86_64');
  host = rootHost();
  store = new RootStore();
  unmount = store.mount();
  await flush();
});

afterEach(() => {
  unmount();
  host.uninstall();
  vi.useRealTimers();
});

/** Answers `get_backup_encryption` for each UDID from its own queue: a boolean, or a failure text. */
function encryptionAnswers(queues: Record<string, (boolean | string)[]>): void {
  host.on('get_backup_encryption', (args) => {
    const next = queues[String(args.udid)]?.shift();
    if (typeof next === 'string') throw new CommandFailure(next);
    return next;
  });
}

describe('device settings loader', () => {
  it('asks a failing device again 3 s apart and fills its setting in the third pass', async () => {
    encryptionAnswers({ a: [true], b: ['timed out', 'timed out', false] });
    host.on('get_wifi_backups', (args) => args.udid === 'a');
    store.update({ devices: [device('a', 'A'), device('b', 'B'), device('c', 'C', false)] });
    await flush();
    expect(store.getState().encryptionByDevice).toEqual({ a: true });
    expect(store.getState().wifiByDevice).toEqual({ a: true });

    await vi.advanceTimersByTimeAsync(2999);
    expect(host.callsOf('get_backup_encryption')).toHaveLength(2);
    await vi.advanceTimersByTimeAsync(1);
    await flush();
    expect(host.callsOf('get_backup_encryption').map((call) => call.udid)).toEqual(['a', 'b', 'b']);
    expect(store.getState().encryptionByDevice).toEqual({ a: true });

    await vi.advanceTimersByTimeAsync(3000);
    await flush();
    expect(store.getState().encryptionByDevice).toEqual({ a: true, b: false });
    expect(store.getState().wifiByDevice).toEqual({ a: true, b: false });
    // The unpaired device is never asked, and nothing more is asked after the third pass.
    await vi.advanceTimersByTimeAsync(30000);
    expect(host.callsOf('get_backup_encryption').map((call) => call.udid)).toEqual([
      'a',
      'b',
      'b',
      'b',
    ]);
  });

  it('gives up after three failed passes', async () => {
    encryptionAnswers({ a: ['x', 'x', 'x', true] });
    store.update({ devices: [device('a', 'A')] });
    await vi.advanceTimersByTimeAsync(10000);
    await flush();
    expect(host.callsOf('get_backup_encryption')).toHaveLength(3);
    expect(store.getState().encryptionByDevice).toEqual({});
  });

  it('leaves only the Wi-Fi value unknown when its query fails', async () => {
    encryptionAnswers({ a: [true] });
    host.fail('get_wifi_backups', "The device didn't answer the Wi-Fi check.");
    store.update({ devices: [device('a', 'A')] });
    await flush();
    expect(store.getState().encryptionByDevice).toEqual({ a: true });
    expect(store.getState().wifiByDevice).toEqual({});
    await vi.advanceTimersByTimeAsync(10000);
    expect(host.callsOf('get_backup_encryption')).toHaveLength(1);
  });

  it('drops answers still out when the paired devices change, and starts for the new list', async () => {
    const slow = deferred<boolean>();
    let askedA = 0;
    host.on('get_backup_encryption', (args) =>
      args.udid === 'a' && askedA++ === 0 ? slow.promise : false,
    );
    host.on('get_wifi_backups', () => true);
    store.update({ devices: [device('a', 'A')] });
    await flush();
    store.update({ devices: [device('a', 'A'), device('b', 'B')] });
    await flush();
    slow.resolve(true);
    await flush();
    // The first run's answer for a came after the change and is dropped; the new run asks a again.
    expect(store.getState().encryptionByDevice).toEqual({ a: false, b: false });
    expect(host.callsOf('get_backup_encryption').map((call) => call.udid)).toEqual(['a', 'a', 'b']);
  });

  it('a renamed device is no change; a backup stops the loader and its end starts it again', async () => {
    encryptionAnswers({ a: ['x', true, true] });
    host.on('get_wifi_backups', () => false);
    store.update({ devices: [device('a', 'A')] });
    await flush();
    store.update({ devices: [device('a', 'Renamed')] });
    store.update({ backingUpUdid: 'a' });
    await vi.advanceTimersByTimeAsync(10000);
    expect(host.callsOf('get_backup_encryption')).toHaveLength(1);
    store.update({ backingUpUdid: null });
    await flush();
    expect(store.getState().encryptionByDevice).toEqual({ a: true });
  });

  it('stops when the root unmounts', async () => {
    encryptionAnswers({ a: ['x', true] });
    store.update({ devices: [device('a', 'A')] });
    await flush();
    unmount();
    await vi.advanceTimersByTimeAsync(10000);
    expect(host.callsOf('get_backup_encryption')).toHaveLength(1);
    unmount = () => undefined;
  });
});
