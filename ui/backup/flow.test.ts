import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { busyState, ENCRYPTED_LOCKED, type BackupError } from '../foundations';
import type { FakeHost } from '../foundations/bridge/fakeHost';
import {
  initialRootState,
  RootStore,
  onBackupNote,
  onBackupPhase,
  onBackupProgress,
} from '../state';
import type { DeviceInfo, BackupResult, StorageEstimate } from '../records';
import { appCommands, archive, deferred, device, rootHost, type Deferred } from '../testing';
import { cancelRunningBackup, CANCELLED_TEXT, startBackup } from './flow';

const GB = 1024 ** 3;
const UDID = 'U1';
const flush = () => new Promise<void>((resolve) => setImmediate(resolve));

let host: FakeHost;
let store: RootStore;
/** The labels the message boxes answer with, in order; "Cancel" once they run out. */
let pressed: string[];
let estimate: () => unknown;
let run: Deferred<BackupResult>;

const usb = device(UDID, 'Ann’s iPhone');
const overWifi: DeviceInfo = { ...usb, connection: 'network' };
const first = (used: number, free: number): StorageEstimate => ({
  device_used_bytes: used,
  free_bytes: free,
  first_backup: true,
});
const result = (fields: Partial<BackupResult>): BackupResult => ({
  backup_path: '/b/U1',
  udid: UDID,
  archive: null,
  archive_error: null,
  ...fields,
});
const failure = (kind: string, retryable = true): BackupError => ({
  kind,
  message: `${kind} message`,
  retryable,
});

beforeEach(() => {
  pressed = [];
  estimate = () => first(2 * GB, 50 * GB);
  run = deferred<BackupResult>();
  host = rootHost()
    .on('plugin:dialog|message', () => pressed.shift() ?? 'Cancel')
    .on('estimate_backup_space', () => estimate())
    .on('run_backup', () => run.promise)
    .on('cancel_backup', () => null);
  store = new RootStore();
  store.update({ devices: [usb] });
});

afterEach(() => host.uninstall());

const questions = () =>
  host.callsOf('plugin:dialog|message') as { title: string; message: string; kind: string }[];
/** Every command sent, message boxes included, leaving out the list reloads and subscriptions. */
const backupCommands = () =>
  host.calls
    .map((call) => call.cmd)
    .filter((cmd) => !['list_archives', 'list_known_backups', 'plugin:event|listen'].includes(cmd));

/** Starts the flow and waits until the run is under way (or the flow has ended). */
async function begin(udid = UDID): Promise<{ ended: Promise<void> }> {
  const ended = startBackup(store, udid);
  await flush();
  return { ended };
}

const idle = {
  backingUpUdid: null,
  archivingPhase: false,
  cancellingBackup: false,
  backupProgress: null,
  backupNote: null,
  backupHint: null,
};

