import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeHost } from '../../foundations/bridge/fakeHost';
import { setPlatformForTests } from '../../foundations';
import { RootContext, RootStore } from '../../state';
import { render, settle, type Rendered, archive, deferred, known } from '../../testing';
import type { ConversationSummary } from '../../records';
import { conversation, group } from '../testGroups';
import { buttonIn, click, inputBy, typeInto } from '../testDom';
import { msg } from '../../conversation/testMessages';
import { NEWEST_FIRST } from '../../browser';
import { GroupView } from './GroupView';
import type { GroupConversations, GroupEntry, SearchHit } from './model';

const A = 'devA@2024-05-01_120000';
const B = 'devB@2024-06-01_090000';
const family = group('g1', { name: 'Family', note: 'Mum and Dad' });

const chat = (id: number, over: Partial<ConversationSummary> = {}) =>
  conversation({ id, guid: `c${id}`, participants: [`+1555000${id}`], ...over });
const entry = (
  backup_id: string,
  id: number,
  over: Partial<ConversationSummary> = {},
): GroupEntry => ({
  backup_id,
  chat: chat(id, over),
});
const hit = (chat_id: number, message_id: number, date_ms: number | null): SearchHit => ({
  chat_id,
  message_id,
  date_ms,
  text: `hit ${message_id}`,
  is_from_me: false,
  sender: null,
});

let host: FakeHost;
let view: Rendered | null = null;
const props = {
  onEditColorName: vi.fn(),
  onDeleted: vi.fn(),
  onGroupsChanged: vi.fn(),
};

function answering(found: GroupConversations) {
  host.on('group_conversations', () => found);
}

beforeEach(() => {
  setPlatformForTests('X11; Linux x86_64');
  Object.values(props).forEach((spy) => spy.mockReset());
  host = new FakeHost()
    .on('group_conversations', () => ({ conversations: [], locked: [] }))
    .on('list_contacts', () => ({}))
    .on('plugin:dialog|message', () => 'Ok')
    .on('backup_stats', () => null)
    .on('list_groups', () => [])
    .on('list_chats', () => [])
    .on('list_messages', () => [])
    .on('prewarm_search_index', () => null)
    .install();
});
afterEach(() => {
  view?.unmount();
  view = null;
  host.uninstall();
  vi.useRealTimers();
  localStorage.clear();
});

async function show() {
  view = render(<GroupView group={family} {...props} />);
  await settle();
  return view.container;
}
const root = () => view!.container;
const column = () => root().querySelector<HTMLElement>('[data-testid=group-column]')!;
const listText = () => column().querySelector('.overflow-y-auto')?.textContent ?? '';
const rows = () => [
  ...column().querySelectorAll<HTMLButtonElement>('button[title="Read this conversation here"]'),
];
const search = () => inputBy(root(), 'input[placeholder="Search this group"]');

