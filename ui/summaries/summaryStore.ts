// The page-wide summary state: every entry by backup and conversation, the closed cards, the
// backups whose saved summaries were asked for and the engine's status. It lives as long as the
// page; views read it through useSummaryVersion and redraw when notifySummaryViews fires.
import { useSyncExternalStore } from 'react';
import {
  errorTextOf,
  invokeCommand,
  listenEvent,
  showMessage,
  type VlmEvent,
  readStored,
  writeStored,
} from '../foundations';

export interface SummaryEngine {
  label: string;
  cloud: boolean;
}

export interface SummaryEntry {
  text: string;
  done: boolean;
  error: string | null;
  progress: string | null;
  generatedAt: number | null;
  collapsed: boolean;
  engine: SummaryEngine;
}

export interface SummaryEvent {
  udid: string;
  chat_id: number;
  delta: string | null;
  reset: boolean;
  done: boolean;
  error: string | null;
  progress: string | null;
}

export interface PersistedSummary {
  chat_id: number;
  text: string;
  engine_label: string;
  cloud: boolean;
  generated_at: number;
}

export interface SummaryRange {
  fromMs: number | null;
  toMs: number | null;
}

/** The engine the page names and saves for every summary it starts. */
export const CLOUD_ENGINE: SummaryEngine = { label: 'Google Gemini', cloud: true };

export const COLLAPSED_KEY = 'vlm.ai-collapsed';
export const SUMMARY_DIALOG_EVENT = 'vlm-summarize-dialog';
export const INTERRUPTED_TEXT = 'Interrupted by another summary. Regenerate to run it again.';
export const UNAVAILABLE_TEXT = "AI summaries aren't available right now.";

export interface SummaryDialogRequest {
  udid: string;
  chatId: number;
}

export const summaryEntries = new Map<string, SummaryEntry>();
export const closedSummaries = new Set<string>();
export const loadedSummaryBackups = new Set<string>();

export function summaryKey(backupId: string, chatId: number): string {
  return `${backupId}:${chatId}`;
}

export function isRunning(entry: SummaryEntry): boolean {
  return !entry.done && entry.error === null;
}

// --- the change signal ---

const views = new Set<() => void>();
let version = 0;

export function notifySummaryViews(): void {
  version += 1;
  for (const view of views) view();
}

function subscribe(view: () => void): () => void {
  views.add(view);
  return () => views.delete(view);
}

/** Redraws the calling view on every change; entries are changed in place. */
export function useSummaryVersion(): number {
  return useSyncExternalStore(subscribe, () => version);
}

// --- the collapsed keys, read anew on every use ---

export function collapsedKeys(): string[] {
  try {
    const parsed: unknown = JSON.parse(readStored(COLLAPSED_KEY) ?? '[]');
    return Array.isArray(parsed) ? parsed.filter((key) => typeof key === 'string') : [];
  } catch {
    return [];
  }
}

function storeCollapsed(key: string, collapsed: boolean): void {
  const others = collapsedKeys().filter((stored) => stored !== key);
  writeStored(COLLAPSED_KEY, JSON.stringify(collapsed ? [...others, key] : others));
}

export function setSummaryCollapsed(key: string, collapsed: boolean): void {
  const entry = summaryEntries.get(key);
  if (entry) entry.collapsed = collapsed;
  storeCollapsed(key, collapsed);
  notifySummaryViews();
}

export function expandSummary(backupId: string, chatId: number): void {
  setSummaryCollapsed(summaryKey(backupId, chatId), false);
}

export function setSummaryClosed(key: string, closed: boolean): void {
  if (closed) closedSummaries.add(key);
  else closedSummaries.delete(key);
  notifySummaryViews();
}

// --- the engine ---

interface EngineStatusAnswer {
  usable?: unknown;
  credential?: unknown;
  credential_file?: unknown;
}

