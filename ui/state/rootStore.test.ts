import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { FakeHost } from '../foundations/bridge/fakeHost';
import { appCommands, archive, deferred, device, known, rootHost, STORAGE } from '../testing';
import { showWelcome } from './derived';
import { setPlatformForTests } from '../foundations';
import { RootStore } from './rootStore';
import type { ArchiveInfo } from '../records';

const LINUX_AGENT =
  'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/60.5 Safari/605.1.15';
const WINDOWS_AGENT = 'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 Edg/120.0';

/** Lets every answer that is ready reach the store (real macrotask; timers stay fake). */
const flush = () => new Promise<void>((resolve) => setImmediate(resolve));

let host: FakeHost;
let store: RootStore;
let unmount: (() => void) | undefined;

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'Date'] });
  localStorage.clear();
  setPlatformForTests(LINUX_AGENT);
  host = rootHost();
  store = new RootStore();
});

afterEach(() => {
  unmount?.();
  unmount = undefined;
  host.uninstall();
  vi.useRealTimers();
});

function mount(): void {
  unmount = store.mount();
}

describe('start-up', () => {
  it('sends its commands in order, and the refresh loads again once list_devices answers', async () => {
    const devices = deferred();
    host.on('list_devices', () => devices.promise);
    mount();
    expect(appCommands(host)).toEqual([
      'finish_splash',
      'list_groups',
      'list_devices',
      'get_storage_info',
      'list_locations',
      'list_device_locations',
      'list_known_backups',
      'list_archives',
      'check_for_update',
    ]);
    await flush();
    expect(store.getState().scanning).toBe(true);
    devices.resolve([]);
    await flush();
    expect(appCommands(host).slice(9)).toEqual([
      'get_storage_info',
      'list_locations',
      'list_archives',
      'list_known_backups',
      'list_stray_archives',
      // once the refresh has cleared the notices: an unfinished backup of the last run
      'take_unfinished_backup',
    ]);
    expect(store.getState().scanning).toBe(false);
    // Subscriptions, in the order of the steps.
    expect(host.callsOf('plugin:event|listen').map((call) => call.event)).toEqual([
      'verify-progress',
      'delete-progress',
      'backup-progress',
      'backup-note',
      'backup-phase',
      'update-progress',
      'menu',
    ]);
  });

  it('asks for the Apple driver on Windows only, second', () => {
    setPlatformForTests(WINDOWS_AGENT);
    host.on('apple_driver_present', () => true);
    mount();
    expect(appCommands(host).slice(0, 3)).toEqual([
      'finish_splash',
      'apple_driver_present',
      'list_groups',
    ]);
  });

  it('drops its subscriptions at unmount, also one that is made after it', async () => {
    mount();
    await flush();
    unmount?.();
    unmount = undefined;
    await flush();
    expect(host.listenerCount('menu')).toBe(0);
    expect(host.listenerCount('verify-progress')).toBe(0);
  });

  it.each([
    ['both listings answer', 'answer', 'answer'],
    ['archives fail', 'answer', 'fail'],
    ['both fail', 'fail', 'fail'],
  ])('shows the welcome only once both first listings settled (%s)', async (_case, k, a) => {
    const knownAnswer = deferred();
    const archivesAnswer = deferred();
    host.on('list_known_backups', () => knownAnswer.promise);
    host.on('list_archives', () => archivesAnswer.promise);
    // The refresh's second round answers at once; only the first listings are held back.
    host.on('list_devices', () => new Promise(() => undefined));
    mount();
    await flush();
    const settle = (answer: typeof knownAnswer, how: string) =>
      how === 'answer' ? answer.resolve([]) : answer.fail('Unreadable');
    settle(knownAnswer, k);
    await flush();
    expect(store.getState().initialLoadDone).toBe(false);
    expect(showWelcome(store.getState())).toBe(false);
    settle(archivesAnswer, a);
    await flush();
    expect(store.getState().initialLoadDone).toBe(true);
    expect(showWelcome(store.getState())).toBe(true);
  });

  it('never shows the welcome while the drive is missing, after onboarding, or with backups', async () => {
    host.on('get_storage_info', () => ({ ...STORAGE, missing: true, free_bytes: null }));
    mount();
    await flush();
    expect(store.getState().initialLoadDone).toBe(true);
    expect(showWelcome(store.getState())).toBe(false);

    store.update({ storageInfo: STORAGE, knownBackups: [known('u1', null)] });
    expect(showWelcome(store.getState())).toBe(false);
    store.update({ knownBackups: [] });
    expect(showWelcome(store.getState())).toBe(true);
    store.finishOnboarding();
    expect(localStorage.getItem('vlm.onboarded')).toBe('1');
    expect(showWelcome(store.getState())).toBe(false);
    store.handleMenu('show-welcome');
    expect(showWelcome(store.getState())).toBe(true);
  });
});