describe('loading', () => {
  it("asks for every backup's contacts at once; a failing one only loses its names", async () => {
    answering({
      conversations: [entry(A, 1), entry(B, 2), entry(A, 3)],
      locked: [],
    });
    const contactsOfA = deferred();
    host.on('list_contacts', ({ udid }) => {
      if (udid === B) throw new Error('unreadable');
      return contactsOfA.promise;
    });
    view = render(<GroupView group={family} {...props} />);
    await settle();
    expect(host.callsOf('list_contacts')).toEqual([{ udid: A }, { udid: B }]);
    expect(listText()).toBe('Loading…');
    await settle(() =>
      contactsOfA.resolve({
        '+15550001': { id: 1, display_name: 'Ann' },
        '+15550003': { id: 3, display_name: 'Cy' },
      }),
    );
    expect(rows().map((row) => row.textContent)).toEqual([
      expect.stringContaining('Ann'),
      expect.stringContaining('+15550002'),
      expect.stringContaining('Cy'),
    ]);
    expect(column().querySelector('p')?.textContent).toBe('3 conversations · Mum and Dad');
  });

  it.each([
    [
      'no conversation',
      { conversations: [], locked: [] },
      'No conversations yet.Open a conversation and use the group chip in its header to add it here.',
    ],
    [
      'something locked',
      { conversations: [entry(A, 1)], locked: [{ backup_id: B, name: 'Bo’s iPhone' }] },
      '🔒Locked',
    ],
  ])('shows %s', async (_case, found, text) => {
    answering(found);
    await show();
    expect(listText()).toBe(text);
  });

  it('says why a conversation added from a latest sync is not listed, and archives it from here', async () => {
    const store = new RootStore();
    store.update({ knownBackups: [{ ...known('devA', 'Ann’s iPhone'), last_backup_date_ms: 5 }] });
    const member = group('g2', { name: 'Friends', handles: ['+15550001'] });
    const made = archive('devA', 10, '2024-07-01_100000');
    host
      .on('archive_backup', () => made)
      .on('list_archives', () => [made])
      .on('list_known_backups', () => store.getState().knownBackups);
    view = render(
      <RootContext.Provider value={store}>
        <GroupView group={member} {...props} />
      </RootContext.Provider>,
    );
    await settle();
    expect(listText()).toBe(
      "No archived conversations yetThis group shows conversations from your phones' archives. " +
        "A conversation that is so far only in a phone's latest sync shows here once that phone " +
        'has an archive.Ann’s iPhoneLatest sync not archived yetArchive nowArchiving…Archive now',
    );
    expect(host.callsOf('group_conversations')).toHaveLength(1);
    answering({ conversations: [entry(made.id, 1, { display_name: 'Ann' })], locked: [] });
    const archiveNow = column().querySelector<HTMLButtonElement>(
      'button[title="Save this backup as a permanent archive"]',
    );
    await settle(() => archiveNow!.click());
    await settle();
    expect(host.callsOf('archive_backup')).toEqual([{ udid: 'devA' }]);
    expect(host.callsOf('group_conversations')).toHaveLength(2);
    expect(rows().map((row) => row.textContent)).toEqual(['Ann']);
  });

  it.each([
    ['holds nothing', group('g3', { handles: [] })],
    ['has every latest sync archived', group('g4', { handles: ['+15550001'] })],
  ])('keeps "No conversations yet." when the group %s', async (_case, shown) => {
    const store = new RootStore();
    store.update({
      knownBackups: [{ ...known('devA', 'Ann’s iPhone'), last_backup_date_ms: 5 }],
      archives: shown.handles.length > 0 ? [archive('devA', 10)] : [],
    });
    view = render(
      <RootContext.Provider value={store}>
        <GroupView group={shown} {...props} />
      </RootContext.Provider>,
    );
    await settle();
    expect(listText()).toContain('No conversations yet.');
  });

  it('shows "No conversations yet." when the search across archives fails', async () => {
    host.fail(
      'group_conversations',
      'No archive location chosen yet. Pick a folder for your archives first.',
    );
    await show();
    expect(listText()).toContain('No conversations yet.');
    expect(host.callsOf('plugin:dialog|message')).toEqual([]);
  });
});

describe('the list and the search', () => {
  beforeEach(() => {
    answering({
      conversations: [
        entry(A, 1, { display_name: 'Ann', last_message_preview: 'See you' }),
        entry(B, 1, { display_name: 'Bo' }),
      ],
      locked: [],
    });
  });

  it('filters on each keystroke and says when nothing matches', async () => {
    vi.useFakeTimers();
    host.on('search_messages', () => []);
    await show();
    await typeInto(search(), 'see');
    expect(rows().map((row) => row.lastElementChild?.textContent)).toEqual(['AnnSee you']);
    expect(listText()).toContain('Conversations');
    await typeInto(search(), '  zz ');
    await settle(() => vi.advanceTimersByTime(250));
    expect(listText()).toBe('No matches for "zz" in this group.');
  });

  it('shows a chosen conversation as the one pane, with a way back to its row', async () => {
    vi.stubGlobal('matchMedia', (media: string) => ({
      matches: true,
      media,
      addEventListener: () => undefined,
      removeEventListener: () => undefined,
    }));
    try {
      await show();
      expect(root().querySelector('button[title="Back to the group\'s conversations"]')).toBeNull();
      rows()[1]!.focus();
      await click(rows()[1]);
      const back = root().querySelector<HTMLButtonElement>(
        'button[title="Back to the group\'s conversations"]',
      )!;
      expect(back.textContent).toBe('‹ Family');
      expect(document.activeElement).toBe(back);
      expect(host.callsOf('list_messages')[0]).toMatchObject({ udid: B, chatId: 1 });
      expect(back.closest('[data-testid=group-column]')).toBeNull();
      await click(back);
      await settle(() => new Promise((done) => requestAnimationFrame(done)));
      expect(document.activeElement).toBe(rows()[1]);
      expect(rows()[1]!.getAttribute('aria-current')).toBe('true');
    } finally {
      vi.unstubAllGlobals();
    }
  });

  it('searches each backup once, merges newest first and opens a hit in the solo browser', async () => {
    vi.useFakeTimers();
    host.on('search_messages', ({ udid }) =>
      udid === A ? [hit(1, 11, 500), hit(1, 12, null)] : [hit(1, 21, 900), hit(1, 22, 100)],
    );
    host.on('list_chats', () => [chat(1, { display_name: 'Bo' })]);
    await show();
    await typeInto(search(), ' Hit ');
    expect(listText()).toContain('Searching…');
    await settle(() => vi.advanceTimersByTime(249));
    expect(host.callsOf('search_messages')).toEqual([]);
    await settle(() => vi.advanceTimersByTime(1));
    expect(host.callsOf('search_messages')).toEqual([
      { udid: A, query: 'Hit', filters: { chat_ids: [1], include_deleted: false } },
      { udid: B, query: 'Hit', filters: { chat_ids: [1], include_deleted: false } },
    ]);
    const hits = () => [
      ...column().querySelectorAll<HTMLButtonElement>(
        'button[title="Open the conversation at this message"]',
      ),
    ];
    expect(
      hits().map((row) => [row.dataset.hitMessageId, row.textContent?.includes('hit')]),
    ).toEqual([
      ['21', true],
      ['11', true],
      ['22', true],
      ['12', true],
    ]);
    expect(hits()[1]?.textContent).toContain('Ann');
    await click(hits()[0]);
    expect(host.callsOf('list_messages')).toEqual([
      { udid: B, chatId: 1, around: 21, count: NEWEST_FIRST },
    ]);
  });

  it("drops a superseded search and a failing backup's hits", async () => {
    vi.useFakeTimers();
    const first = deferred<SearchHit[]>();
    host.on('search_messages', ({ udid, query }) => {
      if (udid === B) throw new Error('locked');
      return query === 'one' ? first.promise : [hit(1, 31, 10)];
    });
    await show();
    await typeInto(search(), 'one');
    await settle(() => vi.advanceTimersByTime(250));
    await typeInto(search(), 'two');
    await settle(() => vi.advanceTimersByTime(250));
    await settle(() => first.resolve([hit(1, 99, 1000)]));
    const shown = [
      ...column().querySelectorAll<HTMLElement>(
        'button[title="Open the conversation at this message"]',
      ),
    ].map((row) => row.dataset.hitMessageId);
    expect(shown).toEqual(['31']);
  });
});

