import type { Group } from './types';
import type { ConversationSummary } from './conversationTypes';

/** Whether `group` holds the conversation: a group chat by its guid, any other by a participant. */
export function groupHolds(group: Group, conversation: ConversationSummary): boolean {
  if (conversation.is_group) return group.group_guids.includes(conversation.guid);
  return conversation.participants.some((handle) => group.handles.includes(handle));
}

/** The first group, in list order, that holds the conversation. */
export function groupOfChat(
  conversation: ConversationSummary,
  groups: readonly Group[],
): Group | undefined {
  return groups.find((group) => groupHolds(group, conversation));
}

/** How `assign_chat` names a conversation: a group chat by its guid, any other by its handles. */
export interface ChatGroupIdentity {
  handles: string[];
  groupGuid: string | null;
}

export function chatGroupIdentity(conversation: ConversationSummary): ChatGroupIdentity {
  if (conversation.is_group) return { handles: [], groupGuid: conversation.guid };
  return { handles: [...conversation.participants], groupGuid: null };
}
