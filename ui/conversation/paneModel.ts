// Which messages the pane draws and how they fall into separators, sender batches and boxes.
import type { ChatMessage, Reaction } from '../records';

export const WINDOW_STEP = 300;
export const SEPARATOR_GAP_MS = 600_000;

export interface TargetedReaction {
  reaction: Reaction;
  is_from_me: boolean;
  sender: string | null;
}

/**
 * The standing reactions of each target message, in input order. A removal takes back the latest
 * earlier reaction of the same kind (and emoji) by the same sender on the same target, so a
 * tapback the sender removed does not still show.
 */
export function reactionsByTarget(
  messages: readonly ChatMessage[],
): Map<string, TargetedReaction[]> {
  const map = new Map<string, TargetedReaction[]>();
  for (const message of messages) {
    const reaction = message.reaction;
    if (!reaction?.target_message_guid) continue;
    const list = map.get(reaction.target_message_guid) ?? [];
    if (reaction.is_removal) {
      for (let i = list.length - 1; i >= 0; i -= 1) {
        const earlier = list[i];
        if (
          earlier !== undefined &&
          earlier.reaction.kind === reaction.kind &&
          (reaction.kind !== 'emoji' || earlier.reaction.emoji === reaction.emoji) &&
          earlier.is_from_me === message.is_from_me &&
          earlier.sender === message.sender
        ) {
          list.splice(i, 1);
          break;
        }
      }
    } else {
      list.push({ reaction, is_from_me: message.is_from_me, sender: message.sender });
    }
    map.set(reaction.target_message_guid, list);
  }
  return map;
}

/** The messages drawn as bubbles: every record that is not a reaction. */
export function visibleMessages(messages: readonly ChatMessage[]): ChatMessage[] {
  return messages.filter((message) => message.reaction === null);
}

/** The drawn slice [start, end) of the visible messages. */
export interface DrawnRange {
  start: number;
  end: number;
}

/**
 * The most messages drawn at once. Loading beyond it at one end drops as many at the other, so a
 * reader paging through a long conversation keeps a page of bounded size (and a next hit opens
 * without first taking tens of thousands of elements down).
 */
export const WINDOW_LIMIT = 1200;

/**
 * The first window: the newest 300, or, when the target is visible (index >= 0), the target with
 * up to 300 messages before it and 300 after it: a hit deep in a long conversation draws a bounded
 * window, never everything from the hit to the end.
 */
export function firstRange(visibleCount: number, targetIndex: number): DrawnRange {
  if (targetIndex < 0 || targetIndex >= visibleCount) return newestRange(visibleCount);
  return {
    start: Math.max(0, targetIndex - WINDOW_STEP),
    end: Math.min(visibleCount, targetIndex + 1 + WINDOW_STEP),
  };
}

/** The newest 300: the first window without a target, and "Jump to newest messages". */
export function newestRange(visibleCount: number): DrawnRange {
  return { start: Math.max(0, visibleCount - WINDOW_STEP), end: visibleCount };
}

/**
 * "Load earlier messages" (side "earlier") or "Load later messages" (side "later"): `step` (300)
 * more at that end; past `WINDOW_LIMIT` the messages furthest from it are dropped at the other end.
 */
export function rangeAfterLoad(
  range: DrawnRange,
  visibleCount: number,
  side: 'earlier' | 'later',
  step: number = WINDOW_STEP,
): DrawnRange {
  const start = Math.min(range.start, visibleCount);
  const end = Math.min(range.end, visibleCount);
  if (side === 'earlier') {
    const earlier = Math.max(0, start - step);
    return { start: earlier, end: Math.min(end, earlier + WINDOW_LIMIT) };
  }
  const later = Math.min(visibleCount, end + step);
  return { start: Math.max(start, later - WINDOW_LIMIT), end: later };
}

/**
 * Where the view is kept across a load: the message at the top of the view when it is still
 * drawn, else the drawn message nearest to it (the new first or last one), at the top.
 */
export function keptIndex(range: DrawnRange, topIndex: number): number {
  if (range.end <= range.start) return -1;
  return Math.min(range.end - 1, Math.max(range.start, topIndex));
}

