import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeHost } from '../../foundations/bridge/fakeHost';
import { getButton, render, settle, type Rendered, deferred } from '../../testing';
import { msg } from '../../conversation/testMessages';
import type { ChatMessage, ConversationSummary } from '../../records';
import { ArchiveBrowser } from '../ArchiveBrowser';
import { NEWEST_FIRST } from '../browserStore';
import type { SearchHit } from './model';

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

function hit(id: number, over: Partial<SearchHit> = {}): SearchHit {
  return {
    chat_id: 1,
    message_id: id,
    text: `hit ${id}`,
    date_ms: null,
    is_from_me: false,
    sender: null,
    ...over,
  };
}

const CHATS = [
  chat(1, { display_name: 'Harbour crew', last_message_preview: 'boats' }),
  chat(2, { display_name: 'Dentist', last_message_preview: 'Your appointment' }),
  chat(3, { display_name: null, participants: ['pat@example.com'], last_message_preview: 'ok' }),
];

function searchHost(messages: (chatId: number) => ChatMessage[] = () => []): FakeHost {
  return new FakeHost()
    .on('backup_stats', () => null)
    .on('list_groups', () => [])
    .on('list_chats', () => CHATS)
    .on('list_contacts', () => ({ 'pat@example.com': { id: 'c1', display_name: 'Pat Lee' } }))
    .on('prewarm_search_index', () => null)
    .on('list_messages', ({ chatId }) => messages(Number(chatId)))
    .on('search_messages', () => [])
    .install();
}

let view: Rendered | null = null;
let host: FakeHost | null = null;
beforeEach(() => {
  vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout'] });
});
afterEach(() => {
  view?.unmount();
  view = null;
  host?.uninstall();
  vi.useRealTimers();
});

const q = (selector: string) => view!.container.querySelector<HTMLElement>(selector);
const text = () => view!.container.textContent ?? '';
const box = () => q('input[aria-label="Search conversations and messages"]') as HTMLInputElement;
const rows = () =>
  [...view!.container.querySelectorAll<HTMLElement>('[role=option]')].map((row) => row.title);
const hitRows = () => [
  ...view!.container.querySelectorAll<HTMLElement>('[data-testid=search-hit]'),
];
const headers = () => [...view!.container.querySelectorAll('h3')].map((h) => h.textContent);
const requests = () => host!.callsOf('search_messages');

const button = (label: string) => getButton(view!.container, label, ['text', 'title']);

async function setValue(input: HTMLInputElement, value: string) {
  await settle(() => {
    const descriptor = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value');
    descriptor?.set?.call(input, value);
    input.dispatchEvent(new Event('input', { bubbles: true }));
  });
}

async function wait(ms: number) {
  await settle(() => vi.advanceTimersByTime(ms));
  await settle();
}

/**
 * Every text an element of one text node held, in order, those replaced within one update too:
 * each change record tells the text before it.
 */
function statusTexts(element: HTMLElement): () => string[] {
  const texts: string[] = [];
  const note = (records: MutationRecord[]) => {
    for (const record of records)
      texts.push(
        record.type === 'characterData'
          ? (record.oldValue ?? '')
          : [...record.removedNodes].map((node) => node.textContent).join(''),
      );
  };
  const observer = new MutationObserver(note);
  observer.observe(element, { subtree: true, childList: true, characterDataOldValue: true });
  return () => {
    note(observer.takeRecords());
    const all = [...texts, element.textContent ?? ''];
    return all.filter((text, index) => index === 0 || text !== all[index - 1]);
  };
}

async function open() {
  view = render(<ArchiveBrowser backupId={UDID} />);
  await settle();
}

