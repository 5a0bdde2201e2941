// Small message records for the conversation suites.
import type { ChatMessage, Reaction } from '../records';

let nextId = 1;

export function msg(over: Partial<ChatMessage> = {}): ChatMessage {
  const id = over.id ?? nextId++;
  return {
    id,
    guid: `m${id}`,
    text: `message ${id}`,
    is_from_me: false,
    date_ms: null,
    sender: '+15550001111',
    reaction: null,
    attachments: [],
    was_removed: false,
    is_deleted: false,
    was_edited: false,
    ...over,
  };
}

export function reaction(
  target: string,
  kind: string,
  over: Partial<ChatMessage> = {},
  extra: Partial<Reaction> = {},
): ChatMessage {
  return msg({
    text: null,
    reaction: { kind, emoji: null, is_removal: false, target_message_guid: target, ...extra },
    ...over,
  });
}
