// The lists the browser shows, derived from what the commands answered.
import { groupHolds, type Group, type ChatMessage, type ConversationSummary } from '../records';

export const CHAT_LIST_WIDTH_KEY = 'vlm.chatListWidth';
export const CHAT_LIST_WIDTH = { fallback: 288, min: 220, max: 640 } as const;

export function clampChatListWidth(px: number): number {
  return Math.min(CHAT_LIST_WIDTH.max, Math.max(CHAT_LIST_WIDTH.min, px));
}

/** Deleted messages are never mixed with live ones. */
export function shownMessages(
  messages: readonly ChatMessage[],
  deletedOnly: boolean,
): ChatMessage[] {
  return messages.filter((message) => message.is_deleted === deletedOnly);
}

export function omittedDeletedCount(
  messages: readonly ChatMessage[],
  deletedOnly: boolean,
): number {
  return deletedOnly ? 0 : messages.filter((message) => message.is_deleted).length;
}

export function hasDeletedConversations(conversations: readonly ConversationSummary[]): boolean {
  return conversations.some((conversation) => conversation.deleted_count > 0);
}

export function filteredConversations(
  conversations: readonly ConversationSummary[],
  deletedOnly: boolean,
  groupFilterId: string | null,
  groups: readonly Group[],
): ConversationSummary[] {
  if (deletedOnly) return conversations.filter((conversation) => conversation.deleted_count > 0);
  const group = groups.find((candidate) => candidate.id === groupFilterId);
  return conversations.filter(
    (conversation) =>
      conversation.has_live_messages && (group === undefined || groupHolds(group, conversation)),
  );
}

/** The row that keeps keyboard focus after the listed conversations change. */
export function nextActiveRow(
  listed: readonly ConversationSummary[],
  active: number | null,
  selected: number | null,
): number | null {
  const ids = listed.map((conversation) => conversation.id);
  if (active !== null && ids.includes(active)) return active;
  if (selected !== null && ids.includes(selected)) return selected;
  return ids[0] ?? null;
}

/** Where ArrowDown/ArrowUp/Home/End move the active row; null for any other key. */
export function rowAfterKey(
  listed: readonly ConversationSummary[],
  active: number | null,
  key: string,
): number | null {
  if (listed.length === 0) return null;
  const current = Math.max(
    0,
    listed.findIndex((conversation) => conversation.id === active),
  );
  const last = listed.length - 1;
  const index = {
    ArrowDown: Math.min(last, current + 1),
    ArrowUp: Math.max(0, current - 1),
    Home: 0,
    End: last,
  }[key];
  return index === undefined ? null : (listed[index]?.id ?? null);
}
