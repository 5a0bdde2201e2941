// What the group button does with the back end: put a conversation into a group or take it
// out, and create a group for it. The menu shows the failures.
import { invokeCommand } from '../foundations';
import { type ConversationSummary, type Group, chatGroupIdentity } from '../records';

/** The device a backup identifier belongs to: the part before "@" names it. */
export function deviceUdidOf(backupId: string): string {
  const at = backupId.indexOf('@');
  return at < 0 ? backupId : backupId.slice(0, at);
}

/** Puts the conversation into the group, or takes it out of every group with null. */
export async function assignToGroup(
  chat: ConversationSummary,
  backupId: string,
  groupId: string | null,
): Promise<void> {
  const { handles, groupGuid } = chatGroupIdentity(chat);
  await invokeCommand('assign_chat', {
    handles,
    groupGuid,
    groupId,
    deviceUdid: deviceUdidOf(backupId),
  });
}

export interface NewGroupForm {
  name: string;
  color: string;
  icon: string;
}

/** Creates the group, then assigns the conversation to it. A group created before a failed
 * assignment is kept: the caller's next reload lists it. */
export async function createGroupFor(
  chat: ConversationSummary,
  backupId: string,
  form: NewGroupForm,
): Promise<void> {
  const group = await invokeCommand<Group>('create_group', {
    name: form.name.trim(),
    color: form.color,
    icon: form.icon.trim() || null,
    note: null,
  });
  await assignToGroup(chat, backupId, group.id);
}
