// What the message pane needs of the summaries: the header button's handler and title, the
// range dialog (opened by the window event for this backup) and the card of the open chat.
import { useEffect, useState } from 'react';
import { SummaryCard } from './SummaryCard';
import { SummaryRangeDialog } from './SummaryRangeDialog';
import {
  SUMMARY_DIALOG_EVENT,
  closedSummaries,
  knownEngineUsable,
  summarizeFromHeader,
  summaryEntries,
  summaryKey,
  useSummaryVersion,
  type SummaryDialogRequest,
} from './summaryStore';

export const SUMMARIZE_TITLE =
  'Summarize this conversation. Sends it to Google Gemini for this summary';

export function usePaneSummary(backupId: string, chatId: number | null) {
  useSummaryVersion();
  const [dialogChatId, setDialogChatId] = useState<number | null>(null);
  useEffect(() => {
    const open = (event: Event) => {
      const detail = (event as CustomEvent<SummaryDialogRequest>).detail;
      if (detail.udid === backupId) setDialogChatId(detail.chatId);
    };
    window.addEventListener(SUMMARY_DIALOG_EVENT, open);
    return () => window.removeEventListener(SUMMARY_DIALOG_EVENT, open);
  }, [backupId]);

  const usable = knownEngineUsable() === true;
  const key = chatId === null ? null : summaryKey(backupId, chatId);
  const cardShown = key !== null && summaryEntries.has(key) && !closedSummaries.has(key);
  const onSummarize =
    chatId !== null && usable ? () => summarizeFromHeader(backupId, chatId) : undefined;
  return {
    onSummarize,
    summarizeTitle: onSummarize ? SUMMARIZE_TITLE : undefined,
    card: cardShown && chatId !== null ? <SummaryCard backupId={backupId} chatId={chatId} /> : null,
    dialog:
      dialogChatId === null ? null : (
        <SummaryRangeDialog
          udid={backupId}
          chatId={dialogChatId}
          onClose={() => setDialogChatId(null)}
          onStarted={() => undefined}
        />
      ),
  };
}
