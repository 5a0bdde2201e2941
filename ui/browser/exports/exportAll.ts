// Every conversation of a backup into a folder, one text file each, optionally within dates.
import { invokeCommand, numberText } from '../../foundations';
import {
  conversationTitle,
  type ChatMessage,
  type Contacts,
  type ConversationSummary,
} from '../../records';
import { composeCsvExport, composeTextExport } from '../../print';
import { UniqueNames, safeFileName } from './fileNames';

export type ExportAllFormat = 'csv' | 'txt' | 'pdf';

export interface DateRange {
  from: number | null;
  to: number | null;
}

/** Dates of the dialog (year-month-day) as local-time bounds: a whole day each. */
export function rangeOf(fromDate: string, toDate: string): DateRange {
  const local = (text: string, end: boolean) => {
    const [y = 0, m = 1, d = 1] = text.split('-').map(Number);
    return end ? new Date(y, m - 1, d, 23, 59, 59, 999).getTime() : new Date(y, m - 1, d).getTime();
  };
  return {
    from: fromDate ? local(fromDate, false) : null,
    to: toDate ? local(toDate, true) : null,
  };
}

export function inRange(message: ChatMessage, range: DateRange): boolean {
  if (range.from === null && range.to === null) return true;
  const date = message.date_ms;
  if (date === null) return false;
  return (range.from === null || date >= range.from) && (range.to === null || date <= range.to);
}

export interface ExportAllRun {
  backupId: string;
  conversations: readonly ConversationSummary[];
  contacts: Contacts;
  format: ExportAllFormat;
  folder: string;
  range: DateRange;
  onProgress: (done: number, total: number) => void;
  /** Writes one conversation as a PDF; only the PDF format needs it. */
  writePdf?: (
    path: string,
    conversation: ConversationSummary,
    kept: ChatMessage[],
    omitted: number,
  ) => Promise<void>;
}

/** The number of files written; the first failing command rejects the run. */
export async function exportAllConversations(run: ExportAllRun): Promise<number> {
  const names = new UniqueNames();
  let written = 0;
  const total = run.conversations.length;
  run.onProgress(0, total);
  for (const [index, conversation] of run.conversations.entries()) {
    const messages = await invokeCommand<ChatMessage[]>('list_messages', {
      udid: run.backupId,
      chatId: conversation.id,
    });
    const kept = (messages ?? []).filter((m) => !m.is_deleted && inRange(m, run.range));
    run.onProgress(index + 1, total);
    if (kept.length === 0) continue;
    const title = conversationTitle(conversation, run.contacts);
    const name = names.take(safeFileName(title) || 'conversation');
    const base = `${run.folder}/${name}`;
    if (run.format === 'pdf') {
      const omitted = (messages ?? []).filter((m) => m.is_deleted && inRange(m, run.range)).length;
      await run.writePdf?.(`${base}.pdf`, conversation, kept, omitted);
    } else {
      const contents =
        run.format === 'csv'
          ? composeCsvExport(kept, run.contacts)
          : composeTextExport(kept, run.contacts);
      await invokeCommand('save_text_file', { path: `${base}.${run.format}`, contents });
    }
    written += 1;
  }
  return written;
}

export function exportAllDoneText(written: number, format: ExportAllFormat): string {
  if (written === 0) return 'No conversations had messages in that date range.';
  const kind = format === 'csv' ? 'CSV' : format === 'pdf' ? 'PDF' : 'text';
  return `Exported ${numberText(written)} conversation${written === 1 ? '' : 's'} to a folder of ${kind} files.`;
}

/** PDFs are written headlessly by the host on every platform it runs on. */
export function offersPdf(userAgent: string = navigator.userAgent): boolean {
  return /Mac|Windows|Linux/.test(userAgent);
}
