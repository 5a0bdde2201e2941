import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeHost } from '../foundations/bridge/fakeHost';
import { deferred, BACKUP, NOW, ZONE, emitSummary, flush, summaryHost } from '../testing';
import {
  CLOUD_ENGINE,
  COLLAPSED_KEY,
  INTERRUPTED_TEXT,
  SUMMARY_DIALOG_EVENT,
  loadSavedSummaries,
  requestSummary,
  startSummary,
  summaryEntries,
  summaryErrorText,
  summaryKey,
  type PersistedSummary,
} from './summaryStore';

const ALL = { fromMs: null, toMs: null };
const entryOf = (chatId: number, udid = BACKUP) => summaryEntries.get(summaryKey(udid, chatId));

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

describe('a run', () => {
  it('applies progress, deltas, a reset and done, then saves exactly what it shows', async () => {
    startSummary(BACKUP, 7, CLOUD_ENGINE, { fromMs: 1000, toMs: 2000 });
    await flush();
    expect(host.callsOf('summarize_conversation')).toEqual([
      { udid: BACKUP, chatId: 7, fromMs: 1000, toMs: 2000 },
    ]);
    emitSummary(host, 7, { reset: true }, { progress: 'Summarizing part 1 of 2…' });
    expect(entryOf(7)).toMatchObject({ progress: 'Summarizing part 1 of 2…', text: '' });
    emitSummary(host, 7, { delta: 'Draft' });
    expect(entryOf(7)).toMatchObject({ progress: null, text: 'Draft' });
    emitSummary(host, 7, { reset: true }, { delta: 'Ann ' }, { delta: 'asked.' });
    expect(host.callsOf('save_ai_summary')).toEqual([]);
    emitSummary(host, 7, { done: true });
    expect(entryOf(7)).toMatchObject({
      done: true,
      error: null,
      text: 'Ann asked.',
      generatedAt: NOW,
    });
    expect(host.callsOf('save_ai_summary')).toEqual([
      {
        id: BACKUP,
        summary: {
          chat_id: 7,
          text: 'Ann asked.',
          engine_label: 'Google Gemini',
          cloud: true,
          generated_at: NOW,
        },
      },
    ]);
  });

  it('ignores events of another backup or of a conversation without an entry', async () => {
    startSummary(BACKUP, 7, CLOUD_ENGINE, ALL);
    await flush();
    emitSummary(host, 7, { reset: true });
    host.emit('ai-summary', { ...{ udid: 'other', chat_id: 7 }, delta: 'x', done: true });
    emitSummary(host, 8, { delta: 'y', done: true });
    expect(entryOf(7)?.text).toBe('');
    expect(entryOf(8)).toBeUndefined();
    expect(host.callsOf('save_ai_summary')).toEqual([]);
  });

  it.each([
    ['provider:Quota of the key <b>used up</b>', 'Quota of the key <b>used up</b>'],
    ['contextTooLong', 'This conversation is too long for the model to summarize.'],
    [
      'cloudAuth',
      "The AI service didn't accept this app's credentials. Summaries are unavailable until that is fixed.",
    ],
    ['cloudRateLimited', 'AI summaries are busy right now. Try again in a moment.'],
    ['cloudUnreachable', "Couldn't reach the AI service. Check your internet connection."],
    ['cloudFailed', "The AI summary couldn't be generated. Try again in a moment."],
    ['failed', "The summary couldn't be generated. Try again in a moment."],
    ['toString', "The summary couldn't be generated. Try again in a moment."],
  ])('shows the error %s as text', async (code, text) => {
    expect(summaryErrorText(code)).toBe(text);
    startSummary(BACKUP, 7, CLOUD_ENGINE, ALL);
    await flush();
    emitSummary(host, 7, { reset: true }, { error: code });
    expect(entryOf(7)).toMatchObject({ error: text, done: false });
    expect(host.callsOf('save_ai_summary')).toEqual([]);
  });

  it('marks the other running summary interrupted, and leaves finished ones alone', async () => {
    startSummary(BACKUP, 1, CLOUD_ENGINE, ALL);
    await flush();
    emitSummary(host, 1, { reset: true }, { delta: 'one', done: true });
    startSummary(BACKUP, 2, CLOUD_ENGINE, ALL);
    await flush();
    emitSummary(host, 2, { reset: true }, { delta: 'half' });
    startSummary(BACKUP, 3, CLOUD_ENGINE, ALL);
    expect(entryOf(1)).toMatchObject({ done: true, error: null, text: 'one' });
    expect(entryOf(2)).toMatchObject({ error: INTERRUPTED_TEXT, text: 'half' });
    expect(entryOf(3)).toMatchObject({ error: null, done: false, text: '' });
  });

  it('shows the refusal of summarize_conversation unchanged', async () => {
    host.fail('summarize_conversation', 'Could not open the backup: no Manifest.db');
    startSummary(BACKUP, 7, CLOUD_ENGINE, ALL);
    await flush();
    expect(entryOf(7)).toMatchObject({
      error: 'Could not open the backup: no Manifest.db',
      done: false,
      text: '',
    });
  });

  it('a new start for the same key forgets the old text and its collapsed mark', async () => {
    localStorage.setItem(COLLAPSED_KEY, JSON.stringify([summaryKey(BACKUP, 7), 'u2:1']));
    startSummary(BACKUP, 7, CLOUD_ENGINE, ALL);
    expect(JSON.parse(localStorage.getItem(COLLAPSED_KEY)!)).toEqual(['u2:1']);
    await flush();
    emitSummary(host, 7, { reset: true }, { delta: 'first', done: true });
    startSummary(BACKUP, 7, CLOUD_ENGINE, ALL);
    expect(entryOf(7)).toMatchObject({ text: '', done: false, generatedAt: null });
  });
});

