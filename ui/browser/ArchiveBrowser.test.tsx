import { afterEach, describe, expect, it } from 'vitest';
import { act } from 'react';
import { ENCRYPTED_LOCKED } from '../foundations';
import { FakeHost } from '../foundations/bridge/fakeHost';
import { getButton, render, settle, type Rendered, deferred } from '../testing';
import { ConversationPane } from '../conversation';
import type { ConversationSummary } from '../records';
import { msg } from '../conversation/testMessages';
import { ArchiveBrowser } from './ArchiveBrowser';
import { NEWEST_FIRST } from './browserStore';
import { resetSummaryStateForTests } from '../summaries';

const UDID = 'dev1@2024-05-01_120000';

function chat(id: number, over: Partial<ConversationSummary> = {}): ConversationSummary {
  return {
    id,
    guid: `chat${id}`,
    display_name: `Chat ${id}`,
    is_group: false,
    participants: [`+1555000000${id}`],
    last_message_date_ms: null,
    last_message_preview: `preview ${id}`,
    deleted_count: 0,
    has_live_messages: true,
    ...over,
  };
}

const STATS = {
  chat_count: 2,
  message_count: 5,
  attachment_count: 0,
  earliest_ms: null,
  latest_ms: null,
};

function browserHost(chats: ConversationSummary[] = [chat(1), chat(2)]): FakeHost {
  return new FakeHost()
    .on('backup_stats', () => STATS)
    .on('list_groups', () => [])
    .on('list_chats', () => chats)
    .on('list_contacts', () => ({}))
    .on('prewarm_search_index', () => null)
    .on('list_messages', () => [])
    .on('load_ai_summaries', () => [])
    .install();
}

let view: Rendered | null = null;
let host: FakeHost | null = null;
afterEach(() => {
  view?.unmount();
  view = null;
  host?.uninstall();
  localStorage.clear();
  resetSummaryStateForTests();
});

function commands(h: FakeHost): string[] {
  return h.calls.map((call) =>
    call.cmd === 'plugin:event|listen' ? `listen:${String(call.args.event)}` : call.cmd,
  );
}

const q = (selector: string) => view!.container.querySelector<HTMLElement>(selector);
const rows = () => [...view!.container.querySelectorAll<HTMLElement>('[role=option]')];
const text = () => view!.container.textContent ?? '';
const button = (label: string) => getButton(view!.container, label);

async function typeInto(input: HTMLInputElement, value: string) {
  await settle(() => {
    const descriptor = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value');
    descriptor?.set?.call(input, value);
    input.dispatchEvent(new Event('input', { bubbles: true }));
  });
}

