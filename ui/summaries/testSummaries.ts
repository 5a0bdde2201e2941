// What the suites of the summary card share: a summary host on a fixed clock and zone, saved
// summaries to load, and the card and its buttons as the reader finds them.
import { afterAll, afterEach, beforeAll, beforeEach, vi } from 'vitest';
import type { FakeHost } from '../foundations/bridge/fakeHost';
import { BACKUP, NOW, queryButton, summaryHost, ZONE } from '../testing';
import { loadSavedSummaries, type PersistedSummary } from './summaryStore';

/** Gives each test of the suite a fresh summary host at `NOW` in `ZONE`; returns the current one. */
export function installSummaryHost(): () => FakeHost {
  let host: FakeHost;
  const zone = process.env.TZ;
  beforeAll(() => {
    process.env.TZ = ZONE;
  });
  afterAll(() => {
    process.env.TZ = zone;
  });
  beforeEach(() => {
    vi.useFakeTimers({ toFake: ['Date'] });
    vi.setSystemTime(NOW);
    host = summaryHost();
  });
  afterEach(() => {
    host.uninstall();
    vi.useRealTimers();
  });
  return () => host;
}

export function saved(chatId: number, text: string, generatedAt = NOW): PersistedSummary {
  return {
    chat_id: chatId,
    text,
    engine_label: 'Google Gemini',
    cloud: true,
    generated_at: generatedAt,
  };
}

/** The saved summaries of `BACKUP`, as the page loads them when the backup opens. */
export async function loaded(host: FakeHost, ...summaries: PersistedSummary[]) {
  host.on('load_ai_summaries', () => summaries);
  await loadSavedSummaries(BACKUP);
}

export const card = () => document.querySelector<HTMLElement>('section[aria-label="AI summary"]');
export const buttonNamed = (name: string) =>
  queryButton(document, name, ['exact', 'label', 'title']);
