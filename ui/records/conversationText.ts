// How handles, conversations and dates read on the page.
import { clockFields, dateFormat, numberText } from '../foundations';
import type { ChatMessage, Contacts, ConversationSummary } from './conversationTypes';

/**
 * A North American number as +1 (AAA) BBB-CCCC; anything else as stored. An e-mail handle is never
 * a phone number, and a number written with "+" is North American only when it starts "+1": ten
 * digits after another country code are a different, real number. Ten digits are North American
 * only when their area code can be one (it begins with 2 to 9): a French 06…, an Israeli 05… or a
 * Thai 08… number is its own country's, written as the phone stored it.
 */
export function formatPhone(handle: string): string {
  if (handle.includes('@')) return handle;
  let digits = handle.replace(/[^0-9]/g, '');
  const international = handle.trimStart().startsWith('+');
  if (international) {
    if (!/^1\d{10}$/.test(digits)) return handle;
    digits = digits.slice(1);
  } else if (digits.length === 11 && digits.startsWith('1')) {
    digits = digits.slice(1);
  }
  if (!/^[2-9]\d{9}$/.test(digits)) return handle;
  return `+1 (${digits.slice(0, 3)}) ${digits.slice(3, 6)}-${digits.slice(6)}`;
}

export function handleDisplayName(handle: string, contacts: Contacts): string {
  const name = contacts[handle]?.display_name;
  return name ?? formatPhone(handle);
}

/**
 * The title in parts: the conversation's own name, or its first member's name, alone or in the
 * phrase "<name> +<others>". Shown, the phrase reads in the page's direction with the name set
 * apart: an Arabic name would otherwise carry the "+2" to its far side ("2+ محمد").
 */
export function conversationTitleParts(
  conversation: ConversationSummary,
  contacts: Contacts,
): SentencePart[] {
  if (conversation.display_name) return [{ name: conversation.display_name }];
  const names = conversation.participants.map((handle) => handleDisplayName(handle, contacts));
  if (names.length === 0) return ['Unknown'];
  const [first = ''] = names;
  if (names.length === 1) return [{ name: first }];
  return [{ name: first }, ` +${numberText(names.length - 1)}`];
}

export function conversationTitle(conversation: ConversationSummary, contacts: Contacts): string {
  return sentenceText(conversationTitleParts(conversation, contacts));
}

const LETTERS = /\p{L}/gu;
const SHARED_SCRIPT = /[\p{Script=Common}\p{Script=Inherited}]/u;
const EAST_ASIAN = /[\p{Script=Han}\p{Script=Hiragana}\p{Script=Katakana}\p{Script=Hangul}]/u;

/**
 * True when the text holds a letter and every letter of it is Han, Hiragana, Katakana or Hangul
 * (the long-vowel mark and other shared letters decide nothing): a name written family name first,
 * without a space, as the back end writes such names.
 */
export function isEastAsianName(text: string): boolean {
  let any = false;
  for (const [letter] of text.matchAll(LETTERS)) {
    if (SHARED_SCRIPT.test(letter)) continue;
    if (!EAST_ASIAN.test(letter)) return false;
    any = true;
  }
  return any;
}

const FIRST_LETTER = /\p{L}/u;
// The Arabic article written onto a name (العتيبي): its alef is no initial of the name.
const ARABIC_ARTICLE = /^\u0627\u0644(?=\p{L})/u;

function wordInitial(word: string): string | undefined {
  const at = FIRST_LETTER.exec(word);
  if (at === null) return undefined;
  const rest = word.slice(at.index);
  return ARABIC_ARTICLE.test(rest) ? rest.charAt(2) : at[0];
}

/**
 * The first letter of the first and the last word that hold one: brackets, digits and emoji around
 * a name ("(דוד) כהן", "Ann 2") are not initials, nor the Arabic article ال ("محمد العتيبي" → "مع").
 * A word is whatever runs of white space part; a name in Han, Kana or Hangul is one word, family
 * name first ("山田太郎" → "山"), as the back end writes it.
 */