describe('ArchiveBrowser', () => {
  it('sends its opening calls in order without waiting, the one prewarm among them', async () => {
    host = browserHost();
    view = render(<ArchiveBrowser backupId={UDID} />);
    // The index's building is listened for before the prewarm can start it.
    expect(commands(host)).toEqual([
      'listen:search-index',
      'backup_stats',
      'list_groups',
      'listen:menu',
      'list_chats',
      'prewarm_search_index',
      'list_contacts',
    ]);
    await settle();
    // The saved summaries of the backup are asked for once its list has loaded.
    expect(commands(host).slice(7)).toEqual(['load_ai_summaries']);
    expect(host.callsOf('load_ai_summaries')).toEqual([{ id: UDID }]);
    expect(host.callsOf('list_chats')).toEqual([{ udid: UDID }]);
    expect(rows().map((row) => row.title)).toEqual([
      'Open the conversation with Chat 1',
      'Open the conversation with Chat 2',
    ]);
    expect(text()).toContain('2 conversations · 5 messages');
    expect(text()).toContain('Select a conversation');
  });

  it('asks for the password, keeps it after a wrong one, and opens after the right one', async () => {
    host = browserHost();
    const listAfterUnlock = deferred();
    host.fail('list_chats', ENCRYPTED_LOCKED);
    view = render(<ArchiveBrowser backupId={UDID} />);
    await settle();
    expect(text()).toContain('Encrypted Backup');
    // Sent with the opening, before anyone knew the backup was locked; it has nothing to read.
    expect(host.callsOf('prewarm_search_index')).toHaveLength(1);

    host.fail('unlock_backup', 'Wrong backup password.');
    const field = q('input[type=password]') as HTMLInputElement;
    await typeInto(field, 'wrong');
    await settle(() => button('Unlock').click());
    expect(text()).toContain('Wrong backup password.');
    expect((q('input[type=password]') as HTMLInputElement).value).toBe('wrong');
    // Announced, and tied to the field it is about.
    expect(q('[role=alert]')?.textContent).toBe('Wrong backup password.');
    expect(q('input[type=password]')?.getAttribute('aria-invalid')).toBe('true');

    host.on('unlock_backup', () => null);
    host.on('list_chats', () => listAfterUnlock.promise);
    await typeInto(q('input[type=password]') as HTMLInputElement, 'right');
    await settle(() => button('Unlock').click());
    expect(host.callsOf('unlock_backup').at(-1)).toEqual({ udid: UDID, password: 'right' });
    // The form and the overlay stay until the list arrives.
    expect(text()).toContain('Encrypted Backup');
    expect(q('[role=alertdialog]')?.getAttribute('aria-label')).toBe('Opening your messages…');
    expect(host.callsOf('prewarm_search_index')).toHaveLength(1);

    await settle(() => listAfterUnlock.resolve([chat(7)]));
    expect(text()).not.toContain('Encrypted Backup');
    expect(q('[role=alertdialog]')).toBeNull();
    expect(rows()).toHaveLength(1);
    expect(host.callsOf('prewarm_search_index')).toHaveLength(2);
    // The focus left with the form: it is on the conversation to open next.
    expect(document.activeElement).toBe(rows()[0]);
  });

  it('drops the messages of a conversation selected before the last one', async () => {
    host = browserHost();
    const answers = new Map([1, 2].map((id) => [id, deferred()]));
    host.on('list_messages', ({ chatId }) => answers.get(Number(chatId))!.promise);
    view = render(<ArchiveBrowser backupId={UDID} />);
    await settle();
    await settle(() => rows()[0]!.click());
    await settle(() => rows()[1]!.click());
    expect(text()).toContain('Loading messages…');
    await settle(() => answers.get(2)!.resolve([msg({ text: 'from B' })]));
    await settle(() => answers.get(1)!.resolve([msg({ text: 'from A' })]));
    expect(text()).toContain('from B');
    expect(text()).not.toContain('from A');
    expect(rows()[1]!.getAttribute('aria-selected')).toBe('true');
    expect(q('[data-testid=conversation-header] h2')?.textContent).toBe('Chat 2');
  });

  it('a long conversation draws its newest messages, and exports only once the rest is in', async () => {
    host = browserHost();
    const records = Array.from({ length: NEWEST_FIRST + 500 }, (_, i) =>
      msg({ id: i + 1, text: `record ${i + 1}` }),
    );
    const rest = deferred();
    host.on('list_messages', ({ newest }) =>
      typeof newest === 'number' ? records.slice(-newest) : rest.promise.then(() => records),
    );
    view = render(<ArchiveBrowser backupId={UDID} />);
    await settle();
    await settle(() => rows()[0]!.click());
    await settle();
    expect(q(`[data-message-id="${records.length}"]`)).not.toBeNull();
    expect(q('[data-testid=conversation-header] h2')?.textContent).toBe('Chat 1');
    const exportButton = () => button('Export ▾');
    expect(exportButton().disabled).toBe(true);
    expect(button('Print').disabled).toBe(true);
    // The application menu's export does not act on a part of the conversation either.
    host.on('plugin:dialog|save', () => '/home/me/chat.csv');
    host.on('save_text_file', () => null);
    host.on('plugin:dialog|message', () => 'Ok');
    await settle(() => host!.emit('menu', 'export-csv'));
    expect(host.callsOf('plugin:dialog|save')).toEqual([]);
    await settle(() => rest.resolve(undefined));
    expect(exportButton().disabled).toBe(false);
    expect(text()).toContain(`${records.length} messages`);
    await settle(() => host!.emit('menu', 'export-csv'));
    const [saved] = host.callsOf('save_text_file');
    expect(String(saved?.contents)).toContain('"record 1"');
    expect(String(saved?.contents)).toContain(`"record ${records.length}"`);
  });

  it('listens to the menu only while mounted', async () => {
    host = browserHost();
    view = render(<ArchiveBrowser backupId={UDID} />);
    await settle();
    expect(host.listenerCount('menu')).toBe(1);
    await settle(() => rows()[0]!.click());
    // The items this view answers are taken without a sound when no area answers them yet.
    await settle(() => {
      for (const id of ['print', 'export-pdf', 'export-csv', 'export-txt', 'find'])
        host!.emit('menu', id);
    });
    expect(q('[data-testid=conversation-header] h2')?.textContent).toBe('Chat 1');
    view.unmount();
    view = null;
    await settle();
    expect(host.listenerCount('menu')).toBe(0);
  });

  it('the Deleted chip lists deleted conversations and clears a selection without any', async () => {
    host = browserHost([
      chat(1),
      chat(2, { deleted_count: 2 }),
      chat(3, { deleted_count: 1, has_live_messages: false }),
    ]);
    host.on('list_messages', ({ chatId }) =>
      Number(chatId) === 2
        ? [msg({ text: 'still here' }), msg({ text: 'gone', is_deleted: true })]
        : [],
    );
    view = render(<ArchiveBrowser backupId={UDID} />);
    await settle();
    expect(rows().map((row) => row.textContent)).toEqual([
      expect.stringContaining('Chat 1'),
      expect.stringContaining('Chat 2'),
    ]);
    await settle(() => rows()[0]!.click());
    await settle(() => button('Deleted').click());
    expect(rows().map((row) => row.title)).toEqual([
      'Open the conversation with Chat 2',
      'Open the conversation with Chat 3',
    ]);
    expect(text()).toContain('Select a conversation');
    await settle(() => rows()[0]!.click());
    expect(text()).toContain('gone');
    expect(text()).not.toContain('still here');
    expect(q('[data-testid=deleted-box]')).not.toBeNull();
    await settle(() => button('All').click());
    expect(text()).toContain('still here');
    expect(text()).not.toContain('gone');
  });

  it('moves the active row with the arrow keys, Home and End, without selecting', async () => {
    host = browserHost([chat(1), chat(2), chat(3)]);
    view = render(<ArchiveBrowser backupId={UDID} />);
    await settle();
    const listbox = q('[role=listbox]')!;
    const press = (key: string) => {
      const event = new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true });
      void act(() => listbox.dispatchEvent(event));
      return event.defaultPrevented;
    };
    const active = () => rows().findIndex((row) => row.tabIndex === 0);
    expect(active()).toBe(0);
    for (const [key, want] of [
      ['ArrowDown', 1],
      ['ArrowDown', 2],
      ['ArrowDown', 2],
      ['Home', 0],
      ['ArrowUp', 0],
      ['End', 2],
    ] as const) {
      expect(press(key)).toBe(true);
      expect(active()).toBe(want);
      expect(document.activeElement).toBe(rows()[want]);
    }
    expect(press('a')).toBe(false);
    expect(rows().every((row) => row.getAttribute('aria-selected') === 'false')).toBe(true);
  });

  it('draws only the rows near the view of a long list, each placed among all, and keeps the active one', async () => {
    host = browserHost(Array.from({ length: 2000 }, (_, i) => chat(i + 1)));
    view = render(<ArchiveBrowser backupId={UDID} />);
    await settle();
    const drawn = rows();
    expect(drawn.length).toBeGreaterThan(20);
    expect(drawn.length).toBeLessThan(200);
    expect(drawn.map((row) => row.getAttribute('aria-setsize'))).toEqual(drawn.map(() => '2000'));
    expect(drawn.map((row) => row.getAttribute('aria-posinset'))).toEqual(
      drawn.map((_, i) => String(i + 1)),
    );
    // End goes to the last conversation, far beyond the drawn rows: it is drawn and focused, the one
    // tab stop of the list, and clicking it selects it.
    const listbox = q('[role=listbox]')!;
    await settle(() =>
      listbox.dispatchEvent(new KeyboardEvent('keydown', { key: 'End', bubbles: true })),
    );
    const last = document.activeElement as HTMLElement;
    expect(last.getAttribute('aria-posinset')).toBe('2000');
    expect(rows().filter((row) => row.tabIndex === 0)).toEqual([last]);
    await settle(() => last.click());
    expect(last.getAttribute('aria-selected')).toBe('true');
    expect(host.callsOf('list_messages').map((call) => call.chatId)).toEqual([2000]);
  });

  it.each([
    ['100', 220],
    ['900', 640],
    ['0', 288],
    ['wide', 288],
  ])('a stored width of %s opens at %i', async (stored, width) => {
    localStorage.setItem('vlm.chatListWidth', stored);
    host = browserHost();
    view = render(<ArchiveBrowser backupId={UDID} />);
    await settle();
    expect(q('[data-testid=chat-column]')!.style.width).toBe(`${width}px`);
  });

  it('drags the column within its bounds and stores the width', async () => {
    host = browserHost();
    view = render(<ArchiveBrowser backupId={UDID} />);
    await settle();
    const grip = q('[role=separator]')!;
    void act(() =>
      grip.dispatchEvent(new MouseEvent('mousedown', { bubbles: true, clientX: 288 })),
    );
    expect(document.body.style.cursor).toBe('col-resize');
    void act(() => window.dispatchEvent(new MouseEvent('mousemove', { clientX: 5000 })));
    expect(q('[data-testid=chat-column]')!.style.width).toBe('640px');
    void act(() => window.dispatchEvent(new MouseEvent('mousemove', { clientX: 300 })));
    void act(() => window.dispatchEvent(new MouseEvent('mouseup')));
    expect(document.body.style.cursor).toBe('');
    expect(localStorage.getItem('vlm.chatListWidth')).toBe('300');
  });

  it('shows markup from a backup as text', async () => {
    const evil = '<img src=x onerror=alert(1)>';
    host = browserHost([chat(1, { display_name: null, participants: ['+15550000001'] })]);
    host.on('list_contacts', () => ({ '+15550000001': { id: 1, display_name: evil } }));
    host.on('list_messages', () => [msg({ text: evil, sender: '+15550000001' })]);
    view = render(<ArchiveBrowser backupId={UDID} />);
    await settle();
    await settle(() => rows()[0]!.click());
    expect(q('img')).toBeNull();
    expect(text()).toContain(evil);
  });
});