describe('startBackup: the questions before the run', () => {
  it('asks nothing for a USB device and runs with the first-backup hint', async () => {
    await begin();
    expect(questions()).toEqual([]);
    expect(backupCommands()).toEqual(['estimate_backup_space', 'run_backup']);
    expect(store.getState()).toMatchObject({
      backingUpUdid: UDID,
      lastBackupUdid: UDID,
      backupHint: { kind: 'first', bytes: 2 * GB, network: false },
    });
  });

  it('asks about Wi-Fi before the space check, naming the device', async () => {
    store.update({ devices: [overWifi] });
    pressed = ['Back Up Over Wi-Fi'];
    await begin();
    expect(backupCommands()).toEqual([
      'plugin:dialog|message',
      'estimate_backup_space',
      'run_backup',
    ]);
    const [asked] = questions();
    expect(asked?.title).toBe('Backing Up Over Wi-Fi');
    expect(asked?.kind).toBe('warning');
    expect(asked?.message.split('\n\n')).toEqual([
      '\u2068Ann’s iPhone\u2069 is connected over Wi-Fi.',
      'Wi-Fi backups are much slower and can drop partway through. For a faster, more reliable backup, connect the device with a USB cable.',
      'Back up over Wi-Fi anyway?',
    ]);
    expect(store.getState().backupHint).toEqual({ kind: 'first', bytes: 2 * GB, network: true });
  });

  it('a declined Wi-Fi question ends the flow with nothing changed', async () => {
    store.update({ devices: [{ ...overWifi, name: null }], errorText: 'kept' });
    const before = store.getState();
    await (
      await begin()
    ).ended;
    expect(questions()[0]?.message.startsWith('This device is connected over Wi-Fi.')).toBe(true);
    expect(backupCommands()).toEqual(['plugin:dialog|message']);
    expect(store.getState()).toBe(before);
  });

  it('warns when a first backup may not fit; declining runs nothing and leaves no hint', async () => {
    estimate = () => first(60 * GB, 20 * GB);
    await (
      await begin()
    ).ended;
    const [asked] = questions();
    expect(asked?.title).toBe('Backup May Not Fit');
    expect(asked?.message).toBe(
      'Your device holds about 60.0 GB, but the archive location only has 20.0 GB free. The first backup may not fit.\n\n' +
        'To make room:\n' +
        '• Plug in an external USB drive and choose it under Locations (bottom left). A roomy drive dedicated to your archives works best.\n' +
        '• Or free up space on this disk.\n\n' +
        'Back up anyway?',
    );
    expect(host.callsOf('run_backup')).toEqual([]);
    expect(store.getState()).toMatchObject(idle);

    // A later run whose estimate gives nothing shows no hint either.
    estimate = () => null;
    await begin();
    expect(store.getState()).toMatchObject({ backingUpUdid: UDID, backupHint: null });
  });

  it('"Back Up Anyway" goes on with the hint', async () => {
    estimate = () => first(60 * GB, 20 * GB);
    pressed = ['Back Up Anyway'];
    await begin();
    expect(host.callsOf('run_backup')).toEqual([{ udid: UDID }]);
    expect(store.getState().backupHint).toMatchObject({ kind: 'first', bytes: 60 * GB });
  });

  it.each<[string, () => unknown, unknown]>([
    ['a null estimate', () => null, null],
    [
      'a failed estimate',
      () => {
        throw new Error('unused');
      },
      null,
    ],
    ['a first backup with nothing used', () => first(0, 0), null],
    [
      'a follow-up that would not fit',
      () => ({ ...first(60 * GB, GB), first_backup: false }),
      { kind: 'incremental' },
    ],
  ])('%s: no question, and the backup runs', async (_case, answer, hint) => {
    estimate = answer;
    await begin();
    expect(questions()).toEqual([]);
    expect(host.callsOf('run_backup')).toHaveLength(1);
    expect(store.getState().backupHint).toEqual(hint);
  });

  it('checks the space under the busy overlay, closed again when the check fails', async () => {
    const check = deferred();
    estimate = () => check.promise;
    const flow = startBackup(store, UDID);
    await flush();
    expect(busyState()?.label).toBe('Checking available space…');
    check.fail('device gone');
    await flush();
    expect(busyState()).toBeNull();
    expect(host.callsOf('run_backup')).toHaveLength(1);
    run.resolve(result({ archive: archive(UDID, 1) }));
    await flow;
  });
});

describe('startBackup: the run starts', () => {
  it('closes the open live backup of the device, clears the notices and the old failure', async () => {
    store.update({
      selectedBackupId: UDID,
      errorText: 'old',
      successText: 'old',
      backupFailure: failure('Connection'),
      backupNote: 'stale',
    });
    await begin();
    expect(store.getState()).toMatchObject({
      selectedBackupId: null,
      errorText: null,
      successText: null,
      backupFailure: null,
      backupNote: null,
      cancellingBackup: false,
    });
  });

  it("keeps another device's open archive", async () => {
    store.update({ selectedBackupId: 'U2@t' });
    await begin();
    expect(store.getState().selectedBackupId).toBe('U2@t');
  });

  it.each([
    ['a backup runs', { backingUpUdid: 'U2' }],
    ['an archive is being made', { archivingUdid: 'U2' }],
  ])('is refused while %s', async (_case, busy) => {
    store.update(busy);
    const before = store.getState();
    await startBackup(store, UDID);
    expect(appCommands(host)).toEqual([]);
    expect(store.getState()).toBe(before);
  });
});

