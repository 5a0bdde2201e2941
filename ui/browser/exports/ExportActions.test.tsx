import { afterEach, describe, expect, it, vi } from 'vitest';
import { act } from 'react';
import { FakeHost } from '../../foundations/bridge/fakeHost';
import { getButton, render, settle, type Rendered } from '../../testing';
import { msg, reaction } from '../../conversation/testMessages';
import type { ConversationSummary } from '../../records';
import type { BrowserMenuActions } from '../menu';
import { setPrintOverride } from '../../print';
import { ExportActions, verifiedExportText } from './ExportActions';
import { UniqueNames, safeFileName, savedFileName } from './fileNames';

let view: Rendered | null = null;
let host: FakeHost | null = null;
// The print layout waits two animation frames before it prints; with these faked, a test runs the
// job to its end (every frame and timer it sets) instead of sleeping for a guess.
function fakeFrames() {
  vi.useFakeTimers({
    toFake: ['setTimeout', 'clearTimeout', 'requestAnimationFrame', 'cancelAnimationFrame'],
  });
}

afterEach(() => {
  vi.useRealTimers();
  view?.unmount();
  view = null;
  host?.uninstall();
});

const chat: ConversationSummary = {
  id: 9,
  guid: 'c9',
  display_name: 'A/B: test?',
  is_group: false,
  participants: ['+15550001111'],
  last_message_date_ms: null,
  last_message_preview: null,
  deleted_count: 3,
  has_live_messages: true,
};

describe('file names', () => {
  it('are made safe, reported by their last part, and unique without case', () => {
    expect(safeFileName('A/B: test?')).toBe('A-B- test-');
    expect(safeFileName('a\\b*c"d<e>f|g')).toBe('a-b-c-d-e-f-g');
    expect(savedFileName('C:\\Users\\ann\\Mom.csv')).toBe('Mom.csv');
    expect(savedFileName('/home/ann/Mom.csv')).toBe('Mom.csv');
    const names = new UniqueNames();
    expect(['Mom', 'Mom', 'MOM', 'Dad'].map((n) => names.take(n))).toEqual([
      'Mom',
      'Mom (2)',
      'MOM (3)',
      'Dad',
    ]);
  });

  it('the verified export reports its count, its timestamp and the digest', () => {
    const digest = 'ab'.repeat(32);
    expect(
      verifiedExportText({ message_count: 1, manifest_sha256: digest, timestamped: true }),
    ).toBe(
      `Saved a verifiable export of 1 message.\n\nA trusted timestamp is included. Anyone can verify the package with the steps in VERIFY.txt, no Velmarinth needed.\n\nManifest SHA-256:\n${digest}`,
    );
    expect(
      verifiedExportText({ message_count: 1200, manifest_sha256: digest, timestamped: false }),
    ).toContain(
      `${(1200).toLocaleString()} messages.\n\nNo trusted timestamp was added (you appear to be offline).`,
    );
  });
});