describe('the message search', () => {
  it('sends one request 250 ms after the last keystroke, with no minimum length', async () => {
    host = searchHost();
    await open();
    await setValue(box(), 'h');
    await wait(249);
    expect(requests()).toEqual([]);
    expect(text()).toContain('Searching…');
    await wait(1);
    expect(requests()).toEqual([
      {
        udid: UDID,
        query: 'h',
        filters: { chat_id: null, from_ms: null, to_ms: null, content: '', include_deleted: false },
      },
    ]);

    // Typing within the window starts it over.
    await setValue(box(), 'ha');
    await wait(200);
    await setValue(box(), 'har');
    await wait(200);
    expect(requests()).toHaveLength(1);
    await wait(50);
    expect(requests().map((r) => r.query)).toEqual(['h', 'har']);
  });

  it('lists the conversations by title, contact, handle and preview, and the hits below', async () => {
    host = searchHost();
    host.on('search_messages', () => [hit(11, { text: 'Meet at the harbour at six' })]);
    await open();
    await setValue(box(), 'HARB');
    expect(rows()).toEqual(['Open the conversation with Harbour crew']);
    await wait(250);
    expect(headers()).toEqual(['Chats', 'Messages']);
    expect(hitRows()).toHaveLength(1);
    expect(hitRows()[0]!.querySelector('strong')?.textContent).toBe('harb');

    await setValue(box(), 'pat lee');
    expect(rows()).toEqual(['Open the conversation with Pat Lee']);
    await setValue(box(), 'example.com');
    expect(rows()).toEqual(['Open the conversation with Pat Lee']);
    await setValue(box(), 'APPOINT');
    expect(rows()).toEqual(['Open the conversation with Dentist']);
  });

  it('sends the trimmed text while the conversation filter keeps a trailing space', async () => {
    host = searchHost();
    await open();
    await setValue(box(), 'crew ');
    expect(rows()).toEqual([]);
    await setValue(box(), 'harbour ');
    expect(rows()).toEqual(['Open the conversation with Harbour crew']);
    await wait(250);
    expect(requests().map((r) => r.query)).toEqual(['harbour']);
  });

  it('"Photos" alone lists no conversations, only message snippets', async () => {
    host = searchHost();
    host.on('search_messages', () => [
      hit(1, { text: 'A picture from the lighthouse on Sunday morning' }),
      hit(2, { text: '' }),
      hit(3, { text: 'short', chat_id: 99 }),
      // a photo alone: its text is the placeholder that stood for it
      hit(4, { text: '\ufffc' }),
    ]);
    await open();
    await settle(() => button('Search filters').click());
    expect(button('Search filters').getAttribute('aria-pressed')).toBe('true');
    await settle(() => button('Photos').click());
    expect(rows()).toEqual([]);
    expect(button('Search filters').dataset.active).toBe('true');
    await wait(250);
    expect(requests().at(-1)).toEqual({
      udid: UDID,
      query: '',
      filters: {
        chat_id: null,
        from_ms: null,
        to_ms: null,
        content: 'photos',
        include_deleted: false,
      },
    });
    expect(headers()).toEqual(['Messages']);
    const snippets = hitRows().map((row) => row.querySelector('.truncate.text-xs'));
    expect(snippets.map((s) => s?.textContent)).toEqual([
      `${'A picture from the lighthouse on Sunday morning'.slice(0, 28)}…`,
      'Attachment',
      'short',
      'Attachment',
    ]);
    expect(snippets[1]?.querySelector('em')).not.toBeNull();
    expect(snippets[3]?.querySelector('em')).not.toBeNull();
    // A hit whose conversation is not listed still shows, under "Unknown".
    expect(hitRows()[2]!.textContent).toContain('Unknown');
    expect(text()).not.toContain('No matches.');

    // Hiding the panel keeps the filter in force.
    await settle(() => button('Search filters').click());
    expect(q('[data-testid=search-filters]')).toBeNull();
    expect(rows()).toEqual([]);
  });

  it('"This conversation only" searches again when another conversation is selected', async () => {
    host = searchHost();
    await open();
    await settle(() => button('Search filters').click());
    expect(text()).not.toContain('This conversation only');
    await setValue(box(), 'e');
    await settle(() => (q('[role=option]') as HTMLElement).click());
    const only = q('input[type=checkbox]') as HTMLInputElement;
    await settle(() => only.click());
    await wait(250);
    expect(requests().map((r) => (r.filters as { chat_id: number }).chat_id)).toEqual([1]);

    await settle(() => (q('[role=option][title$="Dentist"]') as HTMLElement).click());
    await wait(250);
    expect(requests().map((r) => (r.filters as { chat_id: number }).chat_id)).toEqual([1, 2]);
    // Kept while no conversation is selected, it still counts as a filter: nothing is listed.
    await setValue(box(), '');
    expect(rows()).toEqual([]);
  });

  it('"Clear filters" keeps the query and the search running on it alone', async () => {
    host = searchHost();
    await open();
    await settle(() => button('Search filters').click());
    await setValue(box(), 'boats');
    await settle(() => button('Links').click());
    await setValue(q('input[aria-label="From date"]') as HTMLInputElement, '2024-03-01');
    await wait(250);
    expect(requests()).toHaveLength(1);
    expect((q('input[aria-label="To date"]') as HTMLInputElement).min).toBe('2024-03-01');
    await settle(() => button('Clear filters').click());
    expect(box().value).toBe('boats');
    expect(q('[data-testid=search-filters]')).not.toBeNull();
    expect(text()).not.toContain('Clear filters');
    await wait(250);
    expect(requests().at(-1)).toEqual({
      udid: UDID,
      query: 'boats',
      filters: { chat_id: null, from_ms: null, to_ms: null, content: '', include_deleted: false },
    });
  });

  it('announces the count only once the answer to the query as typed has come', async () => {
    host = searchHost();
    const answers = [deferred<SearchHit[]>(), deferred<SearchHit[]>()];
    let asked = 0;
    host.on('search_messages', () => answers[asked++]!.promise);
    await open();
    const status = q('[data-testid=message-hits] > [role=status]')!;
    const heard = statusTexts(status);
    for (const letter of ['l', 'li', 'lig']) {
      await setValue(box(), letter);
      await wait(100);
    }
    await wait(250);
    expect(status.textContent).toBe('');
    await settle(() => answers[0]!.resolve([hit(1), hit(2), hit(3), hit(4)]));
    expect(status.textContent).toBe('4 messages found');
    // A new letter: the count goes quiet, and no stale or empty count is said before the answer.
    await setValue(box(), 'ligx');
    expect(status.textContent).toBe('');
    await wait(250);
    await settle(() => answers[1]!.resolve([]));
    expect(heard()).toEqual(['', '4 messages found', '', 'No messages found']);
  });

  it('applies only the answer to the latest request sent', async () => {
    host = searchHost();
    const answers = [deferred<SearchHit[]>(), deferred<SearchHit[]>()];
    let asked = 0;
    host.on('search_messages', () => answers[asked++]!.promise);
    await open();
    await setValue(box(), 'old');
    await wait(250);
    await setValue(box(), 'new');
    await wait(250);
    await settle(() => answers[1]!.resolve([hit(2, { text: 'the new one' })]));
    expect(text()).not.toContain('Searching…');
    await settle(() => answers[0]!.resolve([hit(1, { text: 'the old one' })]));
    expect(hitRows().map((row) => row.textContent)).toEqual([expect.stringContaining('new one')]);
  });

  it('keeps "Searching…" while a newer change waits, and clears the hits on failure', async () => {
    host = searchHost();
    const first = deferred<SearchHit[]>();
    host.on('search_messages', () => first.promise);
    await open();
    await setValue(box(), 'a');
    await wait(250);
    await setValue(box(), 'ab');
    await settle(() => first.resolve([hit(1)]));
    // The answer is the latest sent, so it shows; the change after it is still waiting.
    expect(hitRows()).toHaveLength(1);
    expect(headers()).toContain('Messages');
    host.fail('search_messages', 'database disk image is malformed');
    await wait(250);
    expect(hitRows()).toHaveLength(0);
    expect(text()).not.toContain('malformed');
    expect(text()).not.toContain('Searching…');
    // An empty query without filters is idle: nothing is sent.
    await setValue(box(), '  ');
    await wait(1000);
    expect(requests()).toHaveLength(2);
  });

  it('says the backup is being prepared while a search waits long, and not for a quick one', async () => {
    host = searchHost();
    const slow = deferred<SearchHit[]>();
    host.on('search_messages', () => slow.promise);
    await open();
    const note = 'Preparing this backup for search';
    await setValue(box(), 'harbour');
    await wait(250 + 1499);
    expect(text()).toContain('Searching…');
    expect(text()).not.toContain(note);
    await wait(1);
    expect(text()).toContain(note);
    await settle(() => slow.resolve([hit(1)]));
    expect(text()).not.toContain(note);
    // The next search answers at once: no note, even after the same wait.
    host.on('search_messages', () => [hit(2)]);
    await setValue(box(), 'harbours');
    await wait(250 + 2000);
    expect(hitRows()).toHaveLength(1);
    expect(text()).not.toContain(note);
  });

  it('says so at once while the back end reports the index of this backup being built', async () => {
    host = searchHost();
    const slow = deferred<SearchHit[]>();
    host.on('search_messages', () => slow.promise);
    await open();
    const note = 'Preparing this backup for search';
    // Another backup's build says nothing about this one.
    await settle(() => host!.emit('search-index', { udid: 'another', building: true }));
    await setValue(box(), 'harbour');
    await wait(300);
    expect(text()).toContain('Searching…');
    expect(text()).not.toContain(note);
    await settle(() => host!.emit('search-index', { udid: UDID, building: true }));
    expect(text()).toContain(note);
    await settle(() => host!.emit('search-index', { udid: UDID, building: false }));
    await settle(() => slow.resolve([hit(1)]));
    expect(text()).not.toContain(note);
    expect(hitRows()).toHaveLength(1);
  });

  it('opening a hit selects its conversation and keeps the query and hits', async () => {
    host = searchHost((chatId) =>
      chatId === 2 ? [msg({ id: 500, text: 'Your appointment is on Friday' })] : [],
    );
    host.on('search_messages', () => [
      hit(500, { chat_id: 2, text: 'Your appointment is on Friday' }),
    ]);
    await open();
    await setValue(box(), 'friday');
    await wait(250);
    await settle(() => hitRows()[0]!.click());
    await wait(3000);
    // The messages around the hit, which here are all of them.
    expect(host.callsOf('list_messages')).toEqual([
      { udid: UDID, chatId: 2, around: 500, count: NEWEST_FIRST },
    ]);
    expect(box().value).toBe('friday');
    expect(hitRows()).toHaveLength(1);
    const bubble = q('[data-testid=message-list] [data-message-id="500"]')!;
    expect(bubble.querySelector('strong')?.textContent).toBe('Friday');
  });

  it('turns "Deleted" off when the opened hit is a live message, and keeps it for a deleted one', async () => {
    const conversations = [
      chat(1, { display_name: 'Live only' }),
      chat(2, { display_name: 'Both', deleted_count: 1 }),
    ];
    host = searchHost((chatId) =>
      chatId === 1
        ? [msg({ id: 10, text: 'live words' })]
        : [
            msg({ id: 20, text: 'more live words' }),
            msg({ id: 21, text: 'gone words', is_deleted: true }),
          ],
    );
    host.on('list_chats', () => conversations);
    host.on('search_messages', () => [
      hit(10, { chat_id: 1, text: 'live words' }),
      hit(21, { chat_id: 2, text: 'gone words' }),
    ]);
    await open();
    await settle(() => button('🗑 Deleted').click());
    await setValue(box(), 'words');
    await wait(250);
    expect((requests().at(-1)!.filters as { include_deleted: boolean }).include_deleted).toBe(true);

    await settle(() => hitRows()[1]!.click());
    await wait(3000);
    expect(button('🗑 Deleted').getAttribute('aria-pressed')).toBe('true');
    expect(q('[data-testid=message-list] [data-message-id="21"]')).not.toBeNull();

    await settle(() => hitRows()[0]!.click());
    await wait(3000);
    expect(button('🗑 Deleted').getAttribute('aria-pressed')).toBe('false');
    expect(button('All').getAttribute('aria-pressed')).toBe('true');
    expect(q('[data-testid=message-list] [data-message-id="10"]')).not.toBeNull();
    expect(text()).not.toContain('Showing messages deleted on device');
  });

  it('"find" from the menu puts the cursor into the search box; solo mode has none', async () => {
    host = searchHost();
    await open();
    await settle(() => host!.emit('menu', 'find'));
    expect(document.activeElement).toBe(box());
    view!.unmount();
    view = render(<ArchiveBrowser backupId={UDID} soloChatId={1} />);
    await settle();
    expect(q('input[aria-label="Search conversations and messages"]')).toBeNull();
    await settle(() => host!.emit('menu', 'find'));
    expect(requests()).toEqual([]);
  });
});

