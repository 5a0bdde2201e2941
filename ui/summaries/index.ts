// The public face of summaries/: what other areas of the page may use.
export { AiSummarySettingsDialog } from './AiSummarySettingsDialog';
export {
  COLLAPSED_KEY,
  loadSavedSummaries,
  resetSummaryStateForTests,
  SUMMARY_DIALOG_EVENT,
  type SummaryEvent,
  summaryKey,
} from './summaryStore';
export { SUMMARIZE_TITLE, usePaneSummary } from './usePaneSummary';
