import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { FakeHost } from '../bridge/fakeHost';
import { dialogButtons } from './dialogButtons';
import { askConfirm, openFileDialog, saveFileDialog, showMessage } from './dialogs';
import { openUrl } from './opener';

describe('dialogButtons', () => {
  it.each([
    [undefined, undefined],
    ['OkCancel', 'OkCancel'],
    [{ ok: 'Export' }, { OkCustom: 'Export' }],
    [{ ok: 'Delete', cancel: 'Keep' }, { OkCancelCustom: ['Delete', 'Keep'] }],
    [
      { yes: 'Save', no: "Don't save", cancel: 'Cancel' },
      { YesNoCancelCustom: ['Save', "Don't save", 'Cancel'] },
    ],
  ] as const)('%j -> %j', (buttons, expected) => {
    expect(dialogButtons(buttons)).toEqual(expected);
  });
});

describe('native dialogs through the host', () => {
  let host: FakeHost;
  let pressed: string;

  beforeEach(() => {
    pressed = '';
    host = new FakeHost().install();
    host.on('plugin:dialog|message', () => pressed);
  });
  afterEach(() => host.uninstall());

  const lastMessage = () => host.callsOf('plugin:dialog|message').at(-1);

  it.each([
    ['Delete', true],
    ['Cancel', false],
    // the box closed by its window button
    ['', false],
  ])('askConfirm with labels Delete/Cancel, pressed %j -> %s', async (label, expected) => {
    pressed = label;
    const answer = await askConfirm('Delete this archive?', {
      title: 'Delete archive',
      kind: 'warning',
      okLabel: 'Delete',
      cancelLabel: 'Cancel',
    });
    expect(answer).toBe(expected);
    expect(lastMessage()).toEqual({
      message: 'Delete this archive?',
      title: 'Delete archive',
      kind: 'warning',
      buttons: { OkCancelCustom: ['Delete', 'Cancel'] },
    });
  });

  it('a question about something that cannot be undone asks for Cancel as the default', async () => {
    pressed = 'Cancel';
    await askConfirm('Delete this archive?', {
      okLabel: 'Delete',
      cancelLabel: 'Cancel',
      destructive: true,
    });
    expect(lastMessage()).toMatchObject({ destructive: true });
  });

  it.each([
    ['Yes', true],
    ['No', false],
  ])(
    "askConfirm without labels uses the dialog's own Yes/No; pressed %s -> %s",
    async (label, expected) => {
      pressed = label;
      expect(await askConfirm('Continue?', 'Backup')).toBe(expected);
      expect(lastMessage()).toEqual({ message: 'Continue?', title: 'Backup', buttons: 'YesNo' });
    },
  );

  it('askConfirm with only one label fills in the other default', async () => {
    pressed = 'Yes';
    expect(await askConfirm('Go on?', { cancelLabel: 'Stop' })).toBe(true);
    expect(lastMessage()?.buttons).toEqual({ OkCancelCustom: ['Yes', 'Stop'] });
  });

  it('showMessage takes a title text or options with an OK label', async () => {
    pressed = 'Got it';
    await showMessage('Export failed: disk full', 'Export failed');
    expect(lastMessage()).toEqual({ message: 'Export failed: disk full', title: 'Export failed' });

    await expect(
      showMessage('Saved.', { title: 'Export', kind: 'error', okLabel: 'Got it' }),
    ).resolves.toBe('Got it');
    expect(lastMessage()).toEqual({
      message: 'Saved.',
      title: 'Export',
      kind: 'error',
      buttons: { OkCustom: 'Got it' },
    });

    await showMessage('Both', { okLabel: 'Ignored', buttons: { ok: 'A', cancel: 'B' } });
    expect(lastMessage()?.buttons).toEqual({ OkCancelCustom: ['A', 'B'] });
  });

  it('file dialogs pass their options and hand back what the host chose', async () => {
    host.on('plugin:dialog|open', () => '/home/ann/Backups');
    host.on('plugin:dialog|save', () => null);
    const filters = [{ name: 'PDF', extensions: ['pdf'] }];
    await expect(openFileDialog({ directory: true, title: 'Choose a folder' })).resolves.toBe(
      '/home/ann/Backups',
    );
    await expect(saveFileDialog({ defaultPath: 'Ann.pdf', filters })).resolves.toBeNull();
    await openFileDialog();
    expect(host.callsOf('plugin:dialog|open')).toEqual([
      { options: { directory: true, title: 'Choose a folder' } },
      { options: {} },
    ]);
    expect(host.callsOf('plugin:dialog|save')).toEqual([
      { options: { defaultPath: 'Ann.pdf', filters } },
    ]);
  });

  it('openUrl hands the URL to the opener and passes on its refusal', async () => {
    host.on('plugin:opener|open_url', () => null);
    await openUrl('https://example.org/help');
    expect(host.callsOf('plugin:opener|open_url')).toEqual([{ url: 'https://example.org/help' }]);
    host.fail('plugin:opener|open_url', 'Not allowed to open url file:///etc/passwd');
    await expect(openUrl('file:///etc/passwd')).rejects.toBe(
      'Not allowed to open url file:///etc/passwd',
    );
  });
});
