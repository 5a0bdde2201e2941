import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { ENCRYPTED_LOCKED, LOCKED_SENTENCE } from '../foundations';
import type { FakeHost } from '../foundations/bridge/fakeHost';
import { ENCRYPTED_ARCHIVE_SAVED, ENCRYPTION_ON_TEXT, RootDialogs } from '../app';
import { RootContext, RootStore } from '../state';
import type { DeviceTarget } from '../records';
import {
  queryButton,
  render,
  settle,
  type Rendered,
  archive,
  deferred,
  rootHost,
} from '../testing';

const SECRET = 'tr0ub4dor&3';
const ANN: DeviceTarget = { udid: 'U1', name: 'Ann’s iPhone' };
const BOB: DeviceTarget = { udid: 'U2', name: 'Bob’s iPad' };

let host: FakeHost;
let store: RootStore;
let view: Rendered | undefined;

beforeEach(() => {
  localStorage.clear();
  host = rootHost()
    .on('get_backup_encryption', () => false)
    .on('set_backup_encryption', () => null)
    .on('unlock_backup', () => null)
    .on('archive_backup', () => ({ ...archive('U1', 9), encrypted: true }));
  store = new RootStore();
});

afterEach(() => {
  view?.unmount();
  view = undefined;
  host.uninstall();
});

async function showDialogs(): Promise<HTMLElement> {
  view = render(
    <RootContext.Provider value={store}>
      <RootDialogs
        entries={[]}
        theme="light"
        onSetTheme={() => {}}
        palette="classic"
        onSetPalette={() => {}}
      />
    </RootContext.Provider>,
  );
  await settle();
  return view.container;
}

const dialogNamed = (root: HTMLElement, label: string) =>
  root.querySelector<HTMLElement>(`[role="dialog"][aria-label="${label}"]`);
const encryptionDialog = (root: HTMLElement, target = ANN) =>
  dialogNamed(root, `Backup encryption for ${target.name}`);
const field = (root: HTMLElement, placeholder: string) =>
  root.querySelector<HTMLInputElement>(`input[placeholder="${placeholder}"]`);
/** A button by the label it shows (a reserved-width label also holds its hidden alternatives). */
const button = (root: HTMLElement | null, text: string) => queryButton(root, text, 'shown');
const click = (element: Element | null | undefined) =>
  settle(() => element?.dispatchEvent(new MouseEvent('click', { bubbles: true })));
const escape = (element: Element | null) =>
  settle(() =>
    element?.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true })),
  );

/** Types into a controlled input as a user does: React listens for the native input event. */
function type(input: HTMLInputElement | null, text: string): Promise<void> {
  return settle(() => {
    if (!input) throw new Error('no such field');
    // React tracks the value it set; the prototype's setter goes past that, as typing does.
    Reflect.set(HTMLInputElement.prototype, 'value', text, input);
    input.dispatchEvent(new Event('input', { bubbles: true }));
  });
}
function tick(box: HTMLInputElement | null): Promise<void> {
  return click(box);
}

/** No password may outlive its dialog in the root store or in local storage. */
function expectNoPasswordKept(): void {
  expect(JSON.stringify(store.getState())).not.toContain(SECRET);
  for (let index = 0; index < localStorage.length; index += 1) {
    const key = localStorage.key(index) ?? '';
    expect(`${key}=${localStorage.getItem(key)}`).not.toContain(SECRET);
  }
}