describe('startBackup: the outcome', () => {
  it('an encrypted archive is announced, selected and remembered; the lists reload', async () => {
    const made = {
      ...archive(UDID, 5),
      encrypted: true,
      conversation_count: 3,
      visible_message_count: 1234,
      total_bytes: 3 * GB,
    };
    const { ended: flow } = await begin();
    run.resolve(result({ archive: made }));
    await flow;
    expect(store.getState()).toMatchObject({
      ...idle,
      successText: 'Backed up: saved a new archive (3 conversations · 1,234 messages, 3.0 GB).',
      lastEncryptedArchiveId: made.id,
      selectedBackupId: made.id,
    });
    expect(appCommands(host).slice(-2)).toEqual(['list_archives', 'list_known_backups']);
  });

  it('a plain archive leaves lastEncryptedArchiveId alone', async () => {
    store.update({ lastEncryptedArchiveId: 'older@t' });
    const { ended: flow } = await begin();
    run.resolve(result({ archive: archive(UDID, 5) }));
    await flow;
    expect(store.getState().lastEncryptedArchiveId).toBe('older@t');
  });

  it.each([
    [null, 'unknown error'],
    ["Couldn't check free disk space.", "Couldn't check free disk space."],
  ])('an archive step failing with %o reports %s', async (archiveError, reason) => {
    const { ended: flow } = await begin();
    run.resolve(result({ archive_error: archiveError }));
    await flow;
    expect(store.getState().errorText).toBe(
      `The device synced, but the archive couldn't be saved: ${reason}. Your previous archives are untouched. The next backup retries.`,
    );
    expect(appCommands(host).slice(-2)).toEqual(['list_archives', 'list_known_backups']);
  });

  it.each([
    ['its name', [usb], 'Ann’s iPhone'],
    ['no name', [{ ...usb, name: null }], 'iOS device'],
  ])('the locked text opens the save dialog for a device with %s', async (_case, devices, name) => {
    store.update({ devices });
    const { ended: flow } = await begin();
    run.resolve(result({ archive_error: ENCRYPTED_LOCKED }));
    await flow;
    expect(store.getState()).toMatchObject({
      ...idle,
      saveEncryptedTarget: { udid: UDID, name },
      errorText: null,
    });
  });

  it.each<[string, unknown, object]>([
    [
      'Cancelled',
      failure('Cancelled'),
      { successText: CANCELLED_TEXT, backupFailure: null, errorText: null },
    ],
    [
      'a retryable record',
      failure('DeviceLocked'),
      { backupFailure: failure('DeviceLocked'), successText: null },
    ],
    [
      'NotInstalled',
      failure('NotInstalled', false),
      { backupFailure: failure('NotInstalled', false) },
    ],
    [
      'a plain text',
      "That backup is on a location that isn't connected.",
      {
        errorText: "That backup is on a location that isn't connected.",
        backupFailure: null,
      },
    ],
  ])('a run failing with %s', async (_case, reason, expected) => {
    const { ended: flow } = await begin();
    store.update((state) => ({
      ...onBackupProgress(state, { percent: 50, eta_seconds: 3, elapsed_seconds: 3 }),
      cancellingBackup: true,
    }));
    run.fail(reason);
    await flow;
    expect(store.getState()).toMatchObject({ ...idle, ...expected });
    expect(host.callsOf('list_archives')).toEqual([]);
  });
});

describe('cancelRunningBackup', () => {
  it('marks the cancel and sends it', async () => {
    await cancelRunningBackup(store);
    expect(host.callsOf('cancel_backup')).toEqual([{}]);
    expect(store.getState().cancellingBackup).toBe(true);
  });

  it('a failing cancel goes to the red notice and Cancel works again', async () => {
    host.fail('cancel_backup', 'The bridge went away.');
    await cancelRunningBackup(store);
    expect(store.getState()).toMatchObject({
      cancellingBackup: false,
      errorText: 'The bridge went away.',
    });
  });
});

describe('the run events', () => {
  const running = { ...initialRootState(), backingUpUdid: UDID };
  const progress = { percent: 40, eta_seconds: 20, elapsed_seconds: 10 };
  const idleState = initialRootState();

  it('are dropped while no backup runs', () => {
    expect(onBackupProgress(idleState, progress)).toEqual({});
    expect(onBackupNote(idleState, { message: 'x' })).toEqual({});
    expect(onBackupPhase(idleState, 'archiving')).toEqual({});
  });

  it('a note clears the progress; an empty one removes only the note', () => {
    const noted = { ...running, backupProgress: progress };
    expect(onBackupNote(noted, { message: 'Enter your passcode' })).toEqual({
      backupNote: 'Enter your passcode',
      backupProgress: null,
    });
    expect(onBackupNote(noted, { message: '' })).toEqual({ backupNote: null });
    expect(onBackupProgress(running, progress)).toEqual({ backupProgress: progress });
  });

  it.each([
    ['archiving', true],
    ['syncing', false],
    [null, false],
  ])('the phase %o sets archivingPhase to %s', (phase, archiving) => {
    expect(onBackupPhase({ ...running, archivingPhase: true }, phase)).toEqual({
      archivingPhase: archiving,
    });
  });

  it('reach the store through its subscriptions', async () => {
    const unmount = store.mount();
    await flush();
    host.emit('backup-progress', progress);
    expect(store.getState().backupProgress).toBeNull();
    store.update({ backingUpUdid: UDID });
    host.emit('backup-progress', progress);
    host.emit('backup-phase', 'archiving');
    expect(store.getState()).toMatchObject({ backupProgress: progress, archivingPhase: true });
    unmount();
  });
});
