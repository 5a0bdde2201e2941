import { describe, expect, it } from 'vitest';
import {
  avatarColor,
  conversationTitle,
  formatPhone,
  initialsOf,
  isEastAsianName,
  isEmojiOnly,
  listDateText,
  messageLinkUrl,
  separatorDateParts,
  splitLinks,
} from './conversationText';
import type { ConversationSummary } from './conversationTypes';

describe('formatPhone', () => {
  it.each([
    ['(555) 123-4567', '+1 (555) 123-4567'],
    ['5551234567', '+1 (555) 123-4567'],
    ['15551234567', '+1 (555) 123-4567'],
    ['+1 555 123 4567', '+1 (555) 123-4567'],
    // Ten digits outside the North American plan's shape are another country's national number.
    ['1551234567', '1551234567'],
    ['0612345678', '0612345678'],
    ['050-123-4567', '050-123-4567'],
    // Twelve digits, short codes: as stored.
    ['441234567890', '441234567890'],
    ['12345', '12345'],
    // An e-mail handle is never a phone number, whatever digits it holds.
    ['ann5551234567@example.com', 'ann5551234567@example.com'],
    // Ten digits after another country code are that country's number.
    ['+4512345678', '+4512345678'],
    ['+47 1234567890', '+47 1234567890'],
    ['+6512345678', '+6512345678'],
  ])('%s → %s', (handle, shown) => {
    expect(formatPhone(handle)).toBe(shown);
  });
});

function chat(over: Partial<ConversationSummary>): ConversationSummary {
  return {
    id: 1,
    guid: 'g',
    display_name: null,
    is_group: false,
    participants: [],
    last_message_date_ms: null,
    last_message_preview: null,
    deleted_count: 0,
    has_live_messages: true,
    ...over,
  };
}

describe('conversationTitle', () => {
  const contacts = {
    '+15551234567': { id: 1, display_name: 'Ann' },
    'x@y.z': { id: 2, display_name: '' },
    'nobody@y.z': { id: 3, display_name: null },
  };
  it.each([
    [chat({ display_name: 'Family', participants: ['+15551234567'] }), 'Family'],
    [chat({ display_name: '' }), 'Unknown'],
    [chat({ participants: ['+15551234567'] }), 'Ann'],
    [chat({ participants: ['5559876543'] }), '+1 (555) 987-6543'],
    [chat({ participants: ['x@y.z'] }), ''],
    [chat({ participants: ['nobody@y.z'] }), 'nobody@y.z'],
    [chat({ participants: ['+15551234567', 'a@b.c', 'd@e.f', 'g@h.i'] }), 'Ann +3'],
  ])('%#', (conversation, title) => {
    expect(conversationTitle(conversation, contacts)).toBe(title);
  });
});

describe('isEmojiOnly', () => {
  it.each([
    // emoji, one to eight of them
    ['😀', true],
    ['😀😀😀', true],
    ['😀😀😀😀😀😀😀😀', true],
    ['😀😀😀😀😀😀😀😀😀', false],
    ['👍🏽', true],
    ['❤️', true],
    ['🏽', true],
    // a family, a flag, a keycap and a subdivision flag each count as one emoji
    ['👨‍👩‍👧‍👦', true],
    ['👨‍👩‍👧‍👦'.repeat(8), true],
    ['👨‍👩‍👧‍👦'.repeat(9), false],
    ['🇬🇧', true],
    ['🇮🇱🇪🇬🇹🇭🇮🇳', true],
    ['🏳️‍🌈', true],
    ['🧔🏻‍♂️', true],
    ['1️⃣', true],
    ['#️⃣*️⃣', true],
    ['🏴󠁧󠁢󠁳󠁣󠁴󠁿', true],
    // digits, "#" and "*" are text, also beside an emoji; so is a keycap mark without its selector
    ['2024', false],
    ['10', false],
    ['#1', false],
    ['*', false],
    ['###', false],
    ['1⃣', false],
    ['10😀', false],
    // a symbol drawn as text unless its emoji selector asks for the picture
    ['©', false],
    ['‼', false],
    ['©️', true],
    // one regional letter alone, a joiner or a selector alone, words and spaces
    ['🇬', false],
    ['\u200d', false],
    ['\ufe0f', false],
    ['', false],
    ['hi 😀', false],
    ['😀 😀', false],
  ])('%s → %s', (text, expected) => {
    expect(isEmojiOnly(text)).toBe(expected);
  });
});