describe('the order of subscribing, asking and answering', () => {
  it('asks for no summary before the subscription is registered', async () => {
    const registered = deferred<void>();
    class HeldListen extends FakeHost {
      override async postMessage(handler: string, body: string): Promise<string> {
        if (body.includes('plugin:event|listen')) await registered.promise;
        return super.postMessage(handler, body);
      }
    }
    host.uninstall();
    host = new HeldListen()
      .on('summarize_conversation', () => null)
      .on('save_ai_summary', () => null)
      .install();
    startSummary(BACKUP, 7, CLOUD_ENGINE, ALL);
    await flush();
    expect(host.callsOf('summarize_conversation')).toEqual([]);
    registered.resolve();
    await flush();
    expect(host.callsOf('summarize_conversation')).toHaveLength(1);
    // The quickest run there is: both its events arrive, none is lost.
    emitSummary(
      host,
      7,
      { reset: true },
      { delta: 'There are no messages to summarize.' },
      { done: true },
    );
    expect(entryOf(7)).toMatchObject({ text: 'There are no messages to summarize.', done: true });
  });

  it('a failed subscription fails the entry, sends nothing, and is tried again next time', async () => {
    let refuse = true;
    class RefusingListen extends FakeHost {
      override async postMessage(handler: string, body: string): Promise<string> {
        if (refuse && body.includes('plugin:event|listen')) {
          return JSON.stringify({ ok: false, error: 'The event plugin is not ready.' });
        }
        return super.postMessage(handler, body);
      }
    }
    host.uninstall();
    host = new RefusingListen().on('summarize_conversation', () => null).install();
    startSummary(BACKUP, 7, CLOUD_ENGINE, ALL);
    await flush();
    expect(entryOf(7)?.error).toBe('The event plugin is not ready.');
    expect(host.callsOf('summarize_conversation')).toEqual([]);
    refuse = false;
    startSummary(BACKUP, 7, CLOUD_ENGINE, ALL);
    await flush();
    expect(host.callsOf('summarize_conversation')).toHaveLength(1);
    expect(entryOf(7)?.error).toBeNull();
  });

  it("drops the old run's events until the new run begins, whenever the answer comes", async () => {
    startSummary(BACKUP, 7, CLOUD_ENGINE, ALL);
    await flush();
    emitSummary(host, 7, { reset: true }, { delta: 'old run ' });
    const answer = deferred();
    host.on('summarize_conversation', () => answer.promise);
    startSummary(BACKUP, 7, CLOUD_ENGINE, ALL);
    await flush();
    emitSummary(host, 7, { delta: 'more of the old run' }, { done: true });
    expect(entryOf(7)).toMatchObject({ text: '', done: false });
    expect(host.callsOf('save_ai_summary')).toEqual([]);
    // The web view can hand over the new run's first events before the answer sent ahead of them.
    emitSummary(host, 7, { reset: true }, { delta: 'new ' });
    answer.resolve(null);
    await flush();
    emitSummary(host, 7, { delta: 'run' }, { done: true });
    expect(entryOf(7)).toMatchObject({ text: 'new run', done: true });
    expect(host.callsOf('save_ai_summary').map((call) => call.summary)).toMatchObject([
      { text: 'new run' },
    ]);
  });
});

