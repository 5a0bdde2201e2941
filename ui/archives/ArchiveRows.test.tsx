import { act } from 'react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import type { FakeHost } from '../foundations/bridge/fakeHost';
import { deviceEntries, RootContext, useRootState, type RootState, RootStore } from '../state';
import { DeviceBlock, EmptyState } from '../app';
import type { ArchiveInfo, KnownBackup } from '../records';
import {
  allButtons,
  render,
  settle,
  type Rendered,
  archive,
  deferred,
  device,
  known,
  rootHost,
  STORAGE,
} from '../testing';
import { DELETE_LAST_QUESTION, DELETE_QUESTION } from './actions';
import { NOT_CONNECTED_CLICK } from './archiveText';
import { ImportArchiveBar, importBarState } from './ImportArchiveBar';

let host: FakeHost;
let store: RootStore;
let view: Rendered | undefined;

beforeEach(() => {
  host = rootHost();
  store = new RootStore();
});

afterEach(() => {
  view?.unmount();
  view = undefined;
  host.uninstall();
});

const UNPLUGGED = '/media/ann/Old Drive/Velmarinth Backups';

/** Renders the device blocks of the state's entries, as the sidebar does. */
function show(state: Partial<RootState>): HTMLElement {
  store.update({ storageInfo: STORAGE, ...state });
  const Blocks = () => {
    const { devices, knownBackups, archives } = useRootState();
    return (
      <>
        {deviceEntries(devices, knownBackups, archives).map((entry) => (
          <DeviceBlock key={entry.udid} entry={entry} />
        ))}
      </>
    );
  };
  view = render(
    <RootContext.Provider value={store}>
      <Blocks />
    </RootContext.Provider>,
  );
  return view.container;
}

const rows = (root: HTMLElement) =>
  [...root.querySelectorAll<HTMLElement>('li')].map(
    (li) => li.dataset.archiveId ?? `latest:${li.dataset.latestSync}`,
  );
const row = (root: HTMLElement, id: string) =>
  root.querySelector<HTMLElement>(`li[data-archive-id="${id}"], li[data-latest-sync="${id}"]`)!;
const lines = (li: HTMLElement) =>
  [...li.querySelector('button')!.children]
    .filter((line) => !line.classList.contains('sr-only'))
    .map((line) => line.textContent);
const action = (li: HTMLElement, name: string) =>
  li.querySelector<HTMLButtonElement>(`button[aria-label="${name}"]`)!;
/** The label a ReservedWidthLabel shows (its hidden alternatives left out). */
const shown = (button: HTMLElement) =>
  button.querySelector('span.inline-grid > span:not([aria-hidden])')?.textContent;
const buttonTitled = (root: HTMLElement, start: string) => allButtons(root, start, 'titleStart');

const liveAt = (udid: string, ms: number | null, name = 'Ann'): KnownBackup => ({
  ...known(udid, name),
  last_backup_date_ms: ms,
});

