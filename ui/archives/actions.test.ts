import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { busyState, closeBusy, ENCRYPTED_LOCKED } from '../foundations';
import type { FakeHost } from '../foundations/bridge/fakeHost';
import { RootStore } from '../state';
import type { ArchiveInfo } from '../records';
import {
  settle,
  appCommands,
  archive,
  deferred,
  device,
  known,
  rootHost,
  STORAGE,
} from '../testing';
import {
  archiveNow,
  DELETE_LAST_QUESTION,
  DELETE_QUESTION,
  DELETED,
  DELETED_WITH_LIVE_BACKUP,
  deleteArchiveAfterConfirm,
  EXPORTED,
  exportArchiveToFile,
  importArchiveFromFile,
  verifyArchiveIntegrity,
} from './actions';

let host: FakeHost;
let store: RootStore;
/** The labels the host's message boxes answer with, in order. */
let pressed: string[];

beforeEach(() => {
  pressed = [];
  host = rootHost().on('plugin:dialog|message', () => pressed.shift() ?? 'Cancel');
  store = new RootStore();
  store.update({ storageInfo: STORAGE });
});

afterEach(() => {
  closeBusy();
  host.uninstall();
});

const ran = () => appCommands(host);
const NEW: ArchiveInfo = {
  ...archive('U1', 5000, '2026-03-04_090500'),
  conversation_count: 3,
  visible_message_count: 120,
  total_bytes: 5 * 1024 * 1024,
};

describe('archiveNow', () => {
  it('selects the new archive, says what it holds and reloads both lists', async () => {
    store.update({ errorText: 'old', successText: 'old', selectedBackupId: 'U1' });
    const answer = deferred<ArchiveInfo>();
    host.on('archive_backup', () => answer.promise);
    const running = archiveNow(store, 'U1');
    expect(store.getState()).toMatchObject({
      archivingUdid: 'U1',
      errorText: null,
      successText: null,
    });
    expect(store.getState().archivingUdids.has('U1')).toBe(true);
    answer.resolve(NEW);
    await running;
    expect(store.getState()).toMatchObject({
      successText:
        'Archived 3 conversations · 120 messages (5 MB). This snapshot is kept even after future re-syncs.',
      selectedBackupId: NEW.id,
      archivingUdid: null,
      lastEncryptedArchiveId: null,
    });
    expect(store.getState().archivingUdids.size).toBe(0);
    expect(host.callsOf('archive_backup')).toEqual([{ udid: 'U1' }]);
    await settle();
    expect(ran()).toEqual(['archive_backup', 'list_archives', 'list_known_backups']);
  });

  it('remembers an encrypted archive so the browser opens it at its password form', async () => {
    host.on('archive_backup', () => ({ ...NEW, encrypted: true }));
    await archiveNow(store, 'U1');
    expect(store.getState().lastEncryptedArchiveId).toBe(NEW.id);
  });

  it.each([
    ['a named device', [device('U1', 'Ann')], [], 'Ann'],
    ['a device without a name', [device('U1', null)], [], 'iOS device'],
    ['a device no longer listed', [], [], 'iOS device'],
    [
      'a device no longer listed, named by its archive',
      [],
      [{ ...archive('U1', 1), device_name: 'Office iPad' }],
      'Office iPad',
    ],
  ])(
    'a locked live backup opens the save-encrypted dialog for %s',
    async (_case, devices, archives, name) => {
      store.update({ devices, archives });
      host.fail('archive_backup', ENCRYPTED_LOCKED);
      await archiveNow(store, 'U1');
      expect(store.getState()).toMatchObject({
        saveEncryptedTarget: { udid: 'U1', name },
        errorText: null,
        archivingUdid: null,
      });
      expect(ran()).toEqual(['archive_backup']);
    },
  );

  it('any other failure goes to the red notice and nothing reloads', async () => {
    host.fail('archive_backup', 'An archive was just created. Wait a moment and try again.');
    await archiveNow(store, 'U1');
    expect(store.getState()).toMatchObject({
      errorText: 'An archive was just created. Wait a moment and try again.',
      saveEncryptedTarget: null,
      archivingUdid: null,
    });
    expect(ran()).toEqual(['archive_backup']);
  });

  it('two devices archived at once each keep their mark until their own run ends', async () => {
    const first = deferred<ArchiveInfo>();
    const second = deferred<ArchiveInfo>();
    host.on('archive_backup', ({ udid }) => (udid === 'U1' ? first.promise : second.promise));
    const one = archiveNow(store, 'U1');
    const two = archiveNow(store, 'U2');
    expect([...store.getState().archivingUdids]).toEqual(['U1', 'U2']);

    second.resolve({ ...NEW, id: 'U2@t', udid: 'U2' });
    await two;
    expect([...store.getState().archivingUdids]).toEqual(['U1']);
    // Still "an archive is being made": Back up, the menu and the pane read this.
    expect(store.getState().archivingUdid).toBe('U1');

    first.fail('Not enough free space to archive');
    await one;
    expect(store.getState().archivingUdids.size).toBe(0);
    expect(store.getState().archivingUdid).toBeNull();
  });
});