describe('ConversationPane', () => {
  it('draws the newest 300 and 300 more per press until the button goes', async () => {
    const messages = Array.from({ length: 1000 }, (_, i) => msg({ id: 10_000 + i, text: `n${i}` }));
    view = render(
      <ConversationPane
        backupId={UDID}
        conversation={null}
        messages={messages}
        contacts={{}}
        isGroup={false}
        scrollTarget={null}
        deletedOnly={false}
      />,
    );
    await settle();
    const drawn = () => view!.container.querySelectorAll('[data-message-id]').length;
    const seen = [drawn()];
    while (text().includes('Load earlier messages')) {
      await settle(() => button('Load earlier messages').click());
      seen.push(drawn());
    }
    expect(seen).toEqual([300, 600, 900, 1000]);
  }, 60_000);

  it('draws a target 700th from the end with 300 on either side, then more at each end', async () => {
    const messages = Array.from({ length: 1100 }, (_, i) => msg({ id: 20_000 + i }));
    const target = messages[1100 - 700]!;
    view = render(
      <ConversationPane
        backupId={UDID}
        conversation={null}
        messages={messages}
        contacts={{}}
        isGroup={false}
        scrollTarget={{ messageId: target.id, query: '' }}
        deletedOnly={false}
      />,
    );
    await settle();
    const drawn = () => view!.container.querySelectorAll('[data-message-id]').length;
    expect(drawn()).toBe(601);
    await settle(() => button('Load earlier messages').click());
    expect(drawn()).toBe(701);
    expect(text()).not.toContain('Load earlier messages');
    await settle(() => button('Load later messages').click());
    expect(drawn()).toBe(1001);
  }, 60_000);
});
