// The group view's records and the rules it shows them by, apart from any component.
import { numberText } from '../../foundations';
import {
  conversationTitle,
  conversationTitleParts,
  isolated,
  type Contacts,
  type ConversationSummary,
  type SentencePart,
} from '../../records';
import type { SearchHit } from '../../browser';

export type { SearchHit };

export interface GroupEntry {
  backup_id: string;
  chat: ConversationSummary;
}

export interface LockedBackup {
  backup_id: string;
  name: string;
}

export interface GroupConversations {
  conversations: GroupEntry[];
  locked: LockedBackup[];
}

export interface GroupHit extends SearchHit {
  backup_id: string;
}

export type ContactsByBackup = Record<string, Contacts>;

export const GROUP_PANE_WIDTH_KEY = 'vlm.groupPaneWidth';
export const GROUP_PANE_WIDTH = { fallback: 320, min: 220, max: 640 } as const;
export const HIT_LIMIT = 200;

export function clampGroupPaneWidth(px: number): number {
  return Math.min(GROUP_PANE_WIDTH.max, Math.max(GROUP_PANE_WIDTH.min, px));
}

export function sameEntry(a: GroupEntry, b: GroupEntry): boolean {
  return a.backup_id === b.backup_id && a.chat.id === b.chat.id;
}

export function titleOf(entry: GroupEntry, contacts: ContactsByBackup): string {
  return conversationTitle(entry.chat, contacts[entry.backup_id] ?? {});
}

/** The title in parts, for showing it with its names set apart. */
export function titlePartsOf(entry: GroupEntry, contacts: ContactsByBackup): SentencePart[] {
  return conversationTitleParts(entry.chat, contacts[entry.backup_id] ?? {});
}

/** The grey line under the group's name. */
export function headerLine(
  loading: boolean,
  lockedCount: number,
  conversationCount: number,
  note: string | null,
): string {
  const state = loading
    ? 'Finding conversations…'
    : lockedCount > 0
      ? 'Locked: enter the backup password to view'
      : `${numberText(conversationCount)} ${conversationCount === 1 ? 'conversation' : 'conversations'}`;
  return note ? `${state} · ${note}` : state;
}

/** The conversations whose title or preview holds the query, whatever its case. */
export function matchingEntries(
  entries: readonly GroupEntry[],
  query: string,
  contacts: ContactsByBackup,
): GroupEntry[] {
  const needle = query.trim().toLowerCase();
  if (needle === '') return [...entries];
  return entries.filter(
    (entry) =>
      titleOf(entry, contacts).toLowerCase().includes(needle) ||
      (entry.chat.last_message_preview ?? '').toLowerCase().includes(needle),
  );
}

/** Each backup's chat ids, in list order. */
export function chatIdsByBackup(entries: readonly GroupEntry[]): Map<string, number[]> {
  const grouped = new Map<string, number[]>();
  for (const entry of entries) {
    const ids = grouped.get(entry.backup_id) ?? [];
    ids.push(entry.chat.id);
    grouped.set(entry.backup_id, ids);
  }
  return grouped;
}

/** The hits of every backup, newest first (undated as 0), at most HIT_LIMIT. */
export function mergeHits(perBackup: readonly GroupHit[][]): GroupHit[] {
  return perBackup
    .flat()
    .sort((a, b) => (b.date_ms ?? 0) - (a.date_ms ?? 0))
    .slice(0, HIT_LIMIT);
}

/** What the locked panel says, for one locked backup or several. */
export function lockedTexts(count: number) {
  const several = count > 1;
  return {
    heading: several ? 'Encrypted Backups' : 'Encrypted Backup',
    intro: several
      ? `This group spans ${count} encrypted devices. Unlock each one. The group opens once every device is unlocked.`
      : "This group's conversations are in an encrypted backup. Enter the backup password you set on your iOS device to open it.",
    remembered: `Velmarinth remembers this for the session, so you won't be asked again for${
      several ? ' these devices' : ' this device'
    } until you quit. It's kept in memory only, never written to disk.`,
  };
}

export const WRONG_PASSWORD = 'Wrong backup password.';

/** A wrong password is said plainly; any other failure keeps the back end's own words. */
export function unlockErrorText(failure: string): string {
  return failure === WRONG_PASSWORD ? "That password didn't work." : failure;
}

export function deleteQuestion(name: string): string {
  return `Delete the group "${isolated(name)}"? This removes the group and its tags. Your conversations and archives are not touched.`;
}
