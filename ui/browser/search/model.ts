// What the search box derives on the page: the conversation filter, the request's filters, the
// hit snippets, and whether an opened hit needs the live messages shown.
import {
  conversationTitle,
  conversationTitleParts,
  handleDisplayName,
  sentenceText,
  shownTextOf,
  type ChatMessage,
  type Contacts,
  type ConversationSummary,
  type SentencePart,
} from '../../records';

export type ContentFilter = '' | 'photos' | 'videos' | 'links' | 'attachments';

export interface SearchHit {
  chat_id: number;
  message_id: number;
  text: string;
  date_ms: number | null;
  is_from_me: boolean;
  sender: string | null;
}

/** What the page sends; the back end's `chat_ids` is never used here. */
export interface SearchFilters {
  chat_id: number | null;
  from_ms: number | null;
  to_ms: number | null;
  content: ContentFilter;
  include_deleted: boolean;
}

export interface SearchInputs {
  contentFilter: ContentFilter;
  thisConversationOnly: boolean;
  fromDate: string;
  toDate: string;
}

export const NO_FILTERS: SearchInputs = {
  contentFilter: '',
  thisConversationOnly: false,
  fromDate: '',
  toDate: '',
};

/** The "Deleted" chip is a list filter, not a search filter, so it does not count. */
export function filtersActiveOf(inputs: SearchInputs): boolean {
  return (
    inputs.contentFilter !== '' ||
    inputs.thisConversationOnly ||
    inputs.fromDate !== '' ||
    inputs.toDate !== ''
  );
}

const DAY = /^(\d{4})-(\d{2})-(\d{2})$/;

/** A date field's day as local time at the given clock time; null when empty or malformed. */
function localDayAt(day: string, hours: number, minutes: number, seconds: number, ms: number) {
  const parts = DAY.exec(day);
  if (!parts) return null;
  const [year, month, date] = [Number(parts[1]), Number(parts[2]), Number(parts[3])];
  const moment = new Date(year, month - 1, date, hours, minutes, seconds, ms);
  // A day the calendar lacks (2024-02-31) would roll into the next month.
  if (moment.getMonth() !== month - 1 || moment.getDate() !== date) return null;
  return moment.getTime();
}

export const localDayStartMs = (day: string) => localDayAt(day, 0, 0, 0, 0);
export const localDayEndMs = (day: string) => localDayAt(day, 23, 59, 59, 999);

export function searchFiltersOf(
  inputs: SearchInputs,
  selectedChatId: number | null,
  deletedOnly: boolean,
): SearchFilters {
  return {
    chat_id: inputs.thisConversationOnly ? selectedChatId : null,
    from_ms: localDayStartMs(inputs.fromDate),
    to_ms: localDayEndMs(inputs.toDate),
    content: inputs.contentFilter,
    include_deleted: deletedOnly,
  };
}

/** The lower-cased texts a conversation is found by: its title, each participant's name and handle, its preview. */
export function conversationSearchTexts(
  conversation: ConversationSummary,
  contacts: Contacts,
): string[] {
  return [
    conversationTitle(conversation, contacts),
    ...conversation.participants.flatMap((handle) => [handleDisplayName(handle, contacts), handle]),
    conversation.last_message_preview ?? '',
  ].map((text) => text.toLowerCase());
}

function textsHold(texts: readonly string[], query: string): boolean {
  const needle = query.toLowerCase();
  return texts.some((text) => text.includes(needle));
}

/** `query` as typed (not trimmed): a trailing space only matches text with one. */
export function matchesConversation(
  conversation: ConversationSummary,
  query: string,
  contacts: Contacts,
): boolean {
  return textsHold(conversationSearchTexts(conversation, contacts), query);
}

/**
 * The search texts of each conversation, in list order. Made once per list and contacts rather
 * than on every keystroke: titles and names of thousands of conversations cost too much to derive
 * again each time.
 */
export function conversationSearchTextsOf(
  conversations: readonly ConversationSummary[],
  contacts: Contacts,
): string[][] {
  return conversations.map((conversation) => conversationSearchTexts(conversation, contacts));
}