describe('links', () => {
  it('splits text around each URL, trailing punctuation included', () => {
    expect(splitLinks('see https://a.example/x?y=1, and http://b.example.')).toEqual([
      { text: 'see ' },
      { url: 'https://a.example/x?y=1,' },
      { text: ' and ' },
      { url: 'http://b.example.' },
    ]);
    expect(splitLinks('https://a.example')).toEqual([{ url: 'https://a.example' }]);
    expect(splitLinks('no link')).toEqual([{ text: 'no link' }]);
  });

  it.each([
    ['\ufffc https://a.example/one https://a.example/two', 'https://a.example/one'],
    ['ftp://a.example', null],
    ['   ', null],
    [null, null],
    ['😀', null],
  ])('messageLinkUrl(%j) → %j', (text, url) => {
    expect(messageLinkUrl({ text })).toBe(url);
  });
});

describe('isEastAsianName', () => {
  it.each([
    ['山田太郎', true],
    ['たなかさくら', true],
    ['ヤマダジョー', true],
    ['김민수', true],
    ['John 山田', false],
    ['Ann Lee', false],
    ['محمد', false],
    ['ー', false],
    ['', false],
  ])('%j → %j', (name, eastAsian) => {
    expect(isEastAsianName(name)).toBe(eastAsian);
  });
});

describe('avatars', () => {
  it.each([
    ['Ann Lee', 'AL'],
    ['ann  marie   lee', 'AL'],
    ['Zoë', 'Z'],
    ['   ', '?'],
    ['𝒜bc', '𝒜'],
    // letters only: not brackets, digits, signs or emoji around the words
    ['(דוד) כהן', 'דכ'],
    ['דוד כהן (עבודה)', 'דע'],
    ['[Work] Ann', 'WA'],
    ['Ann 2', 'A'],
    ['😀 Party', 'P'],
    ['"Bob" - Stone', 'BS'],
    ['محمد علي', 'مع'],
    // The article ال is no initial; a word that is only ال (or ال alone) keeps its letter.
    ['محمد العتيبي', 'مع'],
    ['العتيبي', 'ع'],
    ['عبد ال', 'عا'],
    ['Allen Alvarez', 'AA'],
    // Han, Kana and Hangul names come family name first, without a space.
    ['山田太郎', '山'],
    ['たなかさくら', 'た'],
    ['김민수', '김'],
    ['+15551234567', '?'],
    ['(03) 555', '?'],
  ])('initialsOf(%j) → %j', (name, initials) => {
    expect(initialsOf(name)).toBe(initials);
  });

  it('colours by a 31-multiplier hash wrapped to 32 bits', () => {
    expect(avatarColor('')).toBe('hsl(0, 50%, 32%)');
    // 'A' = 65.
    expect(avatarColor('A')).toBe('hsl(65, 50%, 32%)');
    // Long names overflow: the hash must wrap rather than lose precision.
    const long = 'x'.repeat(50);
    let h = 0;
    for (const c of long) h = (Math.imul(h, 31) + c.charCodeAt(0)) | 0;
    expect(avatarColor(long)).toBe(`hsl(${Math.abs(h) % 360}, 50%, 32%)`);
    expect(avatarColor('Ann')).toBe(avatarColor('Ann'));
  });
});

describe('listDateText', () => {
  const now = new Date(2024, 4, 20, 15, 0);
  it('shows the time today, the month and day otherwise, nothing without a date', () => {
    expect(listDateText(null, now)).toBe('');
    expect(listDateText(new Date(2024, 4, 20, 9, 5).getTime(), now)).toBe(
      new Date(2024, 4, 20, 9, 5).toLocaleTimeString(undefined, {
        hour: 'numeric',
        minute: '2-digit',
      }),
    );
    expect(listDateText(new Date(2024, 4, 19, 23, 59).getTime(), now)).toBe(
      new Date(2024, 4, 19).toLocaleDateString(undefined, { month: 'short', day: 'numeric' }),
    );
  });
});

describe('separatorDateParts', () => {
  it('gives the weekday, month and day, and the time, of the local date', () => {
    for (const date of [new Date(2024, 0, 1, 0, 0), new Date(2024, 11, 31, 23, 59)]) {
      expect(separatorDateParts(date.getTime())).toEqual({
        day: date.toLocaleDateString(undefined, {
          weekday: 'short',
          month: 'short',
          day: 'numeric',
        }),
        time: date.toLocaleTimeString(undefined, { hour: 'numeric', minute: '2-digit' }),
      });
    }
  });
});