describe('BackupEncryptionDialog: when the action may be sent', () => {
  it.each<[boolean, string, string, boolean, boolean, boolean]>([
    // setting, password, confirmation, box ticked → button enabled, "Passwords don't match." shown
    [false, '', '', false, false, false],
    [false, SECRET, '', false, false, false],
    [false, SECRET, 'tr0ub', false, false, true],
    [false, SECRET, SECRET, false, true, false],
    [false, '', 'x', false, false, true],
    [true, '', '', true, false, false],
    [true, SECRET, '', false, false, false],
    [true, SECRET, '', true, true, false],
  ])(
    'encrypted %s, password %o, confirmation %o, ticked %s → enabled %s, mismatch %s',
    async (setting, password, confirmation, ticked, enabled, mismatch) => {
      host.on('get_backup_encryption', () => setting);
      store.update({ encryptionDialogTarget: ANN });
      const root = await showDialogs();
      const dialog = encryptionDialog(root);
      if (setting) {
        await type(field(root, 'Current backup password'), password);
        if (ticked) await tick(root.querySelector('input[type="checkbox"]'));
      } else {
        await type(field(root, 'New backup password'), password);
        await type(field(root, 'Confirm password'), confirmation);
      }
      const action = button(dialog, setting ? 'Turn Off Encryption' : 'Turn On Encryption');
      expect(action?.disabled).toBe(!enabled);
      expect(dialog?.textContent?.includes("Passwords don't match.")).toBe(mismatch);
      await click(action);
      expect(host.callsOf('set_backup_encryption')).toHaveLength(enabled ? 1 : 0);
    },
  );
});

