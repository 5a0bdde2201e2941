import { describe, expect, it } from 'vitest';
import type { ConversationSummary } from '../../records';
import {
  conversationSearchTextsOf,
  listedConversationsOf,
  localDayEndMs,
  localDayStartMs,
  matchesConversation,
  searchFiltersOf,
  searchHitTitle,
  hitSnippet,
  searchSnippet,
  type SearchHit,
} from './model';

describe('searchSnippet', () => {
  const long = 'a'.repeat(100) + 'Needle' + 'b'.repeat(194);
  it.each([
    ['a match 100 units into 300', long, 'needle', `…${'a'.repeat(12)}Needle${'b'.repeat(28)}…`],
    ['a match at 0', `Needle${'c'.repeat(40)}`, 'needle', `Needle${'c'.repeat(28)}…`],
    ['a match near the end', 'short head, Needle', 'NEEDLE', 'short head, Needle'],
    // The lead begins at a word rather than inside one, and stays short enough to show the match.
    [
      'a cut inside a word moves to the next word',
      'alright, saying the night beach going tomorrow then',
      'the night',
      '…saying the night beach going tomorrow then',
    ],
    [
      'a single word before the match is cut inside',
      `${'x'.repeat(30)}hit`,
      'hit',
      `…${'x'.repeat(12)}hit`,
    ],
    // The only word start in the lead is the match itself: the cut stays inside the long word.
    [
      'a match after a 600-character word keeps its context',
      `${'w'.repeat(600)} after`,
      'after',
      `…${'w'.repeat(11)} after`,
    ],
    [
      'spaces right before the match are no word to begin at',
      `${'w'.repeat(600)}   after`,
      'after',
      `…${'w'.repeat(9)}   after`,
    ],
    ['a one-letter word before the match is one', `${'w'.repeat(40)} x after`, 'after', '…x after'],
    [
      'no match: the whole text',
      'nothing to see here at all, really nothing',
      'zz',
      'nothing to see here at all, really nothing',
    ],
    ['an empty query: the first 28 units', 'x'.repeat(40), '', `${'x'.repeat(28)}…`],
    ['an empty query on a short text', 'short', '', 'short'],
    // 😀 is two UTF-16 units: 6 of them fill the 12 units before the match.
    ['emoji before the match', `${'😀'.repeat(20)}hit`, 'hit', `…${'😀'.repeat(6)}hit`],
    // A cut that would split one is moved past it, before and after.
    ['an odd cut before the match', `a${'😀'.repeat(20)}hit`, 'hit', `…${'😀'.repeat(6)}hit`],
    ['an odd cut after the match', `hit${'x'.repeat(27)}😀😀`, 'hit', `hit${'x'.repeat(27)}😀…`],
  ])('%s', (_, text, query, expected) => {
    expect(searchSnippet(text, query)).toBe(expected);
  });
});

describe('hitSnippet', () => {
  it.each([
    ['a photo alone', '\ufffc', 'Attachment'],
    ['two photos and spaces', ' \ufffc \ufffc ', 'Attachment'],
    ['an empty text', '', 'Attachment'],
    ['a photo with a caption', '\ufffcLook at this', 'Look at this'],
  ])('%s', (_, text, expected) => {
    expect(hitSnippet(text, '') ?? 'Attachment').toBe(expected);
  });
});

function chat(over: Partial<ConversationSummary> = {}): ConversationSummary {
  return {
    id: 1,
    guid: 'g',
    display_name: null,
    is_group: false,
    participants: ['+15551234567', 'pat@example.com'],
    last_message_date_ms: null,
    last_message_preview: 'See you at the Harbour',
    deleted_count: 0,
    has_live_messages: true,
    ...over,
  };
}

describe('matchesConversation', () => {
  const contacts = { 'pat@example.com': { id: 1, display_name: 'Patricia Moss' } };
  it.each([
    ['the title', chat({ display_name: 'Book Club' }), 'book c', true],
    ['the title in capitals', chat({ display_name: 'Book Club' }), 'BOOK', true],
    ['a contact name', chat(), 'patricia', true],
    ['a contact name in capitals', chat(), 'MOSS', true],
    ['the raw handle', chat(), '5551234567', true],
    ['the formatted handle', chat(), '(555) 123', true],
    ['an e-mail handle in capitals', chat(), 'PAT@EXAMPLE', true],
    ['the preview', chat(), 'harbour', true],
    ['the preview in capitals', chat(), 'SEE YOU', true],
    ['nothing', chat(), 'lighthouse', false],
    ['a trailing space the text lacks', chat({ display_name: 'Book Club' }), 'club ', false],
    ['a missing preview', chat({ last_message_preview: null }), 'harbour', false],
  ])('%s', (_, conversation, query, expected) => {
    expect(matchesConversation(conversation, query, contacts)).toBe(expected);
  });
});