describe('requestSummary', () => {
  it('opens the dialog through the window event when the engine is usable', async () => {
    const asked: unknown[] = [];
    const listener = (event: Event) => asked.push((event as CustomEvent).detail);
    window.addEventListener(SUMMARY_DIALOG_EVENT, listener);
    await requestSummary(BACKUP, 7);
    await requestSummary(BACKUP, 8);
    window.removeEventListener(SUMMARY_DIALOG_EVENT, listener);
    expect(asked).toEqual([
      { udid: BACKUP, chatId: 7 },
      { udid: BACKUP, chatId: 8 },
    ]);
    // The status is asked for once per page.
    expect(host.callsOf('ai_engine_status')).toHaveLength(1);
  });

  it.each([
    ['reports it unusable', (h: FakeHost) => h.on('ai_engine_status', () => ({ usable: false }))],
    ['fails', (h: FakeHost) => h.fail('ai_engine_status', 'no engine')],
  ])('warns and opens nothing when the status %s', async (_case, setUp) => {
    setUp(host);
    const listener = vi.fn();
    window.addEventListener(SUMMARY_DIALOG_EVENT, listener);
    await requestSummary(BACKUP, 7);
    await requestSummary(BACKUP, 7);
    window.removeEventListener(SUMMARY_DIALOG_EVENT, listener);
    expect(listener).not.toHaveBeenCalled();
    expect(host.callsOf('plugin:dialog|message')[0]).toMatchObject({
      message: "AI summaries aren't available right now.",
      title: 'AI summaries',
      kind: 'warning',
    });
    expect(host.callsOf('ai_engine_status')).toHaveLength(1);
  });
});

describe('loadSavedSummaries', () => {
  const saved = (chatId: number, text: string): PersistedSummary => ({
    chat_id: chatId,
    text,
    engine_label: 'Google Gemini',
    cloud: true,
    generated_at: NOW - 86_400_000,
  });

  it('adds saved summaries, collapsed as stored, and keeps an entry made in this page', async () => {
    host.on('load_ai_summaries', () => [saved(1, 'saved one'), saved(2, 'saved two')]);
    localStorage.setItem(COLLAPSED_KEY, JSON.stringify([summaryKey(BACKUP, 2)]));
    startSummary(BACKUP, 1, CLOUD_ENGINE, ALL);
    await flush();
    emitSummary(host, 1, { reset: true }, { delta: 'running' });
    await loadSavedSummaries(BACKUP);
    expect(entryOf(1)).toMatchObject({ text: 'running', done: false });
    expect(entryOf(2)).toEqual({
      text: 'saved two',
      done: true,
      error: null,
      progress: null,
      generatedAt: NOW - 86_400_000,
      collapsed: true,
      engine: { label: 'Google Gemini', cloud: true },
    });
    await loadSavedSummaries(BACKUP);
    expect(host.callsOf('load_ai_summaries')).toEqual([{ id: BACKUP }]);
  });

  it('an unreadable collapsed list counts as empty', async () => {
    host.on('load_ai_summaries', () => [saved(2, 'two')]);
    localStorage.setItem(COLLAPSED_KEY, '{not json');
    await loadSavedSummaries(BACKUP);
    expect(entryOf(2)?.collapsed).toBe(false);
  });

  it('tries again on the next call after a failure', async () => {
    host.fail('load_ai_summaries', 'bridge gone');
    await loadSavedSummaries(BACKUP);
    expect(entryOf(3)).toBeUndefined();
    host.on('load_ai_summaries', () => [saved(3, 'three')]);
    await loadSavedSummaries(BACKUP);
    expect(entryOf(3)?.text).toBe('three');
    expect(host.callsOf('load_ai_summaries')).toHaveLength(2);
  });
});