describe('deleteArchiveAfterConfirm', () => {
  const target = archive('U1', 100);
  const questions = () =>
    host.callsOf('plugin:dialog|message') as { message: string; title: string; kind: string }[];

  beforeEach(() => {
    host.on('delete_archive', () => ({ removed_live_backup: false }));
  });

  it.each([
    [false, DELETE_QUESTION],
    [true, DELETE_LAST_QUESTION],
  ])(
    'last on its location %s asks the matching question; Cancel changes nothing',
    async (last, question) => {
      store.update({ selectedBackupId: target.id, errorText: 'kept' });
      await deleteArchiveAfterConfirm(store, target, last);
      expect(questions()).toEqual([
        expect.objectContaining({
          message: question,
          title: 'Delete Archive',
          kind: 'warning',
          destructive: true,
        }),
      ]);
      expect(ran()).toEqual([]);
      expect(store.getState()).toMatchObject({ selectedBackupId: target.id, errorText: 'kept' });
    },
  );

  it('shows the busy overlay, then reloads both lists before clearing its mark', async () => {
    pressed = ['Delete'];
    const listing = deferred<ArchiveInfo[]>();
    host.on('list_archives', () => listing.promise);
    const running = deleteArchiveAfterConfirm(store, target, false);
    await settle();
    expect(busyState()).toEqual({ label: 'Deleting archive…', doneText: null });
    expect(store.getState().deletingArchiveId).toBe(target.id);
    expect(store.getState().successText).toBe(DELETED);
    listing.resolve([]);
    await running;
    expect(busyState()).toBeNull();
    expect(store.getState().deletingArchiveId).toBeNull();
    expect(host.callsOf('delete_archive')).toEqual([{ id: target.id }]);
    expect(ran()).toEqual(['delete_archive', 'list_archives', 'list_known_backups']);
  });

  it.each([
    ['the deleted archive', target.id, false, null],
    ['another archive', 'U1@other', false, 'U1@other'],
    ['the live backup, which stays', 'U1', false, 'U1'],
    // The back end removed the live backup along with the device's last archive.
    ['the live backup, removed with it', 'U1', true, null],
    ['another device’s live backup', 'U2', true, 'U2'],
  ])(
    'deleting with %s open (%s, working backup removed: %s)',
    async (_case, selected, removedLive, after) => {
      pressed = ['Delete'];
      host.on('delete_archive', () => ({ removed_live_backup: removedLive }));
      store.update({ selectedBackupId: selected });
      await deleteArchiveAfterConfirm(store, target, true);
      expect(store.getState().selectedBackupId).toBe(after);
      expect(store.getState().successText).toBe(removedLive ? DELETED_WITH_LIVE_BACKUP : DELETED);
    },
  );

  it('a failure shows its text, closes the overlay and reloads nothing', async () => {
    pressed = ['Delete'];
    host.fail('delete_archive', 'That archive no longer exists.');
    store.update({ selectedBackupId: target.id });
    await deleteArchiveAfterConfirm(store, target, false);
    expect(store.getState()).toMatchObject({
      errorText: 'That archive no longer exists.',
      successText: null,
      deletingArchiveId: null,
      selectedBackupId: target.id,
    });
    expect(busyState()).toBeNull();
    expect(ran()).toEqual(['delete_archive']);
  });
});