export function initialsOf(name: string): string {
  const letters = name
    .split(/\s+/)
    .map(wordInitial)
    .filter((letter) => letter !== undefined);
  const first = letters[0];
  const last = letters[letters.length - 1];
  if (first === undefined || last === undefined) return '?';
  if (letters.length === 1) return first.toUpperCase();
  return (first + last).toUpperCase();
}

export function avatarColor(name: string): string {
  let h = 0;
  for (let i = 0; i < name.length; i += 1) h = (Math.imul(h, 31) + name.charCodeAt(i)) | 0;
  // |h| of -2^31 does not fit a signed 32-bit integer; a double holds it.
  // White initials keep 4.5:1 on every hue at this lightness.
  return `hsl(${Math.abs(h) % 360}, 50%, 32%)`;
}

export function listDateText(ms: number | null, now: Date = new Date()): string {
  if (ms === null) return '';
  const date = new Date(ms);
  const sameDay =
    date.getFullYear() === now.getFullYear() &&
    date.getMonth() === now.getMonth() &&
    date.getDate() === now.getDate();
  if (sameDay) return dateFormat(clockFields()).format(date);
  return dateFormat({ month: 'short', day: 'numeric' }).format(date);
}

export function monthYearText(ms: number): string {
  return dateFormat({ month: 'short', year: 'numeric' }).format(ms);
}

export function groupedNumber(n: number): string {
  return numberText(n);
}

/** "1 message", "2 messages": the count with digit grouping and the word, singular for one. */
export function countText(n: number, word: string): string {
  return `${groupedNumber(n)} ${word}${n === 1 ? '' : 's'}`;
}

export function separatorDateParts(ms: number): { day: string; time: string } {
  const date = new Date(ms);
  return {
    day: dateFormat({ weekday: 'short', month: 'short', day: 'numeric' }).format(date),
    time: dateFormat(clockFields()).format(date),
  };
}

export function fullDateText(ms: number): string {
  return dateFormat({ month: 'short', day: 'numeric', year: 'numeric' }).format(ms);
}

// One emoji as a reader sees one: a pictograph with its variation selector, skin tone, joined
// parts (a family) and tags (a subdivision flag). Digits, "#" and "*" are emoji components, not
// emoji: only a keycap sequence makes one of them an emoji.
const PICTOGRAPH_SEQUENCE =
  /^\p{Extended_Pictographic}[\ufe0f\p{Emoji_Modifier}]{0,2}(?:\u200d\p{Extended_Pictographic}[\ufe0f\p{Emoji_Modifier}]{0,2})*[\u{e0020}-\u{e007f}]*$/u;
