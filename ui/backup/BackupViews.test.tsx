import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { FakeHost } from '../foundations/bridge/fakeHost';
import { RootContext, type RootState, RootStore } from '../state';
import type { BackupProgress } from '../records';
import { queryButton, render, settle, type Rendered, deferred, device, rootHost } from '../testing';
import { BackingUpState } from './BackingUpState';
import { BackupNotices } from './BackupNotices';
import { PreBackupDialog, type PreBackupDialogProps } from './PreBackupDialog';

const UDID = 'U1';
const GB = 1024 ** 3;
const NOTE = 'Enter your device passcode on the device to continue the backup.';

let host: FakeHost;
let store: RootStore;
let view: Rendered | undefined;

beforeEach(() => {
  host = rootHost()
    .on('cancel_backup', () => null)
    .on('plugin:dialog|message', () => 'Cancel');
  store = new RootStore();
  store.update({ devices: [device(UDID, 'Ann’s iPhone')] });
});

afterEach(() => {
  view?.unmount();
  view = undefined;
  host.uninstall();
});

function mountWithStore(node: React.ReactNode): HTMLElement {
  view = render(<RootContext.Provider value={store}>{node}</RootContext.Provider>);
  return view.container;
}
const part = (root: HTMLElement, name: string) =>
  root.querySelector<HTMLElement>(`[data-part="${name}"]`);
/** A button by the label it shows (a reserved-width label also holds its hidden alternatives). */
const button = (root: HTMLElement, text: string) => queryButton(root, text, 'shown');
const click = (element: Element | null | undefined) =>
  settle(() => element?.dispatchEvent(new MouseEvent('click', { bubbles: true })));

describe('the progress block', () => {
  const progress = (percent: number | null, eta: number | null = 125): BackupProgress => ({
    percent,
    eta_seconds: eta,
    elapsed_seconds: 61,
  });

  it.each<[string, Partial<RootState>, object]>([
    [
      'counting',
      { backupProgress: progress(42.4) },
      {
        heading: 'Syncing from Ann’s iPhone: 42%',
        fill: '42.4%',
        times: ['Elapsed 1m 1s', '~2m 5s left'],
        cancel: true,
      },
    ],
    [
      'a note clears the percentage',
      { backupProgress: null, backupNote: NOTE },
      { heading: 'Syncing from Ann’s iPhone…', fill: null, times: null, note: NOTE, cancel: true },
    ],
    [
      'no estimate yet',
      { backupProgress: progress(3, null) },
      { heading: 'Syncing from Ann’s iPhone: 3%', times: ['Elapsed 1m 1s', 'estimating…'] },
    ],
    [
      'no progress yet',
      { backupProgress: null },
      { heading: 'Syncing from Ann’s iPhone…', fill: null, times: null, cancel: true },
    ],
    [
      '100 %',
      { backupProgress: progress(100, 0) },
      { heading: 'Finishing the sync…', times: ['Elapsed 1m 1s', 'finishing up…'], cancel: false },
    ],
    [
      'after the phase event',
      { backupProgress: progress(100, 0), archivingPhase: true },
      { heading: 'Archiving…', times: ['Elapsed 1m 1s', 'saving the snapshot…'], cancel: false },
    ],
    [
      'a device no longer listed',
      { devices: [], backupProgress: progress(10) },
      { heading: 'Syncing from device: 10%' },
    ],
  ])('%s', async (_case, state, expected) => {
    store.update({ backingUpUdid: UDID, ...state });
    const root = mountWithStore(<BackupNotices />);
    await settle();
    const shown = {
      heading: part(root, 'heading')?.textContent,
      fill: part(root, 'bar-fill')?.style.width ?? null,
      times: part(root, 'time-line')
        ? [...(part(root, 'time-line')?.children ?? [])].map((span) => span.textContent)
        : null,
      note: part(root, 'note')?.textContent ?? null,
      cancel: button(root, 'Cancel') !== undefined,
    };
    expect(shown).toMatchObject(expected);
    expect(part(root, 'bar-striped') === null).toBe(shown.fill !== null);
  });

  it('an empty note removes the note box and the next progress brings the percentage back', async () => {
    host.on('list_devices', () => [device(UDID, 'Ann’s iPhone')]);
    const unmount = store.mount();
    store.update({ backingUpUdid: UDID });
    const root = mountWithStore(<BackupNotices />);
    await settle();
    await settle(() => host.emit('backup-note', { message: NOTE }));
    expect(part(root, 'note')?.textContent).toBe(NOTE);
    await settle(() => host.emit('backup-note', { message: '' }));
    expect(part(root, 'note')).toBeNull();
    expect(part(root, 'bar-striped')).not.toBeNull();
    await settle(() => host.emit('backup-progress', progress(55)));
    expect(part(root, 'heading')?.textContent).toBe('Syncing from Ann’s iPhone: 55%');
    expect(part(root, 'bar-fill')?.style.width).toBe('55%');
    unmount();
  });

  it.each<[string, Partial<RootState>, string | null]>([
    [
      'a first backup over Wi-Fi',
      { backupHint: { kind: 'first', bytes: 30_000_000_000, network: true } },
      'First backup: about 27.9 GB to copy over Wi-Fi, usually about 1.5 hours. Only this first one is slow; later backups copy just what changed.',
    ],
    [
      'a follow-up',
      { backupHint: { kind: 'incremental' } },
      'Follow-up backup: copying only what changed since last time. Usually much quicker than the first.',
    ],
    ['a note', { backupHint: { kind: 'incremental' }, backupNote: NOTE }, null],
    ['the archive step', { backupHint: { kind: 'incremental' }, archivingPhase: true }, null],
  ])('the hint box for %s', async (_case, state, text) => {
    store.update({ backingUpUdid: UDID, ...state });
    const root = mountWithStore(<BackupNotices />);
    await settle();
    expect(part(root, 'hint')?.textContent ?? null).toBe(text);
  });

  it('Cancel reads "Cancelling…" and is disabled until the run ends', async () => {
    store.update({ backingUpUdid: UDID });
    const root = mountWithStore(<BackupNotices />);
    await click(button(root, 'Cancel'));
    expect(host.callsOf('cancel_backup')).toHaveLength(1);
    const cancelling = button(root, 'Cancelling…');
    expect(cancelling?.disabled).toBe(true);
  });
});