describe('the rows of a device entry', () => {
  const older = { ...archive('U1', Date.UTC(2024, 0, 5)), total_bytes: 3 * 1024 * 1024 };
  const newer: ArchiveInfo = {
    ...archive('U1', Date.UTC(2024, 5, 5)),
    encrypted: true,
    message_count: 0,
    conversation_count: null,
    visible_message_count: null,
  };
  const unplugged: ArchiveInfo = {
    ...archive('U1', Date.UTC(2024, 2, 5)),
    location: UNPLUGGED,
    connected: false,
  };

  it('puts Latest sync first, then the archives newest first, with their two lines', () => {
    const root = show({
      knownBackups: [liveAt('U1', Date.UTC(2025, 0, 1))],
      archives: [older, unplugged, newer],
    });
    expect(rows(root)).toEqual(['latest:U1', newer.id, unplugged.id, older.id]);
    expect(lines(row(root, 'U1'))).toEqual(['Latest sync', 'Not archived yet']);
    // Every device has these rows: their names say whose they are.
    for (const id of ['U1', newer.id]) {
      expect(row(root, id).querySelector('button')!.textContent).toMatch(/^Ann: /);
    }

    const locked = row(root, newer.id);
    expect(locked.querySelector('[role="img"]')?.getAttribute('aria-label')).toBe(
      'Encrypted: password required',
    );
    expect(lines(locked)[0]).toMatch(/2024.* · 1 KB$/);
    expect(lines(locked)[1]).toBe('Locked');
    expect(lines(row(root, older.id))).toEqual([
      expect.stringMatching(/ · 3 MB$/),
      '1 conversation · 1 message',
    ]);
    expect(row(root, older.id).querySelector('[role="img"]')).toBeNull();

    const away = row(root, unplugged.id);
    expect(away.dataset.connected).toBe('false');
    expect(lines(away)[1]).toBe('1 conversation · 1 message · on Old Drive, not connected');
    expect(row(root, older.id).dataset.connected).toBe('true');
  });

  it('two copies of one archive are two rows, each naming its drive and opening its own copy', () => {
    const onA: ArchiveInfo = {
      ...older,
      location: '/media/ann/Drive A/Velmarinth Backups',
      copy_id: `${older.id}@aaaaaaaaaaaaaaaa`,
    };
    const onB: ArchiveInfo = {
      ...onA,
      location: '/media/ann/Drive B/Velmarinth Backups',
      copy_id: `${older.id}@bbbbbbbbbbbbbbbb`,
    };
    const root = show({ archives: [onA, onB] });
    const copies = [...root.querySelectorAll<HTMLElement>('li[data-copy-id]')];
    expect(copies.map((li) => li.dataset.copyId)).toEqual([onA.copy_id, onB.copy_id]);
    expect(copies.map((li) => lines(li)[1])).toEqual([
      '1 conversation · 1 message · on Drive A',
      '1 conversation · 1 message · on Drive B',
    ]);
    act(() => copies[1]!.querySelector('button')!.click());
    expect(store.getState().selectedBackupId).toBe(onB.copy_id);
    expect(copies[0]!.getAttribute('aria-current')).toBeNull();
  });

  it('lists an older live backup once, where it lies, opened and archived by its own id', async () => {
    const olderId = 'U1@@aaaaaaaaaaaaaaaa';
    const left: KnownBackup = {
      ...liveAt('U1', Date.UTC(2024, 0, 5)),
      id: olderId,
      older: true,
      location: '/media/ann/Drive A/Velmarinth Backups',
    };
    const current: KnownBackup = {
      ...liveAt('U1', Date.UTC(2025, 0, 1)),
      id: 'U1',
      location: '/media/ann/Drive B/Velmarinth Backups',
    };
    host
      .on('archive_backup', () => ({ ...archive('U1', 1), location: left.location }))
      .on('list_known_backups', () => [left, current])
      .on('list_archives', () => []);
    const root = show({ knownBackups: [left, current] });
    const olderRow = root.querySelector<HTMLElement>(`li[data-older-sync="${olderId}"]`)!;
    expect(root.querySelectorAll('li[data-latest-sync]')).toHaveLength(1);
    expect(lines(olderRow)).toEqual(['Older sync', expect.stringMatching(/2024.* · on Drive A$/)]);
    act(() => olderRow.querySelector('button')!.click());
    expect(store.getState().selectedBackupId).toBe(olderId);
    await settle(() => buttonTitled(olderRow, 'Save this older backup')[0]!.click());
    expect(host.callsOf('archive_backup')).toEqual([{ udid: olderId }]);
  });

  it('a live backup whose last run did not finish says so and cannot be archived', () => {
    const root = show({
      knownBackups: [
        {
          ...liveAt('U1', Date.UTC(2024, 0, 5)),
          unfinished: true,
          last_finished_ms: Date.UTC(2024, 0, 5),
        },
      ],
      archives: [newer],
    });
    const latest = row(root, 'U1');
    expect(latest.dataset.unfinished).toBe('true');
    expect(lines(latest)).toEqual([
      'Latest sync',
      expect.stringMatching(/^Last backup did not finish · last finished .*2024/),
    ]);
    expect(buttonTitled(latest, 'The last backup did not finish')[0]!.disabled).toBe(true);
  });

  it('a copied archive folder is a stray row whose Remove names that folder only, by its bytes', async () => {
    host.on('plugin:dialog|message', () => 'Remove');
    host.on('remove_stray_archive', () => null);
    host.on('list_archives', () => [older]);
    host.on('list_stray_archives', () => []);
    // A name that is not UTF-8 is shown escaped; its handle carries the bytes back.
    const stray = {
      location: STORAGE.path,
      udid: 'U1',
      folder: `${older.timestamp} \\xff`,
      named_id: older.id,
      udid_handle: '5531',
      folder_handle: '7374616d70ff',
    };
    const root = show({ archives: [older], strayArchives: [stray] });
    const li = root.querySelector<HTMLElement>('li[data-stray-folder]')!;
    expect(li.textContent).toContain(`Stray folder “${stray.folder}”`);
    expect(li.textContent).toContain(`Not an archive: a copy of ${older.id}`);
    await settle(() => buttonTitled(li, 'Remove this folder')[0]!.click());
    expect(host.callsOf('remove_stray_archive')).toEqual([
      {
        location: stray.location,
        udid: 'U1',
        folder: stray.folder,
        udid_handle: '5531',
        folder_handle: '7374616d70ff',
      },
    ]);
    expect(store.getState()).toMatchObject({ strayArchives: [], successText: 'Folder removed.' });
  });

  it('hides Latest sync once an archive is as new as the live backup', () => {
    const root = show({ knownBackups: [liveAt('U1', older.created_ms)], archives: [older] });
    expect(rows(root)).toEqual([older.id]);
  });

  it('a click opens a connected row and explains an unplugged one', () => {
    const root = show({ knownBackups: [liveAt('U1', null)], archives: [older, unplugged] });
    act(() => store.update({ selectedGroupId: 'g' }));
    act(() => row(root, older.id).querySelector('button')!.click());
    expect(store.getState()).toMatchObject({ selectedBackupId: older.id, selectedGroupId: null });
    expect(row(root, older.id).getAttribute('aria-current')).toBe('true');

    act(() => row(root, unplugged.id).querySelector('button')!.click());
    expect(store.getState()).toMatchObject({
      selectedBackupId: older.id,
      errorText: NOT_CONNECTED_CLICK,
    });
    expect(row(root, unplugged.id).querySelector('button')!.title).toBe(
      "On a location that isn't connected. Reconnect the drive to open",
    );
    for (const name of ['Export', 'Verify', 'Delete']) {
      expect(action(row(root, unplugged.id), name).disabled).toBe(true);
    }
  });

  it('Latest sync cannot be opened while its own device backs up', () => {
    const root = show({
      knownBackups: [liveAt('U1', null), liveAt('U2', null, 'Bob')],
      backingUpUdid: 'U1',
    });
    const [mine, other] = [row(root, 'U1'), row(root, 'U2')].map((li) =>
      li.querySelector('button')!,
    );
    expect([mine!.disabled, mine!.title]).toEqual([
      true,
      'Syncing now. View it once the backup finishes',
    ]);
    expect([other!.disabled, other!.title]).toEqual([false, "View this backup's messages"]);
    act(() => other!.click());
    expect(store.getState().selectedBackupId).toBe('U2');
  });

  it.each([
    ['a second archive on the same drive', STORAGE.path, DELETE_QUESTION],
    // The working backup goes when its own location keeps no other archive of the device.
    [
      'the other archive on another drive',
      '/media/ann/Second/Velmarinth Backups',
      DELETE_LAST_QUESTION,
    ],
  ])('Delete beside %s asks the matching question', async (_case, otherLocation, question) => {
    host.on('plugin:dialog|message', () => 'Cancel');
    const other = { ...archive('U1', older.created_ms + 1), location: otherLocation };
    const root = show({ archives: [older, other] });
    await settle(() => action(row(root, older.id), 'Delete').click());
    expect(host.callsOf('plugin:dialog|message').map((asked) => asked.message)).toEqual([question]);
    expect(host.callsOf('delete_archive')).toEqual([]);
  });

  it('a backup running disables every action, with the tooltips saying why', () => {
    const root = show({ archives: [older], backingUpUdid: 'U9' });
    const li = row(root, older.id);
    expect(
      ['Export', 'Verify', 'Delete'].map((name) => [
        action(li, name).disabled,
        action(li, name).title,
      ]),
    ).toEqual([
      [true, "Can't export while a backup is running"],
      [true, "Can't verify while a backup is running"],
      [true, "Can't delete while a backup is running"],
    ]);
  });
});

