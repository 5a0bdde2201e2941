// The public face of summaries/: what other areas of the page may use.
export { AiSummarySettingsDialog } from './AiSummarySettingsDialog';
export { loadSavedSummaries, resetSummaryStateForTests, type SummaryEvent } from './summaryStore';
export { usePaneSummary } from './usePaneSummary';