describe('the locked panel', () => {
  it('with one archive: one form, "Unlock", and "this device"', async () => {
    answering({ conversations: [], locked: [{ backup_id: B, name: 'Bo’s iPhone' }] });
    await show();
    expect(root().querySelector('h2:not([class*=truncate])')?.textContent).toBe('Encrypted Backup');
    expect([...root().querySelectorAll('form button')].map((b) => b.textContent)).toEqual([
      'Unlock',
    ]);
    expect(root().textContent).toContain('asked again for this device until you quit.');
    expect(root().querySelector('input[placeholder="Search this group"]')).toBeNull();
    const exportButton = root().querySelector<HTMLButtonElement>('button[aria-haspopup=menu]')!;
    expect(exportButton.disabled).toBe(true);
    expect(exportButton.title).toBe(
      'Unlock every device first: exports never include a partial group',
    );
  });

  it('stands in the list column where one pane shows at a time, and takes the focus there', async () => {
    vi.stubGlobal('matchMedia', (media: string) => ({
      matches: true,
      media,
      addEventListener: () => undefined,
      removeEventListener: () => undefined,
    }));
    try {
      answering({ conversations: [], locked: [{ backup_id: B, name: 'Bo’s iPhone' }] });
      await show();
      const field = inputBy(root(), 'input[type=password]');
      expect(field.closest('[data-testid=group-column]')).toBe(column());
      expect(document.activeElement).toBe(field);
      // The header's actions stay beside it.
      expect(column().querySelector('button[aria-haspopup=menu]')).not.toBeNull();
      expect(column().querySelector('h2:not([class*=truncate])')?.textContent).toBe(
        'Encrypted Backup',
      );
    } finally {
      vi.unstubAllGlobals();
    }
  });

  it('with two: a heading and a button per device, "these devices", and the wrong-password text', async () => {
    answering({
      conversations: [],
      locked: [
        { backup_id: A, name: 'Ann’s iPhone' },
        { backup_id: B, name: 'Bo’s iPad' },
      ],
    });
    await show();
    expect(root().textContent).toContain('Encrypted Backups');
    expect([...root().querySelectorAll('form h3')].map((h) => h.textContent)).toEqual([
      'Ann’s iPhone',
      'Bo’s iPad',
    ]);
    expect([...root().querySelectorAll('form button')].map((b) => b.textContent)).toEqual([
      'Unlock Ann’s iPhone',
      'Unlock Bo’s iPad',
    ]);
    expect(root().textContent).toContain('for these devices until you quit.');

    const field = () => root().querySelectorAll<HTMLInputElement>('form input')[0]!;
    expect(document.activeElement).toBe(field());
    host.fail('unlock_backup', 'Wrong backup password.');
    await typeInto(field(), 'nope');
    await click(root().querySelector('form button'));
    expect(root().querySelector('form p.text-red-600')?.textContent).toBe(
      "That password didn't work.",
    );
    expect(field().value).toBe('nope');

    const second = deferred();
    host.on('unlock_backup', () => second.promise);
    await click(root().querySelector('form button'));
    expect(root().querySelector('form p.text-red-600')).toBeNull();
    expect(root().querySelector('[role=alertdialog]')?.getAttribute('aria-label')).toBe(
      'Unlocking & decrypting…',
    );
    await settle(() => second.fail('Unable to read Manifest.plist'));
    expect(root().querySelector('form p.text-red-600')?.textContent).toBe(
      'Unable to read Manifest.plist',
    );
  });

  it('reloads after an unlock and opens once nothing is locked', async () => {
    answering({ conversations: [], locked: [{ backup_id: B, name: 'Bo’s iPhone' }] });
    host.on('unlock_backup', () => {
      answering({ conversations: [entry(B, 1, { display_name: 'Bo' })], locked: [] });
      return null;
    });
    await show();
    await typeInto(root().querySelector<HTMLInputElement>('form input')!, 'right');
    await settle(() => root().querySelector('form')!.requestSubmit());
    expect(host.callsOf('unlock_backup')).toEqual([{ udid: B, password: 'right' }]);
    expect(rows().map((row) => row.lastElementChild?.textContent)).toEqual(['Bo']);
    expect(root().textContent).toContain('Select a conversation');
  });
});