describe('Verify on its button', () => {
  it('shows the rising percentage of its own archive, then the intact text', async () => {
    const target = archive('U1', 100);
    const other = archive('U1', 50);
    const answer = deferred();
    host.on('verify_archive', () => answer.promise).on('list_archives', () => [target, other]);
    const root = show({ archives: [target, other] });
    let unmount = () => {};
    await settle(() => {
      unmount = store.mount();
    });
    const verify = () => action(row(root, target.id), 'Verify');
    await settle(() => verify().click());
    expect(verify().textContent).toBe('…');
    expect(action(row(root, other.id), 'Verify').disabled).toBe(true);

    const seen: string[] = [];
    for (const done of [0, 250, 999]) {
      await settle(() => host.emit('verify-progress', { id: target.id, done, total: 1000 }));
      seen.push(verify().textContent ?? '');
    }
    expect(seen).toEqual(['0%', '25%', '100%']);
    expect(verify().disabled).toBe(true);

    await settle(() =>
      answer.resolve({ ok: true, has_baseline: true, checked: 1000, changed: [], missing: [] }),
    );
    expect(verify().textContent).not.toContain('%');
    expect(verify().disabled).toBe(false);
    expect(store.getState().successText).toMatch(/^Archive intact\. Verified 1,000 files/);
    act(unmount);
  });
});