/** How many conversations the listbox holds, drawn or not. */
const listedCount = () => Number(q('[role=option]')?.getAttribute('aria-setsize') ?? 0);

describe('a short query that matches many conversations', () => {
  const MANY = Array.from({ length: 40 }, (_, i) =>
    chat(i + 1, { display_name: `Chat ${i + 1}`, last_message_preview: 'hello' }),
  );

  it('draws the first five with "Show all", so the message hits follow at once', async () => {
    host = searchHost()
      .on('list_chats', () => MANY)
      .on('search_messages', () => [hit(7), hit(8)]);
    await open();
    await setValue(box(), 'h');
    await wait(250);
    expect(rows()).toHaveLength(5);
    expect(headers()).toEqual(['Chats', 'Messages']);
    expect(hitRows()).toHaveLength(2);
    // The hits come straight after the few rows and the button, not after forty rows.
    const order = [
      ...view!.container.querySelectorAll(
        '[role=option], [data-testid=show-all-chats], [data-testid=search-hit]',
      ),
    ];
    expect(order.map((el) => el.getAttribute('data-testid') ?? 'row')).toEqual([
      ...Array<string>(5).fill('row'),
      'show-all-chats',
      'search-hit',
      'search-hit',
    ]);

    await settle(() => button('Show all 40 conversations').click());
    // The list is windowed: it holds the forty, and draws those near the view.
    expect(listedCount()).toBe(40);
    expect(q('[data-testid=show-all-chats]')).toBeNull();

    // Another query shows the first few again; the empty query lists every conversation.
    await setValue(box(), 'he');
    expect(rows()).toHaveLength(5);
    await setValue(box(), '');
    expect(listedCount()).toBe(40);
    expect(q('[data-testid=show-all-chats]')).toBeNull();
  });

  it('offers no button when five or fewer conversations match', async () => {
    host = searchHost().on('list_chats', () => MANY.slice(0, 5));
    await open();
    await setValue(box(), 'h');
    expect(rows()).toHaveLength(5);
    expect(q('[data-testid=show-all-chats]')).toBeNull();
  });
});