/** What the dialog says when the model service has no credential to be asked with. */
export interface MissingCredential {
  /** Where the credential file belongs; null when the back end could not tell. */
  file: string | null;
}

let engineStatus: Promise<boolean> | null = null;
let engineUsableNow: boolean | null = null;
let missingCredentialNow: MissingCredential | null = null;

/** Whether summaries can be made; asked once per page, a failed query counts as not usable. */
export function engineUsable(): Promise<boolean> {
  engineStatus ??= invokeCommand<EngineStatusAnswer | null>('ai_engine_status').then(
    (status) => {
      // Only an answer that says so counts as missing: an older back end does not tell.
      missingCredentialNow =
        status?.credential === false
          ? { file: typeof status.credential_file === 'string' ? status.credential_file : null }
          : null;
      return status?.usable === true;
    },
    () => false,
  );
  return engineStatus.then((usable) => {
    if (engineUsableNow !== usable) {
      engineUsableNow = usable;
      notifySummaryViews();
    }
    return usable;
  });
}

/** Set when the engine status said no usable credential file is there. */
export function missingCredential(): MissingCredential | null {
  return missingCredentialNow;
}

/** The status once known, else null (and the query is started). */
export function knownEngineUsable(): boolean | null {
  if (engineUsableNow === null) void engineUsable();
  return engineUsableNow;
}

// --- asking for and starting a summary ---

export async function requestSummary(backupId: string, chatId: number): Promise<void> {
  // The one answer that may change while the page lives: a credential set up since.
  if (missingCredentialNow !== null) engineStatus = null;
  if (!(await engineUsable())) {
    await showMessage(UNAVAILABLE_TEXT, { title: 'AI summaries', kind: 'warning' }).catch(
      () => undefined,
    );
    return;
  }
  const detail: SummaryDialogRequest = { udid: backupId, chatId };
  window.dispatchEvent(new CustomEvent(SUMMARY_DIALOG_EVENT, { detail }));
}

function freshEntry(engine: SummaryEngine, error: string | null = null): SummaryEntry {
  return {
    text: '',
    done: false,
    error,
    progress: null,
    generatedAt: null,
    collapsed: false,
    engine,
  };
}

// One subscription per page. Until it is registered with the host, no summary is asked for:
// events sent before that would be lost.
let subscription: Promise<unknown> | null = null;

function subscribeOnce(): Promise<unknown> {
  subscription ??= listenEvent<SummaryEvent>('ai-summary', applySummaryEvent).catch(
    (failure: unknown) => {
      subscription = null;
      throw failure;
    },
  );
  return subscription;
}

// Keys whose new run has not begun in the event stream yet. Events carry no run id: until the
// run's first event (a reset) arrives, events for the key are those of the run it replaced, which
// can still be on their way. The command's answer cannot tell: the web view may hand the page an
// event before the answer that the host sent ahead of it.
const runsNotBegun = new Map<string, object>();

export function startSummary(
  backupId: string,
  chatId: number,
  engine: SummaryEngine,
  range: SummaryRange,
): void {
  const key = summaryKey(backupId, chatId);
  for (const [other, entry] of summaryEntries) {
    if (other !== key && isRunning(entry)) entry.error = INTERRUPTED_TEXT;
  }
  storeCollapsed(key, false);
  closedSummaries.delete(key);
  const run = {};
  summaryEntries.set(key, freshEntry(engine));
  runsNotBegun.set(key, run);
  notifySummaryViews();

  const failed = (failure: unknown) => {
    if (runsNotBegun.get(key) !== run) return;
    runsNotBegun.delete(key);
    summaryEntries.set(key, freshEntry(engine, errorTextOf(failure)));
    notifySummaryViews();
  };
  subscribeOnce().then(() => {
    // A newer start for this key has taken over.
    if (runsNotBegun.get(key) !== run) return;
    invokeCommand('summarize_conversation', {
      udid: backupId,
      chatId,
      fromMs: range.fromMs,
      toMs: range.toMs,
    }).catch(failed);
  }, failed);
}