describe('listedConversationsOf', () => {
  const contacts = { 'pat@example.com': { id: 1, display_name: 'Patricia Moss' } };
  const filtered = [
    chat({
      id: 1,
      display_name: 'Book Club',
      participants: ['+15552223333'],
      last_message_preview: 'Chapter five',
    }),
    chat({ id: 2, participants: ['+15550001111'], last_message_preview: 'club night' }),
    chat({ id: 3 }),
  ];
  const texts = conversationSearchTextsOf(filtered, contacts);
  const ids = (query: string, filtersActive = false) =>
    listedConversationsOf(filtered, texts, query, filtersActive).map((c) => c.id);

  it.each([
    ['keeps the list order', 'CLUB', [1, 2]],
    ['finds by a name from the contacts', 'moss', [3]],
    ['never matches across two texts', 'club chapter', []],
    ['keeps a trailing space', 'club ', [2]],
  ])('%s', (_, query, expected) => {
    expect(ids(query)).toEqual(expected);
  });

  it('lists every filtered conversation without a query, none with only filters set', () => {
    expect(listedConversationsOf(filtered, texts, '  ', false)).toBe(filtered);
    expect(ids('', true)).toEqual([]);
  });
});

describe('the date bounds', () => {
  it('cover the local day from midnight to 23:59:59.999', () => {
    // Europe/Berlin, fixed for the test run: 2024-03-01 is UTC+1.
    expect(localDayStartMs('2024-03-01')).toBe(Date.parse('2024-02-29T23:00:00.000Z'));
    expect(localDayEndMs('2024-03-01')).toBe(Date.parse('2024-03-01T22:59:59.999Z'));
    const filters = searchFiltersOf(
      {
        contentFilter: '',
        thisConversationOnly: false,
        fromDate: '2024-03-01',
        toDate: '2024-03-01',
      },
      7,
      false,
    );
    expect(filters).toEqual({
      chat_id: null,
      from_ms: Date.parse('2024-02-29T23:00:00.000Z'),
      to_ms: Date.parse('2024-03-01T22:59:59.999Z'),
      content: '',
      include_deleted: false,
    });
  });

  it('follow a clock change: the spring day is 23 hours long', () => {
    const start = localDayStartMs('2024-03-31')!;
    const end = localDayEndMs('2024-03-31')!;
    expect(end - start).toBe(23 * 3_600_000 - 1);
    expect(localDayEndMs('2024-10-27')! - localDayStartMs('2024-10-27')!).toBe(25 * 3_600_000 - 1);
  });

  it.each(['', '2024-3-1', '2024-02-31', 'tomorrow'])('leave "%s" open', (day) => {
    expect(localDayStartMs(day)).toBeNull();
    expect(localDayEndMs(day)).toBeNull();
  });

  it('send the selection only with "This conversation only", and the chip as include_deleted', () => {
    const inputs = {
      contentFilter: 'photos',
      thisConversationOnly: true,
      fromDate: '',
      toDate: '',
    } as const;
    expect(searchFiltersOf(inputs, 7, true)).toEqual({
      chat_id: 7,
      from_ms: null,
      to_ms: null,
      content: 'photos',
      include_deleted: true,
    });
    expect(searchFiltersOf(inputs, null, false).chat_id).toBeNull();
    expect(
      searchFiltersOf({ ...inputs, thisConversationOnly: false }, 7, false).chat_id,
    ).toBeNull();
    expect(Object.keys(searchFiltersOf(inputs, 7, false))).not.toContain('chat_ids');
  });
});

describe('searchHitTitle', () => {
  const contacts = { '+15550001111': { id: 2, display_name: 'Dana' } };
  const hit = (over: Partial<SearchHit>): SearchHit => ({
    chat_id: 1,
    message_id: 1,
    text: 't',
    date_ms: null,
    is_from_me: false,
    sender: '+15550001111',
    ...over,
  });
  const group = chat({ is_group: true, display_name: 'Climbers' });
  it.each([
    ['a group, from a contact', hit({}), group, 'Dana in Climbers'],
    ['a group, from me', hit({ is_from_me: true }), group, 'You in Climbers'],
    [
      'a group, a bare handle',
      hit({ sender: '+15559876543' }),
      group,
      '+1 (555) 987-6543 in Climbers',
    ],
    ['a group, no sender', hit({ sender: null }), group, 'Unknown in Climbers'],
    ['one to one', hit({}), chat({ display_name: 'Alex' }), 'Alex'],
    ['a missing conversation', hit({}), undefined, 'Unknown'],
  ])('%s', (_, h, conversation, expected) => {
    expect(searchHitTitle(h, conversation, contacts)).toBe(expected);
  });
});
