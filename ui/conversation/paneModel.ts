// Which messages the pane draws and how they fall into separators, sender batches and boxes.
import type { ChatMessage, Reaction } from './types';

export const WINDOW_STEP = 300;
/** Messages drawn before a search target, so it does not sit at the very top. */
export const TARGET_CONTEXT = 40;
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

/** How many of the newest visible messages are drawn. */
export function drawnCount(
  visibleCount: number,
  messageWindow: number,
  targetIndex: number,
): number {
  const wanted =
    targetIndex >= 0
      ? Math.max(messageWindow, visibleCount - targetIndex + TARGET_CONTEXT)
      : messageWindow;
  return Math.min(visibleCount, wanted);
}

/** The window after "Load earlier messages": 300 more than what is drawn now. */
export function windowAfterLoadEarlier(drawn: number): number {
  return drawn + WINDOW_STEP;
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

function sameSender(a: ChatMessage | undefined, b: ChatMessage): boolean {
  return a !== undefined && a.is_from_me === b.is_from_me && a.sender === b.sender;
}

export function layoutRows(drawn: readonly ChatMessage[], isGroup: boolean): DrawnRow[] {
  return drawn.map((message, p) => {
    const previous = drawn[p - 1];
    const next = drawn[p + 1];
    const withPrevious = sameSender(previous, message);
    const separator =
      message.date_ms !== null &&
      (previous === undefined ||
        previous.date_ms === null ||
        message.date_ms - previous.date_ms > SEPARATOR_GAP_MS);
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

export function deletedRuns(rows: readonly DrawnRow[]): DeletedRun[] {
  const runs: DeletedRun[] = [];
  for (const row of rows) {
    const last = runs[runs.length - 1];
    if (last && last.deleted === row.message.is_deleted) last.rows.push(row);
    else {
      runs.push({ key: `run-${row.message.id}`, deleted: row.message.is_deleted, rows: [row] });
    }
  }
  return runs;
}