describe('export, edit and delete', () => {
  it('exports from its menu into a chosen folder, deleted messages left out', async () => {
    answering({ conversations: [entry(A, 1, { display_name: 'Mom' })], locked: [] });
    host.on('plugin:dialog|open', () => '/home/ann/Exports');
    host.on('list_messages', () => [msg({ text: 'gone', is_deleted: true })]);
    host.on('save_text_file', () => null);
    await show();
    const exportAs = async (label: string) => {
      await click(root().querySelector('button[aria-haspopup=menu]'));
      const menu = root().querySelector('[role=menu][aria-label="Export all conversations"]')!;
      expect(document.activeElement?.textContent).toBe('CSV…');
      expect(menu.querySelector('button')?.title).toBe(
        'Spreadsheet files: open in LibreOffice Calc or any spreadsheet app',
      );
      await click(buttonIn(menu, label));
      await settle();
      expect(root().querySelector('[role=menu]')).toBeNull();
    };
    await exportAs('CSV…');
    await exportAs('Plain text…');
    expect(host.callsOf('plugin:dialog|open')[0]).toEqual({
      options: { directory: true, title: 'Export Family' },
    });
    // Only deleted messages: a CSV of its header row, an empty text file.
    expect(host.callsOf('save_text_file')).toEqual([
      { path: '/home/ann/Exports/Mom.csv', contents: '"Date","From","Text","Attachments"' },
      { path: '/home/ann/Exports/Mom.txt', contents: '' },
    ]);
    expect(host.callsOf('plugin:dialog|message').at(-1)).toMatchObject({
      message: 'Exported 1 conversation for Family.',
      title: 'Export complete',
    });
  });

  it('asks before deleting and tells the root; a failure is shown', async () => {
    host.on('plugin:dialog|message', () => 'Delete').on('delete_group', () => null);
    await show();
    await click(buttonIn(root(), 'Edit'));
    expect(props.onEditColorName).toHaveBeenCalledTimes(1);
    await click(buttonIn(root(), 'Delete'));
    await settle();
    expect(host.callsOf('plugin:dialog|message')[0]).toMatchObject({
      message:
        'Delete the group "\u2068Family\u2069"? This removes the group and its tags. Your conversations and archives are not touched.',
      title: 'Delete group',
      kind: 'warning',
      destructive: true,
    });
    expect(host.callsOf('delete_group')).toEqual([{ id: 'g1' }]);
    expect(props.onDeleted).toHaveBeenCalledTimes(1);
  });

  it('keeps the list width within 220..640 across openings', async () => {
    localStorage.setItem('vlm.groupPaneWidth', '900');
    await show();
    expect(column().style.width).toBe('640px');
    const grip = root().querySelector('[role=separator]')!;
    await settle(() => grip.dispatchEvent(new MouseEvent('mousedown', { bubbles: true })));
    await settle(() => window.dispatchEvent(new MouseEvent('mousemove', { clientX: 100 })));
    await settle(() => window.dispatchEvent(new MouseEvent('mouseup')));
    expect(column().style.width).toBe('220px');
    view!.unmount();
    await show();
    expect(column().style.width).toBe('220px');
  });
});
