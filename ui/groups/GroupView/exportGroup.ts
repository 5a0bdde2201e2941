// "Export all": every conversation of the group written into one folder, one file each.
import {
  errorTextOf,
  invokeCommand,
  numberText,
  openFileDialog,
  showMessage,
} from '../../foundations';
import type { ChatMessage, Contacts } from '../../records';
import { titleOf, type ContactsByBackup, type GroupEntry } from './model';

export type ExportExtension = 'csv' | 'txt';

/** Composes one conversation's file from its live messages. */
export type ComposeExport = (
  extension: ExportExtension,
  entry: GroupEntry,
  messages: ChatMessage[],
  contacts: Contacts,
) => string;

const UNSAFE_IN_FILE_NAMES = /[\\/:*?"<>|]/g;

export function exportBaseName(title: string): string {
  const base = title.replace(UNSAFE_IN_FILE_NAMES, '-');
  return base.trim() === '' ? 'conversation' : base;
}

/** Hands out file names unique within one run. Case is ignored, since FAT and exFAT drives
 * (and the default file systems of Windows and macOS) treat "Mom" and "MOM" as one file. */
export class RunFileNames {
  private readonly used = new Set<string>();

  take(base: string): string {
    let name = base;
    for (let number = 2; this.used.has(name.toLowerCase()); number += 1) {
      name = `${base} (${number})`;
    }
    this.used.add(name.toLowerCase());
    return name;
  }
}

export function exportDoneText(count: number, groupName: string): string {
  return `Exported ${numberText(count)} ${count === 1 ? 'conversation' : 'conversations'} for ${groupName}.`;
}

export interface GroupExportJob {
  groupName: string;
  conversations: readonly GroupEntry[];
  contacts: ContactsByBackup;
  extension: ExportExtension;
  compose: ComposeExport;
  /** Called once a folder was chosen, and again when the run ends. */
  onExporting: (exporting: boolean) => void;
}

export async function exportGroupConversations(job: GroupExportJob): Promise<void> {
  const { conversations, extension } = job;
  if (conversations.length === 0) return;
  const chosen = await openFileDialog({ directory: true, title: `Export ${job.groupName}` });
  const folder = Array.isArray(chosen) ? chosen[0] : chosen;
  if (!folder) return;
  job.onExporting(true);
  try {
    const names = new RunFileNames();
    for (const entry of conversations) {
      const messages = await invokeCommand<ChatMessage[]>('list_messages', {
        udid: entry.backup_id,
        chatId: entry.chat.id,
      });
      const live = (messages ?? []).filter((message) => !message.is_deleted);
      const contacts = job.contacts[entry.backup_id] ?? {};
      const contents = job.compose(extension, entry, live, contacts);
      const name = names.take(exportBaseName(titleOf(entry, job.contacts)));
      await invokeCommand('save_text_file', {
        path: `${folder}/${name}.${extension}`,
        contents,
      });
    }
    showMessage(exportDoneText(conversations.length, job.groupName), {
      title: 'Export complete',
    }).catch(() => undefined);
  } catch (failure) {
    showMessage(errorTextOf(failure), { title: 'Export failed', kind: 'error' }).catch(
      () => undefined,
    );
  } finally {
    job.onExporting(false);
  }
}