describe('refresh', () => {
  it('keeps the three lists when list_devices fails and shows its text', async () => {
    const before = {
      devices: [device('u1', 'Ann')],
      archives: [archive('u1', 5)],
      knownBackups: [known('u1', 'Ann')],
    };
    mount();
    await flush();
    store.update(before);
    host.calls.length = 0;
    const text = "Windows needs Apple's USB driver to see your iOS device.";
    host.fail('list_devices', text);
    await store.refresh();
    expect(appCommands(host)).toEqual(['list_devices']);
    expect(store.getState()).toMatchObject({ ...before, errorText: text, scanning: false });
  });

  it('clears the error notice when it starts and reports a storage failure as text', async () => {
    mount();
    await flush();
    store.update({ errorText: 'old' });
    host.fail('get_storage_info', 'Drive unreadable');
    await store.refresh();
    expect(store.getState().errorText).toBe('Drive unreadable');
  });

  it('lists the locations again with the devices, so a drive plugged back shows connected', async () => {
    mount();
    await flush();
    const away = { root: '/media/ann/Drive', connected: false, is_default: true, free_bytes: null };
    store.update({ locations: [away] });
    const back = { ...away, connected: true, free_bytes: 5 };
    host.on('list_locations', () => [back]);
    await store.refresh();
    expect(store.getState().locations).toEqual([back]);
  });
});

describe('answers that arrive out of order', () => {
  it.each([
    ['list_archives', 'loadArchives', 'archives'],
    ['list_known_backups', 'loadKnownBackups', 'knownBackups'],
    ['list_groups', 'reloadGroups', 'groups'],
    ['list_locations', 'loadLocations', 'locations'],
  ] as const)('drops the older %s that answers last', async (command, load, field) => {
    mount();
    await flush();
    const older = deferred();
    const newer = deferred();
    const answers = [older, newer];
    host.on(command, () => answers.shift()?.promise);
    const first = store[load]();
    const second = store[load]();
    newer.resolve([{ id: 'kept' }]);
    await second;
    older.resolve([{ id: 'deleted' }]);
    await first;
    expect(store.getState()[field]).toEqual([{ id: 'kept' }]);
  });

  it('a refresh listing that was slower than the reload after a delete does not bring it back', async () => {
    const deleted = archive('u1', 1);
    const stays = archive('u1', 2);
    mount();
    await flush();
    const slow = deferred<ArchiveInfo[]>();
    host.on('list_archives', () => slow.promise);
    const refresh = store.refresh();
    await flush();
    // The delete's reload answers first; the refresh's listing, sent before it, answers last.
    host.on('list_archives', () => [stays]);
    await store.loadArchives();
    slow.resolve([deleted, stays]);
    await refresh;
    expect(store.getState().archives).toEqual([stays]);
  });

  it('applies an older answer that arrives first, then the newer one replaces it', async () => {
    mount();
    await flush();
    const older = deferred();
    const newer = deferred();
    const answers = [older, newer];
    host.on('list_archives', () => answers.shift()?.promise);
    const first = store.loadArchives();
    const second = store.loadArchives();
    older.resolve([archive('a', 1)]);
    await first;
    expect(store.getState().archives).toEqual([archive('a', 1)]);
    newer.resolve([archive('b', 2)]);
    await second;
    expect(store.getState().archives).toEqual([archive('b', 2)]);
  });

  it('a failed listing or an answer that is not a list keeps the previous value', async () => {
    mount();
    await flush();
    store.update({ archives: [archive('a', 1)], groups: [] });
    host.fail('list_archives', 'boom');
    await store.loadArchives();
    host.on('list_groups', () => ({ not: 'a list' }));
    await store.reloadGroups();
    expect(store.getState().archives).toEqual([archive('a', 1)]);
    expect(store.getState().groups).toEqual([]);
    expect(store.getState().errorText).toBeNull();
  });
});