describe('the Export menu', () => {
  function mount(menu: BrowserMenuActions) {
    view = render(
      <ExportActions
        backupId="u1"
        conversation={chat}
        messages={[msg({ text: 'one' }), reaction('m1', 'liked'), msg({ text: 'two' })]}
        omittedDeleted={3}
        contacts={{}}
        menu={menu}
      />,
    );
  }
  const byTitle = (title: string) =>
    view!.container.querySelector<HTMLButtonElement>(`button[title="${title}"]`)!;

  it('saves plain text with the trailer and counts the rows written', async () => {
    host = new FakeHost()
      .on('plugin:dialog|save', () => '/home/ann/out/A-B- test-.txt')
      .on('save_text_file', () => null)
      .on('plugin:dialog|message', () => 'Ok')
      .install();
    const menu: BrowserMenuActions = { current: {} };
    mount(menu);
    act(() => byTitle('Save this conversation as a file').click());
    const items = [...view!.container.querySelectorAll('[role=menuitem]')];
    expect(items.map((i) => i.textContent)).toEqual([
      'PDF…',
      'CSV…',
      'Plain text…',
      'Verified export (.zip)…',
    ]);
    expect(document.activeElement).toBe(items[0]);
    act(() => {
      items[0]!.dispatchEvent(new KeyboardEvent('keydown', { key: 'ArrowUp', bubbles: true }));
    });
    expect(document.activeElement).toBe(items[3]);
    act(() => {
      items[3]!.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
    });
    expect(view!.container.querySelector('[role=menu]')).toBeNull();
    expect(document.activeElement).toBe(byTitle('Save this conversation as a file'));

    // The application menu's item does the same as the menu entry.
    await settle(() => menu.current['export-txt']?.());
    await settle();
    expect(host.callsOf('plugin:dialog|save')).toEqual([
      {
        options: {
          defaultPath: 'A-B- test-.txt',
          filters: [{ name: 'Plain text', extensions: ['txt'] }],
          title: 'Save Transcript',
        },
      },
    ]);
    const [saved] = host.callsOf('save_text_file');
    expect(String(saved?.contents)).toMatch(
      /: one\n\n.*: two\n\[3 messages deleted on device omitted from this export\]\n$/,
    );
    expect(host.callsOf('plugin:dialog|message')).toMatchObject([
      { message: 'Saved 2 messages to A-B- test-.txt.', title: 'Export complete' },
    ]);
  });

  it('shows a failure, the locked marker as its sentence', async () => {
    host = new FakeHost()
      .on('plugin:dialog|save', () => '/tmp/x.csv')
      .fail('save_text_file', '__VLM_ENCRYPTED_LOCKED__')
      .on('plugin:dialog|message', () => 'Ok')
      .install();
    mount({ current: {} });
    act(() => byTitle('Save this conversation as a file').click());
    await settle(() =>
      byTitle('Spreadsheet file: opens in LibreOffice Calc or any spreadsheet app').click(),
    );
    await settle();
    expect(host.callsOf('plugin:dialog|message')).toMatchObject([
      {
        message: 'That backup is encrypted. Open it and enter the backup password first.',
        title: 'Export failed',
        kind: 'error',
      },
    ]);
  });

  it.each([
    ['CSV', 'Spreadsheet file: opens in LibreOffice Calc or any spreadsheet app', 'save_text_file'],
    ['PDF', 'Choose where to save a PDF of this conversation', 'export_pdf'],
    [
      'verified',
      'Tamper-evident, independently verifiable .zip (transcript + file hashes + trusted timestamp + certificate): for legal or records use',
      'create_verified_export',
    ],
  ])(
    'a %s file written is not called failed when its message box fails',
    async (_, item, command) => {
      fakeFrames();
      host = new FakeHost()
        .on('plugin:dialog|save', () => '/tmp/out.file')
        .on(command, () =>
          command === 'create_verified_export'
            ? { message_count: 2, manifest_sha256: 'ab'.repeat(32), timestamped: false }
            : null,
        )
        .fail('plugin:dialog|message', 'no such button')
        .install();
      mount({ current: {} });
      act(() => byTitle('Save this conversation as a file').click());
      const entry = getButton(view!.container, item, 'title');
      await settle(() => entry.click());
      await settle(() => vi.runAllTimersAsync());
      expect(host.callsOf(command)).toHaveLength(1);
      const messages = host.callsOf('plugin:dialog|message');
      expect(messages).toHaveLength(1);
      expect(String(messages[0]?.title)).toMatch(/complete$/);
    },
  );

  it('prints through the host, falling back to the page, and keeps the layout for the dialog', async () => {
    fakeFrames();
    host = new FakeHost().fail('print_page', 'no printing here').install();
    const fallback = vi.spyOn(window, 'print').mockImplementation(() => undefined);
    try {
      mount({ current: {} });
      await settle(() => byTitle('Print this conversation (or save it as a PDF)').click());
      await settle(() => vi.runAllTimersAsync());
      expect(host.callsOf('print_page')).toHaveLength(1);
      expect(fallback).toHaveBeenCalledOnce();
      // The print dialog prints once the user confirms it, after print_page has answered.
      expect(document.body.querySelector('.vlm-print-area')).not.toBeNull();
      // An export of every conversation to PDF lays out its own; only that one may print.
      act(() => setPrintOverride(true));
      expect(document.body.querySelector('.vlm-print-area')).toBeNull();
      act(() => setPrintOverride(false));
      expect(document.body.querySelector('.vlm-print-area')).not.toBeNull();
    } finally {
      fallback.mockRestore();
    }
  });

  // A print layout of 3,200 messages is drawn once: slow in a test page on a busy machine.
  it('asks before printing or saving as PDF a long conversation, and Cancel or Escape stops there', async () => {
    fakeFrames();
    host = new FakeHost()
      .on('print_page', () => null)
      .on('plugin:dialog|save', () => null)
      .install();
    const long = Array.from({ length: 3_200 }, () => msg({ text: 'See you soon' }));
    const menu: BrowserMenuActions = { current: {} };
    view = render(
      <ExportActions
        backupId="u1"
        conversation={chat}
        messages={long}
        omittedDeleted={0}
        contacts={{}}
        menu={menu}
      />,
    );
    const dialog = () => document.querySelector<HTMLElement>('[role=dialog]');
    const press = (label: string) => getButton(dialog(), label, 'exact').click();

    await settle(() => byTitle('Print this conversation (or save it as a PDF)').click());
    expect(dialog()?.getAttribute('aria-label')).toBe(
      `Print ${(3_200).toLocaleString()} messages?`,
    );
    expect(dialog()?.textContent).toMatch(/This makes about \d+ pages\. .*will not respond/);
    // The confirming button has the focus, so Enter goes on and Escape does not.
    expect(document.activeElement?.textContent).toBe('Print');
    await settle(() => press('Cancel'));
    expect(dialog()).toBeNull();
    expect(host.callsOf('print_page')).toEqual([]);
    expect(document.body.querySelector('.vlm-print-area')).toBeNull();

    await settle(() => menu.current.print?.());
    await settle(() => press('Print'));
    await settle(() => vi.runAllTimersAsync());
    expect(host.callsOf('print_page')).toHaveLength(1);

    // PDF: asked before the save dialog opens; Escape is a Cancel.
    await settle(() => menu.current['export-pdf']?.());
    expect(dialog()?.getAttribute('aria-label')).toBe(
      `Save ${(3_200).toLocaleString()} messages as a PDF?`,
    );
    await settle(() => {
      document.activeElement!.dispatchEvent(
        new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true }),
      );
    });
    expect(dialog()).toBeNull();
    expect(host.callsOf('plugin:dialog|save')).toEqual([]);
    await settle(() => menu.current['export-pdf']?.());
    await settle(() => press('Choose where to save…'));
    expect(host.callsOf('plugin:dialog|save')).toHaveLength(1);
    expect(host.callsOf('export_pdf')).toEqual([]);
  }, 120_000);
});