describe('exportArchiveToFile', () => {
  const target = archive('U1', 100, '2026-03-04_090500');

  it('proposes a safe name with the bundle filter, then shows the finished overlay', async () => {
    host.on('plugin:dialog|save', () => '/media/ann/USB/x.velmarinth');
    const answer = deferred<null>();
    host.on('export_archive', () => answer.promise);
    const running = exportArchiveToFile(store, target, 'Ann/Bob: phone');
    await settle();
    expect(host.callsOf('plugin:dialog|save')).toEqual([
      {
        options: {
          title: 'Export Archive',
          defaultPath: 'Ann-Bob- phone-2026-03-04_090500.velmarinth',
          filters: [{ name: 'Velmarinth Archive', extensions: ['velmarinth'] }],
        },
      },
    ]);
    expect(busyState()?.label).toBe('Exporting archive…');
    expect(store.getState().exportingArchiveId).toBe(target.id);
    answer.resolve(null);
    await running;
    expect(host.callsOf('export_archive')).toEqual([
      { id: target.id, dest: '/media/ann/USB/x.velmarinth' },
    ]);
    expect(busyState()).toEqual({ label: 'Exporting archive…', doneText: EXPORTED });
    expect(store.getState().exportingArchiveId).toBeNull();
  });

  it('no path chosen: nothing happens', async () => {
    host.on('plugin:dialog|save', () => null);
    await exportArchiveToFile(store, target, 'Ann');
    expect(ran()).toEqual([]);
    expect(busyState()).toBeNull();
  });

  it('a failure closes the overlay and shows its text', async () => {
    host.on('plugin:dialog|save', () => '/x.velmarinth');
    host.fail('export_archive', "Couldn't create the export file: read-only");
    await exportArchiveToFile(store, target, 'Ann');
    expect(busyState()).toBeNull();
    expect(store.getState()).toMatchObject({
      errorText: "Couldn't create the export file: read-only",
      exportingArchiveId: null,
    });
  });
});

describe('verifyArchiveIntegrity', () => {
  const target = archive('U1', 100);
  const intact = { ok: true, has_baseline: true, checked: 1000, changed: [], missing: [] };

  it('runs one verification at a time and clears its progress at the end', async () => {
    const answer = deferred<typeof intact>();
    host.on('verify_archive', () => answer.promise);
    store.update({ verifyProgress: { id: 'stale', done: 1, total: 2 } });
    const running = verifyArchiveIntegrity(store, target);
    expect(store.getState()).toMatchObject({ verifyingArchiveId: target.id, verifyProgress: null });
    await verifyArchiveIntegrity(store, archive('U1', 200));
    expect(host.callsOf('verify_archive')).toEqual([{ id: target.id }]);
    store.update({ verifyProgress: { id: target.id, done: 500, total: 1000 } });
    answer.resolve(intact);
    await running;
    expect(store.getState()).toMatchObject({
      verifyingArchiveId: null,
      verifyProgress: null,
      successText:
        'Archive intact. Verified 1,000 files against the record from when it was created, all unchanged.',
    });
  });

  it.each([
    [
      'a damaged archive',
      () =>
        host.on('verify_archive', () => ({ ...intact, ok: false, changed: ['a'], missing: ['b'] })),
      /^Integrity problem in this archive: 1 changed, 1 missing of 1,000 files\./,
    ],
    [
      'a failure',
      () => host.fail('verify_archive', 'That archive no longer exists.'),
      /^That archive no longer exists\.$/,
    ],
  ])('%s ends in the red notice', async (_case, answer, text) => {
    answer();
    await verifyArchiveIntegrity(store, target);
    expect(store.getState().errorText).toMatch(text);
    expect(store.getState().successText).toBeNull();
    expect(store.getState().verifyingArchiveId).toBeNull();
  });
});