describe('the menu', () => {
  const paired = device('p1', null);
  const ready = {
    devices: [device('x', 'Unpaired', false), paired],
    storageInfo: STORAGE,
  };
  it.each([
    ['everything ready', {}, { udid: 'p1', name: 'iOS device' }],
    ['a backup runs', { backingUpUdid: 'p1' }, null],
    ['an archive is being made', { archivingUdid: 'p1' }, null],
    ['storage unknown', { storageInfo: null }, null],
    ['storage missing', { storageInfo: { ...STORAGE, missing: true } }, null],
    ['nothing paired', { devices: [device('x', 'Unpaired', false)] }, null],
  ])('"backup" with %s', async (_case, patch, target) => {
    mount();
    await flush();
    store.update({ ...ready, ...patch });
    host.emit('menu', 'backup');
    expect(store.getState().preBackupTarget).toEqual(target);
  });

  it.each([
    ['no backup runs', null, 1],
    ['a backup runs', 'p1', 0],
  ])('"refresh" when %s', async (_case, backingUpUdid, refreshes) => {
    mount();
    await flush();
    store.update({ backingUpUdid });
    host.calls.length = 0;
    host.emit('menu', 'refresh');
    expect(host.callsOf('list_devices')).toHaveLength(refreshes);
  });

  it('opens the welcome and the summary settings, hands the header its ids and ignores others', async () => {
    mount();
    await flush();
    const checks: string[] = [];
    store.setMenuHandler('check-updates', () => checks.push('check-updates'));
    const before = store.getState();
    for (const id of ['print', 'find', 'export-pdf', 'help', 'nonsense']) host.emit('menu', id);
    expect(store.getState()).toBe(before);
    host.emit('menu', 'show-welcome');
    host.emit('menu', 'ai-settings');
    host.emit('menu', 'check-updates');
    expect(store.getState()).toMatchObject({ welcomeForced: true, aiSettingsOpen: true });
    expect(checks).toEqual(['check-updates']);
  });
});

describe('selection', () => {
  it('keeps one backup or one group selected', () => {
    store.selectGroup('g1');
    store.selectBackup('u1@t');
    expect(store.getState()).toMatchObject({ selectedGroupId: null, selectedBackupId: 'u1@t' });
    store.selectGroup('g2');
    expect(store.getState()).toMatchObject({ selectedGroupId: 'g2', selectedBackupId: null });
  });
});

describe('events', () => {
  it('keeps the latest progress payloads and the archiving phase', async () => {
    mount();
    await flush();
    store.update({ backingUpUdid: 'u' });
    host.emit('backup-progress', { percent: 12, eta_seconds: 30, elapsed_seconds: 4 });
    expect(store.getState().backupProgress).toMatchObject({ percent: 12 });
    host.emit('backup-note', {
      message: 'Enter your device passcode on the device to continue the backup.',
    });
    host.emit('backup-phase', 'archiving');
    host.emit('verify-progress', { id: 'u@t', done: 1, total: 3 });
    expect(store.getState()).toMatchObject({
      backupNote: 'Enter your device passcode on the device to continue the backup.',
      archivingPhase: true,
      verifyProgress: { id: 'u@t', done: 1, total: 3 },
    });
    host.emit('backup-note', { message: '' });
    expect(store.getState().backupNote).toBeNull();
  });

  it('shows a deletion under way until it is done, and one that stopped', async () => {
    mount();
    await flush();
    const progress = { id: 'u@t', removed_files: 250, done: false, error: null };
    host.emit('delete-progress', progress);
    expect(store.getState().deleteProgress).toEqual(progress);
    host.emit('delete-progress', { ...progress, removed_files: 900, done: true });
    expect(store.getState().deleteProgress).toBeNull();
    const stopped = { ...progress, done: true, error: "Couldn't delete the archive: denied" };
    host.emit('delete-progress', stopped);
    expect(store.getState().deleteProgress).toEqual(stopped);
  });
});

describe('the Apple driver poll (Windows)', () => {
  it('asks every 5 s while missing and stops at the first true answer', async () => {
    setPlatformForTests(WINDOWS_AGENT);
    const answers = [false, false, false, true];
    host.on('apple_driver_present', () => answers.shift());
    mount();
    await flush();
    expect(store.getState().driverMissing).toBe(true);
    for (let second = 0; second < 3; second += 1) {
      await vi.advanceTimersByTimeAsync(5000);
      await flush();
    }
    expect(store.getState().driverMissing).toBe(false);
    expect(host.callsOf('apple_driver_present')).toHaveLength(4);
    await vi.advanceTimersByTimeAsync(20000);
    expect(host.callsOf('apple_driver_present')).toHaveLength(4);
  });
});