describe('BackupEncryptionDialog', () => {
  it('reads the setting first, then offers the opposite with its warning', async () => {
    const answer = deferred<boolean>();
    host.on('get_backup_encryption', () => answer.promise);
    store.update({ encryptionDialogTarget: ANN });
    const root = await showDialogs();
    const dialog = encryptionDialog(root);
    expect(dialog?.querySelector('h2')?.textContent).toBe('Backup Encryption: Ann’s iPhone');
    expect(dialog?.textContent).toContain('Checking current setting…');
    expect(button(dialog, 'Turn On Encryption')).toBeUndefined();
    await settle(() => answer.resolve(true));
    expect(dialog?.textContent).toContain('Backups for this device are currently encrypted.');
    expect(dialog?.textContent).toContain(
      'This lowers the security of every backup of this device.',
    );
    expect(document.activeElement).toBe(field(root, 'Current backup password'));
  });

  it('a failed query shows its text and the turn-on form', async () => {
    host.fail(
      'get_backup_encryption',
      'The encryption check timed out. Reconnect the device and try again.',
    );
    store.update({ encryptionDialogTarget: ANN });
    const root = await showDialogs();
    const dialog = encryptionDialog(root);
    expect(dialog?.querySelector('[data-part="error"]')?.textContent).toBe(
      'The encryption check timed out. Reconnect the device and try again.',
    );
    expect(field(root, 'New backup password')).not.toBeNull();
    expect(dialog?.textContent).toContain('This changes a setting for the whole device');
  });

  it('turning on sends the password once, reaches the root and leaves it nowhere', async () => {
    store.update({ encryptionDialogTarget: ANN });
    const root = await showDialogs();
    await type(field(root, 'New backup password'), SECRET);
    await type(field(root, 'Confirm password'), SECRET);
    await click(button(encryptionDialog(root), 'Turn On Encryption'));
    expect(host.callsOf('set_backup_encryption')).toEqual([
      { udid: 'U1', enable: true, password: SECRET },
    ]);
    expect(store.getState()).toMatchObject({
      encryptionDialogTarget: null,
      encryptionByDevice: { U1: true },
      successText: ENCRYPTION_ON_TEXT,
    });
    expect(host.callsOf('list_known_backups').length).toBeGreaterThan(0);
    expect(root.querySelector('input[type="password"]')).toBeNull();
    expectNoPasswordKept();
  });

  it('a failed change keeps the fields and leaves the known setting alone', async () => {
    host.on('get_backup_encryption', () => true);
    host.fail('set_backup_encryption', 'That backup password is incorrect.');
    store.update({ encryptionDialogTarget: ANN, encryptionByDevice: { U1: true } });
    const root = await showDialogs();
    await type(field(root, 'Current backup password'), 'wrong');
    await tick(root.querySelector('input[type="checkbox"]'));
    await click(button(encryptionDialog(root), 'Turn Off Encryption'));
    const dialog = encryptionDialog(root);
    expect(dialog?.querySelector('[data-part="error"]')?.textContent).toBe(
      'That backup password is incorrect.',
    );
    expect(field(root, 'Current backup password')?.value).toBe('wrong');
    expect(root.querySelector<HTMLInputElement>('input[type="checkbox"]')?.checked).toBe(true);
    expect(button(dialog, 'Turn Off Encryption')?.disabled).toBe(false);
    expect(store.getState().encryptionByDevice).toEqual({ U1: true });
  });

  it('has no submit by Enter', async () => {
    store.update({ encryptionDialogTarget: ANN });
    const root = await showDialogs();
    await type(field(root, 'New backup password'), SECRET);
    await type(field(root, 'Confirm password'), SECRET);
    expect(root.querySelector('form')).toBeNull();
    await settle(() =>
      field(root, 'Confirm password')?.dispatchEvent(
        new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }),
      ),
    );
    expect(host.callsOf('set_backup_encryption')).toEqual([]);
  });

  it('Escape while applying closes it; the late success updates only its own device', async () => {
    const change = deferred();
    host.on('set_backup_encryption', () => change.promise);
    store.openPreBackup(ANN.udid, ANN.name);
    const root = await showDialogs();
    await click(button(root, 'Change encryption (device-wide setting)…'));
    await type(field(root, 'New backup password'), SECRET);
    await type(field(root, 'Confirm password'), SECRET);
    await click(button(encryptionDialog(root), 'Turn On Encryption'));
    expect(button(encryptionDialog(root), 'Applying…')?.disabled).toBe(true);
    expect(button(encryptionDialog(root), 'Cancel')?.disabled).toBe(true);

    await escape(encryptionDialog(root));
    expect(encryptionDialog(root)).toBeNull();
    expect(store.getState()).toMatchObject({ preBackupTarget: ANN, preBackupDialogKey: 1 });
    expectNoPasswordKept();

    // Meanwhile: the pre-backup dialog is left and another device's encryption dialog opens.
    await settle(() => store.update({ preBackupTarget: null, encryptionDialogTarget: BOB }));
    await settle(() => change.resolve(null));
    expect(store.getState()).toMatchObject({
      encryptionByDevice: { U1: true },
      successText: ENCRYPTION_ON_TEXT,
      encryptionDialogTarget: BOB,
      preBackupTarget: null,
      preBackupDialogKey: 1,
    });
    expect(store.getState().encryptionByDevice.U2).toBeUndefined();
    expect(encryptionDialog(root, BOB)).not.toBeNull();
  });

  it('Cancel also returns to a fresh pre-backup dialog, which reads the setting again', async () => {
    store.openPreBackup(ANN.udid, ANN.name);
    const root = await showDialogs();
    expect(host.callsOf('get_backup_encryption')).toHaveLength(1);
    await click(button(root, 'Change encryption (device-wide setting)…'));
    expect(host.callsOf('get_backup_encryption')).toHaveLength(2);
    host.on('get_backup_encryption', () => true);
    await click(button(encryptionDialog(root), 'Cancel'));
    expect(encryptionDialog(root)).toBeNull();
    expect(host.callsOf('get_backup_encryption')).toHaveLength(3);
    const preBackup = dialogNamed(root, 'Back up Ann’s iPhone');
    expect(preBackup?.textContent).toContain('This backup will be encrypted');
  });
});

