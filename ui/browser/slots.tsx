// The places in the archive browser that other areas fill: the header bar's group button, Export
// menu and Print button, and the footer's export of every conversation. Each receives what its
// area needs; until the area lands it renders nothing. An area that answers a menu item (print,
// the exports, find) puts its action into `menu` while mounted.
import type { MutableRefObject } from 'react';
import type { ChatMessage, Contacts, ConversationSummary } from '../conversation';
import { GroupAssignMenu } from '../groups';
import type { Group } from '../root';
import { ExportActions } from './exports/ExportActions';
import { ExportAll } from './exports/ExportAllDialog';
import type { BrowserMenuAction } from './menu';

export type BrowserMenuActions = MutableRefObject<Partial<Record<BrowserMenuAction, () => void>>>;

export interface HeaderActionSlotProps {
  backupId: string;
  /** The open conversation, one of the backup's listed conversations. */
  conversation: ConversationSummary;
  /** The conversation's records as the pane shows them. */
  messages: ChatMessage[];
  /** Deleted messages left out of `messages` (the "Deleted" chip is off). */
  omittedDeleted: number;
  contacts: Contacts;
  groups: Group[];
  /** After the group button changed the groups: the browser reloads them. */
  onGroupsChanged: () => void;
  menu: BrowserMenuActions;
}

/** The group button of the header bar. */
export function GroupButtonSlot(props: HeaderActionSlotProps) {
  return (
    <GroupAssignMenu
      chat={props.conversation}
      udid={props.backupId}
      groups={props.groups}
      onChanged={props.onGroupsChanged}
    />
  );
}

/** The Export menu and the Print button of the header bar (exports issue). */
export function ExportActionsSlot(props: HeaderActionSlotProps) {
  return <ExportActions {...props} />;
}

export interface ExportAllSlotProps {
  backupId: string;
  conversations: ConversationSummary[];
  contacts: Contacts;
}

/** "Export all conversations…" at the foot of the statistics (exports issue). */
export function ExportAllSlot(props: ExportAllSlotProps) {
  return <ExportAll {...props} />;
}
