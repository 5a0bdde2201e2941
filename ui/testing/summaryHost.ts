// Fixtures of the summary suites: a fake host with the summary commands and the events it sends.
import { FakeHost } from '../foundations/bridge/fakeHost';
import { resetSummaryStateForTests, type SummaryEvent } from '../summaries';

export const BACKUP = 'u1';

/** A fixed clock and zone: Tue 2024-03-05 15:00 in New York. */
export const NOW = Date.UTC(2024, 2, 5, 20, 0, 0);
export const ZONE = 'America/New_York';

export function summaryHost(): FakeHost {
  resetSummaryStateForTests();
  localStorage.clear();
  return new FakeHost()
    .on('ai_engine_status', () => ({ usable: true }))
    .on('summarize_conversation', () => null)
    .on('save_ai_summary', () => null)
    .on('load_ai_summaries', () => [])
    .on('plugin:dialog|message', () => 'Ok')
    .install();
}

export function summaryEvent(chatId: number, fields: Partial<SummaryEvent>, udid = BACKUP) {
  return {
    udid,
    chat_id: chatId,
    delta: null,
    reset: false,
    done: false,
    error: null,
    progress: null,
    ...fields,
  } satisfies SummaryEvent;
}

/** Sends events as the host does, one after the other. */
export function emitSummary(host: FakeHost, chatId: number, ...events: Partial<SummaryEvent>[]) {
  for (const fields of events) host.emit('ai-summary', summaryEvent(chatId, fields));
}

/** Lets every pending promise callback run. */
export async function flush(): Promise<void> {
  for (let i = 0; i < 3; i += 1) await new Promise((resolve) => setTimeout(resolve, 0));
}