describe('SaveEncryptedArchiveDialog', () => {
  const saveDialog = (root: HTMLElement) => dialogNamed(root, 'Save encrypted archive');

  async function open(): Promise<HTMLElement> {
    store.update({ saveEncryptedTarget: ANN });
    const root = await showDialogs();
    expect(saveDialog(root)?.textContent).toContain(
      "Ann’s iPhone's backup is encrypted, so its archive is too.",
    );
    return root;
  }
  const submit = (root: HTMLElement) =>
    settle(() =>
      saveDialog(root)?.dispatchEvent(new Event('submit', { bubbles: true, cancelable: true })),
    );

  it('Enter unlocks, archives, and the root announces and selects the new archive', async () => {
    const root = await open();
    await type(field(root, 'Backup password'), SECRET);
    await submit(root);
    expect(host.callsOf('unlock_backup')).toEqual([{ udid: 'U1', password: SECRET }]);
    expect(host.callsOf('archive_backup')).toEqual([{ udid: 'U1' }]);
    const id = archive('U1', 9).id;
    expect(store.getState()).toMatchObject({
      saveEncryptedTarget: null,
      successText: ENCRYPTED_ARCHIVE_SAVED,
      selectedBackupId: id,
      lastEncryptedArchiveId: id,
    });
    expect(saveDialog(root)).toBeNull();
    expectNoPasswordKept();
  });

  it('never sends an empty password', async () => {
    const root = await open();
    expect(button(saveDialog(root), 'Save Archive')?.disabled).toBe(true);
    await submit(root);
    expect(host.callsOf('unlock_backup')).toEqual([]);
  });

  it('a failed unlock shows its text, keeps the password and never archives', async () => {
    host.fail('unlock_backup', 'Wrong backup password.');
    const root = await open();
    await type(field(root, 'Backup password'), 'nope');
    await click(button(saveDialog(root), 'Save Archive'));
    expect(saveDialog(root)?.querySelector('[data-part="error"]')?.textContent).toBe(
      'Wrong backup password.',
    );
    expect(field(root, 'Backup password')?.value).toBe('nope');
    expect(host.callsOf('archive_backup')).toEqual([]);
    expect(button(saveDialog(root), 'Save Archive')?.disabled).toBe(false);
  });

  it.each([
    ['its text', "Couldn't check free disk space.", "Couldn't check free disk space."],
    ['the locked text as its sentence', ENCRYPTED_LOCKED, LOCKED_SENTENCE],
  ])('an archive failure after a good unlock shows %s', async (_case, failure, shown) => {
    host.fail('archive_backup', failure);
    const root = await open();
    await type(field(root, 'Backup password'), SECRET);
    await submit(root);
    expect(saveDialog(root)?.querySelector('[data-part="error"]')?.textContent).toBe(shown);
    expect(store.getState()).toMatchObject({ successText: null, archivingUdid: null });
  });

  it('stays "Saving…" until the root closes it; Escape closes it and the late success still lands', async () => {
    const made = deferred();
    host.on('archive_backup', () => made.promise);
    const root = await open();
    await type(field(root, 'Backup password'), SECRET);
    await submit(root);
    expect(button(saveDialog(root), 'Saving…')?.disabled).toBe(true);
    expect(button(saveDialog(root), 'Not now')?.disabled).toBe(true);
    // The archive being built holds back a new backup, as Archive now does.
    expect(store.getState().archivingUdid).toBe('U1');
    await escape(saveDialog(root));
    expect(saveDialog(root)).toBeNull();
    expectNoPasswordKept();
    // A save dialog opened since for another device is not closed by the late answer.
    await settle(() => store.update({ saveEncryptedTarget: BOB }));
    await settle(() => made.resolve({ ...archive('U1', 9), encrypted: true }));
    expect(store.getState()).toMatchObject({
      archivingUdid: null,
      saveEncryptedTarget: BOB,
      successText: ENCRYPTED_ARCHIVE_SAVED,
      selectedBackupId: archive('U1', 9).id,
    });
  });

  it('"Not now" changes nothing', async () => {
    const root = await open();
    await type(field(root, 'Backup password'), SECRET);
    const before = { ...store.getState(), saveEncryptedTarget: null };
    await click(button(saveDialog(root), 'Not now'));
    expect(store.getState()).toEqual(before);
    expect(host.callsOf('unlock_backup')).toEqual([]);
    expectNoPasswordKept();
  });
});