describe('Archive now', () => {
  it('runs for two devices at once; Back up stays disabled until the last one ends', async () => {
    const runs = new Map([
      ['U1', deferred<ArchiveInfo>()],
      ['U2', deferred<ArchiveInfo>()],
    ]);
    const knownBackups = [liveAt('U1', null), liveAt('U2', null, 'Bob')];
    host
      .on('archive_backup', ({ udid }) => runs.get(String(udid))!.promise)
      .on('list_known_backups', () => knownBackups);
    const root = show({ devices: [device('U1', 'Ann'), device('U2', 'Bob')], knownBackups });
    const archiveNowOf = (udid: string) => buttonTitled(row(root, udid), 'Save this backup')[0]!;
    const backUps = () => buttonTitled(root, 'Back up ').map((button) => button.disabled);
    const labels = () => ['U1', 'U2'].map((udid) => shown(archiveNowOf(udid)));

    await settle(() => archiveNowOf('U1').click());
    expect(archiveNowOf('U2').disabled).toBe(false);
    await settle(() => archiveNowOf('U2').click());
    expect(labels()).toEqual(['Archiving…', 'Archiving…']);
    expect(backUps()).toEqual([true, true]);

    await settle(() => runs.get('U2')!.resolve({ ...archive('U2', 1), udid: 'U2' }));
    expect(archiveNowOf('U1').disabled).toBe(true);
    expect(labels()).toEqual(['Archiving…', 'Archive now']);
    expect(backUps()).toEqual([true, true]);

    await settle(() => runs.get('U1')!.fail('No space'));
    expect(backUps()).toEqual([false, false]);
    expect(archiveNowOf('U1').disabled).toBe(false);
  });

  it('the empty pane says "Archiving…" unless a backup runs too', () => {
    store.update({ archivingUdid: 'U1', archivingUdids: new Set(['U1']) });
    view = render(
      <RootContext.Provider value={store}>
        <EmptyState kind="backingUp" />
      </RootContext.Provider>,
    );
    expect(view.container.querySelector('h2')?.textContent).toBe('Archiving…');
    expect(view.container.textContent).toContain('It will open automatically when it');
    act(() => store.update({ backingUpUdid: 'U2' }));
    expect(view.container.textContent).not.toContain('Archiving…');
  });
});

describe('ImportArchiveBar', () => {
  it.each([
    ['no storage information', { storageInfo: null }, true, 'Choose a storage folder first'],
    [
      'the drive missing',
      { storageInfo: { ...STORAGE, missing: true } },
      true,
      "Your archive drive isn't connected",
    ],
    [
      'an import running',
      { importingArchive: true },
      true,
      'Import an archive exported from another computer',
    ],
    [
      'a backup running',
      { backingUpUdid: 'U1' },
      true,
      'Import an archive exported from another computer',
    ],
    ['nothing in the way', {}, false, 'Import an archive exported from another computer'],
  ])('%s', (_case, patch: Partial<RootState>, disabled, tooltip) => {
    const state = { storageInfo: STORAGE, importingArchive: false, backingUpUdid: null, ...patch };
    expect(importBarState(state)).toEqual({ disabled, tooltip });
  });

  it('reads "Importing…" while the import runs', async () => {
    const answer = deferred<ArchiveInfo>();
    host.on('plugin:dialog|open', () => '/a.velmarinth').on('import_archive', () => answer.promise);
    store.update({ storageInfo: STORAGE });
    view = render(
      <RootContext.Provider value={store}>
        <ImportArchiveBar />
      </RootContext.Provider>,
    );
    const button = view.container.querySelector('button')!;
    expect(shown(button)).toBe('Import Archive…');
    await settle(() => button.click());
    expect(shown(button)).toBe('Importing…');
    expect(button.disabled).toBe(true);
    await settle(() => answer.fail('Bundle is missing archive.json. Not a Velmarinth archive.'));
    expect(shown(button)).toBe('Import Archive…');
    expect(store.getState().errorText).toBe(
      'Bundle is missing archive.json. Not a Velmarinth archive.',
    );
  });
});