export interface DrawnRow {
  message: ChatMessage;
  separator: boolean;
  /** Pixels above the bubble. */
  gap: number;
  showSenderName: boolean;
  isFirstInBatch: boolean;
  isLastInBatch: boolean;
}

function sameLocalDay(a: number, b: number): boolean {
  const first = new Date(a);
  const second = new Date(b);
  return (
    first.getFullYear() === second.getFullYear() &&
    first.getMonth() === second.getMonth() &&
    first.getDate() === second.getDate()
  );
}

/**
 * A separator opens the drawn list, follows a message without a date, and comes after more than ten
 * minutes of quiet or at the first message of a new day where the reader lives: an answer at 00:03
 * to a message of 23:55 is on the next day's date.
 */
export function opensSeparator(message: ChatMessage, previous: ChatMessage | undefined): boolean {
  if (message.date_ms === null) return false;
  if (previous === undefined || previous.date_ms === null) return true;
  return (
    message.date_ms - previous.date_ms > SEPARATOR_GAP_MS ||
    !sameLocalDay(previous.date_ms, message.date_ms)
  );
}

function sameSender(a: ChatMessage | undefined, b: ChatMessage): boolean {
  return a !== undefined && a.is_from_me === b.is_from_me && a.sender === b.sender;
}

export function layoutRows(drawn: readonly ChatMessage[], isGroup: boolean): DrawnRow[] {
  return drawn.map((message, p) => {
    const previous = drawn[p - 1];
    const next = drawn[p + 1];
    const withPrevious = sameSender(previous, message);
    const separator = opensSeparator(message, previous);
    const opensBox = message.is_deleted && (previous === undefined || !previous.is_deleted);
    return {
      message,
      separator,
      gap: p === 0 || opensBox ? 0 : withPrevious ? 2 : 12,
      showSenderName: isGroup && !message.is_from_me && !withPrevious,
      isFirstInBatch: !withPrevious,
      isLastInBatch: next === undefined || !sameSender(message, next),
    };
  });
}

/** Consecutive rows with the same deleted flag; a deleted run is drawn inside one box. */
export interface DeletedRun {
  key: string;
  deleted: boolean;
  rows: DrawnRow[];
}

// A run's key is its kind and how many runs of that kind come before it: messages added above or
// below a run of one kind keep its key, so its bubbles are not drawn anew.
export function deletedRuns(rows: readonly DrawnRow[]): DeletedRun[] {
  const runs: DeletedRun[] = [];
  const seen = { live: 0, deleted: 0 };
  for (const row of rows) {
    const last = runs[runs.length - 1];
    const deleted = row.message.is_deleted;
    if (last && last.deleted === deleted) last.rows.push(row);
    else {
      const kind = deleted ? 'deleted' : 'live';
      runs.push({ key: `${kind}-${seen[kind]}`, deleted, rows: [row] });
      seen[kind] += 1;
    }
  }
  return runs;
}

/**
 * What a reader asked of a part of the conversation that it did not hold yet, answered when the
 * rest comes: `count` more messages at one end, or the newest window.
 */
export type WaitingAsk = { side: 'earlier' | 'later'; count: number } | { side: 'newest' };

/**
 * The drawn range carried over to a longer list of the conversation that holds the shorter one as
 * one run (its rest, arriving after its newest messages or the window around a hit): the same
 * messages stay drawn, and what the reader asked that the shorter list had nothing for is
 * answered now. Null when the longer list does not hold it so.
 */
export function carriedRange(
  before: readonly ChatMessage[],
  after: readonly ChatMessage[],
  range: DrawnRange,
  asked: WaitingAsk | null,
): DrawnRange | null {
  const first = before[0];
  const last = before.length - 1;
  if (first === undefined) return null;
  const offset = after.findIndex((message) => message.id === first.id);
  if (offset < 0 || after[offset + last]?.id !== before[last]?.id) return null;
  const start = Math.min(range.start, before.length);
  const end = Math.min(range.end, before.length);
  for (let i = start; i < end; i += 1) {
    if (after[i + offset]?.id !== before[i]?.id) return null;
  }
  const moved = { start: start + offset, end: end + offset };
  if (asked === null) return moved;
  if (asked.side === 'newest') return newestRange(after.length);
  return rangeAfterLoad(moved, after.length, asked.side, asked.count);
}