const KEYCAP = /^[0-9#*]\ufe0f\u20e3$/u;
const FLAG = /^\p{Regional_Indicator}{2}$/u;
const SKIN_TONE = /^\p{Emoji_Modifier}$/u;
// Drawn as an emoji without asking: either by default, or a pictograph newer than this engine's
// Unicode tables (reserved for emoji, so not yet Emoji at all).
const EMOJI_BY_DEFAULT = /^(?:\p{Emoji_Presentation}|(?!\p{Emoji})\p{Extended_Pictographic})/u;
const ASKED_AS_EMOJI = /[\ufe0f\u200d\p{Emoji_Modifier}\u{e0020}-\u{e007f}]/u;

let graphemes: Intl.Segmenter | null = null;

/** Whether one user-perceived character is an emoji (a "©" or "‼" with no emoji selector is text). */
function isOneEmoji(cluster: string): boolean {
  if (KEYCAP.test(cluster) || FLAG.test(cluster) || SKIN_TONE.test(cluster)) return true;
  if (!PICTOGRAPH_SEQUENCE.test(cluster)) return false;
  return EMOJI_BY_DEFAULT.test(cluster) || ASKED_AS_EMOJI.test(cluster);
}

/** One to eight emoji and nothing else; a family or a flag counts as one. */
export function isEmojiOnly(text: string): boolean {
  graphemes ??= new Intl.Segmenter(undefined, { granularity: 'grapheme' });
  let count = 0;
  for (const { segment } of graphemes.segment(text)) {
    count += 1;
    if (count > 8 || !isOneEmoji(segment)) return false;
  }
  return count >= 1;
}

/** A message's text as shown: without the attachment placeholders, trimmed. */
export function shownTextOf(text: string | null): string {
  return (text ?? '').replace(/\ufffc/g, '').trim();
}

export type TextRun = { text: string } | { url: string };

const LINK = /https?:\/\/\S+/g;

export function splitLinks(text: string): TextRun[] {
  const runs: TextRun[] = [];
  let at = 0;
  for (const match of text.matchAll(LINK)) {
    if (match.index > at) runs.push({ text: text.slice(at, match.index) });
    runs.push({ url: match[0] });
    at = match.index + match[0].length;
  }
  if (at < text.length) runs.push({ text: text.slice(at) });
  return runs;
}

export function firstUrl(text: string): string | null {
  return /https?:\/\/\S+/.exec(text)?.[0] ?? null;
}

export function messageLinkUrl(message: { text: string | null }): string | null {
  const text = shownTextOf(message.text);
  if (text === '' || isEmojiOnly(text)) return null;
  return firstUrl(text);
}

const REACTION_CHIPS: Record<string, string> = {
  loved: '\u2764\ufe0f',
  liked: '👍',
  disliked: '👎',
  laughed: '😂',
  emphasized: '\u203c\ufe0f',
  questioned: '❓',
  sticker: '\u{1f5bc}\ufe0f',
};

export function reactionChipText(reaction: { kind: string; emoji: string | null }): string {
  if (reaction.kind === 'emoji') return reaction.emoji ?? '🙂';
  return REACTION_CHIPS[reaction.kind] ?? reaction.kind;
}

const ARCHIVE_STAMP = /^(\d{4})-(\d{2})-(\d{2})_(\d{2})(\d{2})(\d{2})$/;

/** The timestamp part of an archive id (YYYY-MM-DD_HHMMSS) as a local date and time. */
export function archiveStampText(stamp: string): string {
  const parts = ARCHIVE_STAMP.exec(stamp);
  if (!parts) return stamp;
  const [year, month, day, hour, minute, second] = parts.slice(1).map(Number) as [
    number,
    number,
    number,
    number,
    number,
    number,
  ];
  return dateFormat({ month: 'short', day: 'numeric', year: 'numeric', ...clockFields() }).format(
    new Date(year, month - 1, day, hour, minute, second),
  );
}

/**
 * A name set in a sentence of ours, in a text that cannot hold markup (a file, a native dialog):
 * isolated (U+2068 … U+2069) so that it keeps its own direction and leaves the sentence's alone. A
 * Hebrew name before a colon would otherwise pull the colon and what precedes it into its run.
 */
export function isolated(name: string): string {
  return `\u2068${name}\u2069`;
}

/** A piece of a sentence: words of ours, or a name (or title) people wrote, set apart when shown. */
export type SentencePart = string | { name: string };

/** The line a group event shows, as the phone words it: "Ann added Bob", "You left the conversation". */
export function groupEventParts(message: ChatMessage, contacts: Contacts): SentencePart[] {
  const event = message.event;
  if (!event) return [];
  const actor: SentencePart = message.is_from_me
    ? 'You'
    : message.sender
      ? { name: handleDisplayName(message.sender, contacts) }
      : 'Someone';
  const member: SentencePart = event.member
    ? { name: handleDisplayName(event.member, contacts) }
    : 'someone';
  switch (event.kind) {
    case 'added':
      return [actor, ' added ', member];
    case 'removed':
      return [actor, ' removed ', member];
    case 'renamed':
      return event.title
        ? [actor, ' named the conversation \u201c', { name: event.title }, '\u201d']
        : [actor, ' removed the conversation name'];
    case 'left':
      return [actor, ' left the conversation'];
    case 'photo_changed':
      return [actor, ' changed the group photo'];
    case 'photo_removed':
      return [actor, ' removed the group photo'];
    case 'location_started':
      return [actor, ' started sharing location'];
    case 'location_stopped':
      return [actor, ' stopped sharing location'];
    case 'audio_kept':
      return [actor, ' kept an audio message'];
    case 'shareplay':
      return [actor, ' started SharePlay'];
  }
}

/** The parts as one text: names as they are (spoken, or shown where the page isolates them). */
export function sentenceText(parts: readonly SentencePart[]): string {
  return parts.map((part) => (typeof part === 'string' ? part : part.name)).join('');
}

export function groupEventText(message: ChatMessage, contacts: Contacts): string {
  return sentenceText(groupEventParts(message, contacts));
}

/**
 * What an app message says on one line: its caption after the app's name (unless the caption
 * begins with it) and its subcaption; the name alone without a caption.
 */
export function appMessageText(message: ChatMessage): string {
  const app = message.app;
  if (!app) return '';
  if (!app.caption) return app.name;
  const line = app.caption.startsWith(app.name) ? app.caption : `${app.name}: ${app.caption}`;
  return app.subcaption ? `${line} \u2013 ${app.subcaption}` : line;
}

/** The note under a message that waits to be sent: "Scheduled for Mar 8, 2026, 9:00 AM". */
export function scheduledText(ms: number | null): string {
  if (ms === null) return 'Scheduled';
  const when = dateFormat({
    month: 'short',
    day: 'numeric',
    year: 'numeric',
    ...clockFields(),
  }).format(ms);
  return `Scheduled for ${when}`;
}

// What a screen reader says for one message: who, when, what it is, and its reactions in words.
const REACTION_WORDS: Record<string, string> = {
  loved: 'Loved',
  liked: 'Liked',
  disliked: 'Disliked',
  laughed: 'Laughed at',
  emphasized: 'Emphasized',
  questioned: 'Questioned',
  sticker: 'Sticker',
};

/** A message's date and time in full, as said beside it. */
export function messageTimeText(ms: number): string {
  return dateFormat({ dateStyle: 'medium', timeStyle: 'short' }).format(ms);
}

/** "Loved by Ann Lee", "Liked by you", "🎉 by Bob Stone". */
export function reactionWords(
  entry: {
    reaction: { kind: string; emoji: string | null };
    is_from_me: boolean;
    sender: string | null;
  },
  contacts: Contacts,
): string {
  const { kind, emoji } = entry.reaction;
  const what = kind === 'emoji' ? (emoji ?? 'A reaction') : (REACTION_WORDS[kind] ?? kind);
  const who = entry.is_from_me
    ? 'you'
    : entry.sender
      ? handleDisplayName(entry.sender, contacts)
      : 'someone';
  return `${what} by ${who}`;
}

export interface MessageNameParts {
  /** What the attachments are, one phrase each: "photo IMG_0001.JPG". */
  attachments: string[];
  reactions: string[];
}

/** The accessible name of a message: "Ann Lee, Mar 1, 2025, 12:01 PM: the text; edited; Loved by you". */
export function messageAccessibleName(
  message: ChatMessage,
  contacts: Contacts,
  parts: MessageNameParts,
): string {
  const who = message.is_from_me
    ? 'You'
    : message.sender
      ? handleDisplayName(message.sender, contacts)
      : 'Unknown sender';
  const when = message.date_ms === null ? null : messageTimeText(message.date_ms);
  const what: string[] = [];
  if (message.event) what.push(groupEventText(message, contacts));
  const text = shownTextOf(message.text);
  if (text !== '' && !message.event) what.push(text);
  what.push(...parts.attachments);
  if (message.app) what.push(appMessageText(message));
  if (message.was_removed) what.push('unsent');
  else if (message.was_edited) what.push('edited');
  if (message.is_deleted) what.push('deleted on iPhone, kept in this archive');
  what.push(...parts.reactions);
  const head = when === null ? who : `${who}, ${when}`;
  return what.length === 0 ? head : `${head}: ${what.join('; ')}`;
}