describe('importArchiveFromFile', () => {
  const imported: ArchiveInfo = { ...NEW, id: 'U9@2025-01-01_000000', udid: 'U9' };

  it('asks for one bundle, reloads both lists, then selects the new archive', async () => {
    host.on('plugin:dialog|open', () => '/home/ann/ann.velmarinth');
    host.on('import_archive', () => imported);
    const listing = deferred<ArchiveInfo[]>();
    host.on('list_archives', () => listing.promise);
    host.on('list_known_backups', () => [known('U9', 'Nine')]);
    const running = importArchiveFromFile(store);
    await settle();
    expect(host.callsOf('plugin:dialog|open')).toEqual([
      {
        options: {
          title: 'Import Archive',
          multiple: false,
          filters: [{ name: 'Velmarinth Archive', extensions: ['velmarinth', 'zip'] }],
        },
      },
    ]);
    expect(host.callsOf('import_archive')).toEqual([{ src: '/home/ann/ann.velmarinth' }]);
    expect(store.getState()).toMatchObject({
      importingArchive: true,
      successText:
        'Archive imported: 3 conversations · 120 messages. Select it on the left to view.',
      selectedBackupId: null,
    });
    listing.resolve([imported]);
    await running;
    expect(store.getState()).toMatchObject({
      importingArchive: false,
      selectedBackupId: imported.id,
      archives: [imported],
    });
  });

  it('selects the archive even when a reload fails', async () => {
    host.on('plugin:dialog|open', () => '/x.zip');
    host.on('import_archive', () => imported);
    host.fail('list_archives', 'drive gone');
    await importArchiveFromFile(store);
    expect(store.getState().selectedBackupId).toBe(imported.id);
  });

  it('a bundle the user already has: the back end text, and no reload', async () => {
    const duplicate =
      'You already have this archive (same device and timestamp). Delete the existing one first if you want to replace it.';
    host.on('plugin:dialog|open', () => '/x.velmarinth');
    host.fail('import_archive', duplicate);
    await importArchiveFromFile(store);
    expect(store.getState()).toMatchObject({
      errorText: duplicate,
      importingArchive: false,
      selectedBackupId: null,
    });
    expect(ran()).toEqual(['import_archive']);
  });

  it.each([
    ['cancelled', null],
    ['several files', ['/a.zip', '/b.zip']],
    ['an empty list', []],
  ])('%s: nothing is imported', async (_case, picked) => {
    host.on('plugin:dialog|open', () => picked);
    await importArchiveFromFile(store);
    expect(ran()).toEqual([]);
    expect(store.getState().importingArchive).toBe(false);
  });
});

describe('one archive kept in two locations', () => {
  const onA: ArchiveInfo = {
    ...archive('U1', 100, '2026-01-01_000000'),
    location: '/media/ann/Drive A/Velmarinth Backups',
    copy_id: 'U1@2026-01-01_000000@aaaaaaaaaaaaaaaa',
  };
  const onB: ArchiveInfo = {
    ...onA,
    location: '/media/ann/Drive B/Velmarinth Backups',
    copy_id: 'U1@2026-01-01_000000@bbbbbbbbbbbbbbbb',
  };

  it('verifies, exports and deletes each copy by its own id', async () => {
    host.on('verify_archive', () => ({
      ok: true,
      has_baseline: true,
      checked: 1,
      changed: [],
      missing: [],
    }));
    host.on('plugin:dialog|save', () => '/home/ann/out.velmarinth');
    host.on('export_archive', () => null);
    host.on('delete_archive', () => ({ removed_live_backup: false }));
    pressed = ['Delete'];
    store.update({ selectedBackupId: onB.copy_id });
    await verifyArchiveIntegrity(store, onB);
    await exportArchiveToFile(store, onA, 'Ann');
    await deleteArchiveAfterConfirm(store, onB, false);
    expect(host.callsOf('verify_archive')).toEqual([{ id: onB.copy_id }]);
    expect(host.callsOf('export_archive')).toEqual([
      { id: onA.copy_id, dest: '/home/ann/out.velmarinth' },
    ]);
    expect(host.callsOf('delete_archive')).toEqual([{ id: onB.copy_id }]);
    expect(store.getState().selectedBackupId).toBeNull();
  });

  it('an import beside a copy on another drive says where each is and selects the new copy', async () => {
    host.on('plugin:dialog|open', () => '/home/ann/ann.velmarinth');
    host.on('import_archive', () => ({ ...onB, also_in: [onA.location] }));
    host.on('list_archives', () => [onA, onB]);
    host.on('list_known_backups', () => []);
    await importArchiveFromFile(store);
    expect(store.getState()).toMatchObject({
      successText:
        'Archive imported: 1 conversation · 1 message. Select it on the left to view. It is on Drive B; a copy is also kept on Drive A.',
      selectedBackupId: onB.copy_id,
    });
  });
});