/** The browser's filtered conversations as the search narrows them; `texts` as made above. */
export function listedConversationsOf(
  filtered: ConversationSummary[],
  texts: readonly (readonly string[])[],
  query: string,
  filtersActive: boolean,
): ConversationSummary[] {
  if (query.trim() !== '') {
    return filtered.filter((_, index) => textsHold(texts[index] ?? [], query));
  }
  return filtersActive ? [] : filtered;
}

/**
 * While a query is typed, this many matching conversations come before the message hits; "Show
 * all" lists the rest. A short query matches most conversations, and the hits below them would
 * otherwise start thousands of rows down, where nobody finds them.
 */
export const CHATS_BEFORE_HITS = 5;

/** The listed conversations drawn: the first few while a query is typed, unless all are asked. */
export function shownConversationsOf(
  listed: ConversationSummary[],
  query: string,
  allAsked: boolean,
): ConversationSummary[] {
  if (query.trim() === '' || allAsked || listed.length <= CHATS_BEFORE_HITS) return listed;
  return listed.slice(0, CHATS_BEFORE_HITS);
}

// Text kept after the match, and at most before it: the row shows one line of about 30
// characters in a column of default width, so a longer lead pushes the match past the ellipsis.
const CONTEXT_AFTER = 28;
const CONTEXT_BEFORE = 12;

const isLowSurrogate = (unit: number) => unit >= 0xdc00 && unit <= 0xdfff;

/**
 * The part of a hit's text around its first match: up to 12 UTF-16 units before it (from the
 * start of a word when the cut would fall inside one and a word begins before the match) and 28
 * after, with "…" where text was cut.
 */
export function searchSnippet(text: string, query: string): string {
  const position = text.toLowerCase().indexOf(query.toLowerCase());
  if (position === -1) return text;
  let start = Math.max(0, position - CONTEXT_BEFORE);
  if (start > 0 && !/\s/.test(text.charAt(start - 1))) {
    // A word that begins before the match. The match itself does not count: a lead moved up to it
    // would leave no context at all, so then the cut stays inside the word.
    const boundary = text.slice(start, position).search(/\s\S/);
    if (boundary !== -1) start += boundary + 1;
  }
  // Never half a character.
  if (start > 0 && isLowSurrogate(text.charCodeAt(start))) start += 1;
  let end = Math.min(text.length, position + query.length + CONTEXT_AFTER);
  if (end < text.length && isLowSurrogate(text.charCodeAt(end))) end += 1;
  return `${start > 0 ? '…' : ''}${text.slice(start, end)}${end < text.length ? '…' : ''}`;
}

/**
 * The second line of a search hit: the snippet of its text without the attachment placeholders,
 * or null when nothing but attachments is left (shown as "Attachment").
 */
export function hitSnippet(text: string, query: string): string | null {
  const shown = shownTextOf(text);
  return shown === '' ? null : searchSnippet(shown, query);
}

/** "<sender> in <title>" for a group chat, else the conversation's title; names set apart. */
export function searchHitTitleParts(
  hit: SearchHit,
  conversation: ConversationSummary | null | undefined,
  contacts: Contacts,
): SentencePart[] {
  if (!conversation) return ['Unknown'];
  const title = conversationTitleParts(conversation, contacts);
  if (!conversation.is_group) return title;
  const sender: SentencePart = hit.is_from_me
    ? 'You'
    : hit.sender !== null
      ? { name: handleDisplayName(hit.sender, contacts) }
      : 'Unknown';
  return [sender, ' in ', ...title];
}

export function searchHitTitle(
  hit: SearchHit,
  conversation: ConversationSummary | null | undefined,
  contacts: Contacts,
): string {
  return sentenceText(searchHitTitleParts(hit, conversation, contacts));
}

/**
 * The search also finds live messages while the "Deleted" chip is on, but the pane then shows
 * only deleted ones: an opened live hit would not be drawn. True when the loaded target is live.
 */
export function targetNeedsLiveMessages(
  messages: readonly ChatMessage[],
  targetId: number | null,
  deletedOnly: boolean,
): boolean {
  if (!deletedOnly || targetId === null) return false;
  const target = messages.find((message) => message.id === targetId);
  return target !== undefined && !target.is_deleted;
}