const ERROR_TEXTS: Record<string, string> = {
  contextTooLong: 'This conversation is too long for the model to summarize.',
  cloudAuth:
    "The AI service didn't accept this app's credentials. Summaries are unavailable until that is fixed.",
  cloudRateLimited: 'AI summaries are busy right now. Try again in a moment.',
  cloudUnreachable: "Couldn't reach the AI service. Check your internet connection.",
  cloudFailed: "The AI summary couldn't be generated. Try again in a moment.",
};
const PROVIDER_PREFIX = 'provider:';

export function summaryErrorText(code: string): string {
  if (code.startsWith(PROVIDER_PREFIX)) return code.slice(PROVIDER_PREFIX.length);
  return Object.hasOwn(ERROR_TEXTS, code)
    ? ERROR_TEXTS[code]!
    : "The summary couldn't be generated. Try again in a moment.";
}

export function applySummaryEvent({ payload }: VlmEvent<SummaryEvent>): void {
  const key = summaryKey(payload.udid, payload.chat_id);
  const entry = summaryEntries.get(key);
  if (!entry) return;
  if (runsNotBegun.has(key)) {
    if (!payload.reset) return;
    runsNotBegun.delete(key);
  }
  if (payload.progress) entry.progress = payload.progress;
  if (payload.reset) entry.text = '';
  if (payload.delta) {
    entry.progress = null;
    entry.text += payload.delta;
  }
  if (payload.done) {
    entry.done = true;
    entry.generatedAt = Date.now();
    const summary: PersistedSummary = {
      chat_id: payload.chat_id,
      text: entry.text,
      engine_label: entry.engine.label,
      cloud: entry.engine.cloud,
      generated_at: entry.generatedAt,
    };
    // The summary stays shown when it cannot be saved.
    invokeCommand('save_ai_summary', { id: payload.udid, summary }).catch(() => undefined);
  }
  if (payload.error) entry.error = summaryErrorText(payload.error);
  notifySummaryViews();
}

// --- the saved summaries of a backup ---

export async function loadSavedSummaries(backupId: string): Promise<void> {
  if (loadedSummaryBackups.has(backupId)) return;
  loadedSummaryBackups.add(backupId);
  let saved: PersistedSummary[];
  try {
    saved =
      (await invokeCommand<PersistedSummary[] | null>('load_ai_summaries', { id: backupId })) ?? [];
  } catch {
    loadedSummaryBackups.delete(backupId);
    return;
  }
  const collapsed = new Set(collapsedKeys());
  for (const summary of saved) {
    const key = summaryKey(backupId, summary.chat_id);
    // A summary running or made in this page is newer than the saved one.
    if (summaryEntries.has(key)) continue;
    summaryEntries.set(key, {
      text: summary.text,
      done: true,
      error: null,
      progress: null,
      generatedAt: summary.generated_at,
      collapsed: collapsed.has(key),
      engine: { label: summary.engine_label, cloud: summary.cloud },
    });
  }
  if (saved.length > 0) notifySummaryViews();
}

/** The header button: a summary already here is shown again; otherwise the dialog is asked for. */
export function summarizeFromHeader(backupId: string, chatId: number): void {
  const key = summaryKey(backupId, chatId);
  if (summaryEntries.has(key)) {
    closedSummaries.delete(key);
    expandSummary(backupId, chatId);
    return;
  }
  void requestSummary(backupId, chatId);
}

/** Forgets everything, as a page reload does (tests only). */
export function resetSummaryStateForTests(): void {
  summaryEntries.clear();
  closedSummaries.clear();
  loadedSummaryBackups.clear();
  runsNotBegun.clear();
  engineStatus = null;
  missingCredentialNow = null;
  engineUsableNow = null;
  subscription = null;
  notifySummaryViews();
}