describe('the failure block', () => {
  const failure = (kind: string, retryable: boolean) => ({
    kind,
    message: `Your iOS device is locked (${kind}).`,
    retryable,
  });

  it('"Try again" starts again at the Wi-Fi question, not at the pre-backup dialog', async () => {
    store.update({
      devices: [{ ...device(UDID, 'Ann’s iPhone'), connection: 'network' }],
      backupFailure: failure('DeviceLocked', true),
      lastBackupUdid: UDID,
    });
    const root = mountWithStore(<BackupNotices />);
    expect(root.querySelector('[data-notice="backup-failure"] p')?.textContent).toBe(
      'Your iOS device is locked (DeviceLocked).',
    );
    await click(button(root, 'Try again'));
    const asked = host.callsOf('plugin:dialog|message') as { title: string }[];
    expect(asked.map((question) => question.title)).toEqual(['Backing Up Over Wi-Fi']);
    expect(host.callsOf('get_backup_encryption')).toEqual([]);
    expect(store.getState().preBackupTarget).toBeNull();
  });

  it.each<[string, Partial<RootState>, 'enabled' | 'disabled' | 'absent']>([
    ['NotInstalled', { backupFailure: failure('NotInstalled', false) }, 'absent'],
    ['a backup running', { backingUpUdid: 'U2' }, 'absent'],
    ['an archive being made', { archivingUdid: 'U2' }, 'disabled'],
    ['nothing else going on', {}, 'enabled'],
  ])('"Try again" with %s', (_case, state, shown) => {
    store.update({ backupFailure: failure('Connection', true), lastBackupUdid: UDID, ...state });
    const root = mountWithStore(<BackupNotices />);
    const retry = button(root, 'Try again');
    expect(retry ? (retry.disabled ? 'disabled' : 'enabled') : 'absent').toBe(shown);
  });
  it('closes with its "✕", and by itself once a device list comes without the device', async () => {
    store.update({ devices: [device(UDID, 'Ann')] });
    store.update({ backupFailure: failure('Connection', true), lastBackupUdid: UDID });
    const root = mountWithStore(<BackupNotices />);
    const box = () => root.querySelector('[data-notice="backup-failure"]');
    await click(
      root.querySelector<HTMLButtonElement>(
        '[data-notice="backup-failure"] button[aria-label="Dismiss"]',
      ),
    );
    expect(box()).toBeNull();

    await settle(() => store.update({ backupFailure: failure('Connection', true) }));
    // Another device comes and goes: the failure is still about a device that is there.
    await settle(() => store.update({ devices: [device(UDID, 'Ann'), device('U2', 'Bo')] }));
    expect(box()).not.toBeNull();
    await settle(() => store.update({ devices: [device('U2', 'Bo')] }));
    expect(box()).toBeNull();
  });
});

describe('PreBackupDialog', () => {
  function dialog(props: Partial<PreBackupDialogProps> = {}) {
    const handlers = {
      onEncryption: vi.fn(),
      onCancel: vi.fn(),
      onBackup: vi.fn(),
      onEditEncryption: vi.fn(),
    };
    const all: PreBackupDialogProps = {
      udid: UDID,
      name: 'Ann’s iPhone',
      knownEncrypted: undefined,
      blocked: false,
      ...handlers,
      ...props,
    };
    view = render(<PreBackupDialog {...all} />);
    return { root: view.container, ...handlers, props: all };
  }
  const status = (root: HTMLElement) =>
    root.querySelector('[data-encryption]')?.querySelector('p')?.textContent ?? null;

  it('checks first when the setting is unknown, then shows what the device answers', async () => {
    const answer = deferred<boolean>();
    host.on('get_backup_encryption', () => answer.promise);
    const { root, onEncryption } = dialog();
    const panel = root.querySelector('[role="dialog"]');
    expect(panel?.getAttribute('aria-label')).toBe('Back up Ann’s iPhone');
    expect(root.querySelector('h2')?.textContent).toBe('Back Up Ann’s iPhone');
    expect(root.textContent).toContain('Checking encryption…');
    expect(button(root, 'Back Up & Archive')?.disabled).toBe(true);
    await settle(() => answer.resolve(true));
    expect(status(root)).toBe('This backup will be encrypted');
    expect(onEncryption).toHaveBeenCalledWith(true);
    expect(button(root, 'Back Up & Archive')?.disabled).toBe(false);
    expect(host.callsOf('get_backup_encryption')).toEqual([{ udid: UDID }]);
    // Enter starts the backup: the focus is on "Back Up & Archive", not on the encryption link.
    expect(document.activeElement).toBe(button(root, 'Back Up & Archive'));
  });

  it('with the setting known, the focus starts on "Back Up & Archive"', async () => {
    host.on('get_backup_encryption', () => false);
    const { root } = dialog({ knownEncrypted: false });
    expect(document.activeElement).toBe(button(root, 'Back Up & Archive'));
    await settle();
    expect(document.activeElement).toBe(button(root, 'Back Up & Archive'));
  });

  it('an unknown setting and a failed query show "will NOT be encrypted"', async () => {
    host.fail('get_backup_encryption', 'The encryption check timed out.');
    const { root, onEncryption } = dialog();
    await settle();
    expect(status(root)).toBe('This backup will NOT be encrypted');
    expect(onEncryption).not.toHaveBeenCalled();
  });

  it('shows a known setting at once and still reads it again', async () => {
    const answer = deferred<boolean>();
    host.on('get_backup_encryption', () => answer.promise);
    const { root } = dialog({ knownEncrypted: true });
    expect(status(root)).toBe('This backup will be encrypted');
    await settle(() => answer.resolve(false));
    expect(status(root)).toBe('This backup will NOT be encrypted');
  });

  it('drops an answer that arrives after it closed', async () => {
    const answer = deferred<boolean>();
    host.on('get_backup_encryption', () => answer.promise);
    const { onEncryption } = dialog();
    view?.unmount();
    view = undefined;
    await settle(() => answer.resolve(true));
    expect(onEncryption).not.toHaveBeenCalled();
  });

  it('drops the answer for the device it showed before', async () => {
    const answers = [deferred<boolean>(), deferred<boolean>()];
    const pending = [...answers];
    host.on('get_backup_encryption', () => pending.shift()?.promise);
    const { root, onEncryption, props } = dialog();
    view?.rerender(<PreBackupDialog {...props} udid="U2" />);
    await settle(() => answers[1]?.resolve(false));
    await settle(() => answers[0]?.resolve(true));
    expect(onEncryption.mock.calls).toEqual([[false]]);
    expect(status(root)).toBe('This backup will NOT be encrypted');
  });

  it('is held while a backup runs or an archive is being made', async () => {
    host.on('get_backup_encryption', () => false);
    const { root, onBackup } = dialog({ blocked: true });
    await settle();
    const start = button(root, 'Back Up & Archive');
    expect(start?.disabled).toBe(true);
    await click(start);
    expect(onBackup).not.toHaveBeenCalled();
  });

  it('forwards its buttons, and Escape works as Cancel', async () => {
    host.on('get_backup_encryption', () => false);
    const { root, onBackup, onCancel, onEditEncryption } = dialog();
    await settle();
    await click(button(root, 'Back Up & Archive'));
    await click(button(root, 'Change encryption (device-wide setting)…'));
    await settle(() =>
      root
        .querySelector('[role="dialog"]')
        ?.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true })),
    );
    expect([onBackup, onEditEncryption, onCancel].map((fn) => fn.mock.calls.length)).toEqual([
      1, 1, 1,
    ]);
  });
});

describe('the "Backing Up…" pane', () => {
  it.each<[string, RootState['backupHint'], string]>([
    [
      'a first backup',
      { kind: 'first', bytes: 2 * GB, network: false },
      'Velmarinth is copying about 2.0 GB from your device. This first backup usually takes about 5 minutes; later backups copy only what changed. You can keep using the app.',
    ],
    [
      'a follow-up',
      { kind: 'incremental' },
      'Velmarinth is copying only what changed since your last backup. Follow-up backups are usually much quicker than the first. You can keep using the app.',
    ],
    [
      'no hint',
      null,
      "Velmarinth is copying your device's data. A first backup can take a while. You can keep using the app.",
    ],
  ])('%s', (_case, backupHint, text) => {
    store.update({ backingUpUdid: UDID, backupHint });
    const root = mountWithStore(<BackingUpState />);
    const paragraphs = [...root.querySelectorAll('p')].map((p) => p.textContent);
    expect(root.querySelector('h2')?.textContent).toBe('Backing Up…');
    expect(paragraphs[0]).toBe(text);
    expect(paragraphs[1]).toMatch(/^A timestamped archive of your messages will be saved/);
  });
});
