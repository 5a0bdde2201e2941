import { afterAll, afterEach, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { act } from 'react';
import type { FakeHost } from '../foundations/bridge/fakeHost';
import { ConversationPane } from '../conversation';
import type { ConversationSummary } from '../records';
import {
  queryButton,
  render,
  settle,
  type Rendered,
  BACKUP,
  NOW,
  ZONE,
  emitSummary,
  flush,
  summaryHost,
} from '../testing';
import { SummaryCard } from './SummaryCard';
import {
  CLOUD_ENGINE,
  COLLAPSED_KEY,
  SUMMARY_DIALOG_EVENT,
  loadSavedSummaries,
  startSummary,
  summaryKey,
  type PersistedSummary,
} from './summaryStore';
import { SUMMARIZE_TITLE } from './usePaneSummary';

let host: FakeHost;
let view: Rendered | null = null;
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
  view?.unmount();
  view = null;
  host.uninstall();
  vi.useRealTimers();
});

function saved(chatId: number, text: string, generatedAt = NOW): PersistedSummary {
  return {
    chat_id: chatId,
    text,
    engine_label: 'Google Gemini',
    cloud: true,
    generated_at: generatedAt,
  };
}

async function loaded(...summaries: PersistedSummary[]) {
  host.on('load_ai_summaries', () => summaries);
  await loadSavedSummaries(BACKUP);
}

const card = () => document.querySelector<HTMLElement>('section[aria-label="AI summary"]');
const buttonNamed = (name: string) => queryButton(document, name, ['exact', 'label', 'title']);

// The copy button's label: the shown text of its reserved-width label.
const copyLabel = () => {
  const button = queryButton(document, 'Copied ✓');
  return button?.querySelector('span:not([aria-hidden])>span:not([aria-hidden])')?.textContent;
};
const copyButton = () => queryButton(document, 'Copied ✓');

describe('the card', () => {
  it('reads "Copied ✓" for 1500 ms after copying', async () => {
    await loaded(saved(7, 'The whole summary.'));
    const writeText = vi.fn(() => Promise.resolve());
    Object.defineProperty(navigator, 'clipboard', { value: { writeText }, configurable: true });
    vi.useRealTimers();
    vi.useFakeTimers();
    view = render(<SummaryCard backupId={BACKUP} chatId={7} />);
    await act(async () => {
      copyButton()!.click();
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(writeText).toHaveBeenCalledWith('The whole summary.');
    expect(copyLabel()).toBe('Copied ✓');
    await act(() => vi.advanceTimersByTimeAsync(1499));
    expect(copyLabel()).toBe('Copied ✓');
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(copyLabel()).toBe('Copy');
  });

  it.each([
    ['today', Date.UTC(2024, 2, 5, 14, 5), '· generated 9:05 AM'],
    ['an earlier day', Date.UTC(2024, 2, 4, 14, 5), '· generated Mar 4, 9:05 AM'],
    [
      'late yesterday, which is today in UTC',
      Date.UTC(2024, 2, 5, 3, 30),
      '· generated Mar 4, 10:30 PM',
    ],
  ])('names the time of a summary made %s', async (_case, at, shown) => {
    await loaded(saved(7, 'text', at));
    view = render(<SummaryCard backupId={BACKUP} chatId={7} />);
    expect(card()?.querySelector('[data-testid=summary-generated]')?.textContent).toBe(shown);
    expect(card()?.textContent).toContain('AI summary · Google Gemini');
  });

  it('shows model text literally, line breaks kept', async () => {
    await loaded(saved(7, '<b>x</b>\nsecond line'));
    view = render(<SummaryCard backupId={BACKUP} chatId={7} />);
    const body = card()!.querySelector<HTMLElement>('[data-testid=summary-text]')!;
    expect(body.textContent).toBe('<b>x</b>\nsecond line');
    expect(body.querySelector('b')).toBeNull();
    expect(body.className).toContain('whitespace-pre-wrap');
    expect(card()!.textContent).toContain(
      'It is saved with this backup; closing the card only hides it.',
    );
  });

  it('collapses into its title line and remembers it across pages', async () => {
    await loaded(saved(7, 'text'), saved(8, 'other'));
    localStorage.setItem(COLLAPSED_KEY, JSON.stringify([summaryKey(BACKUP, 8)]));
    view = render(<SummaryCard backupId={BACKUP} chatId={7} />);
    act(() => buttonNamed('Collapse')!.click());
    expect(card()!.querySelector('[data-testid=summary-text]')).toBeNull();
    expect(JSON.parse(localStorage.getItem(COLLAPSED_KEY)!)).toEqual(['u1:8', 'u1:7']);
    act(() => buttonNamed('Show the summary')!.click());
    expect(card()!.querySelector('[data-testid=summary-text]')?.textContent).toBe('text');
    expect(JSON.parse(localStorage.getItem(COLLAPSED_KEY)!)).toEqual(['u1:8']);
  });

  it('while running: progress, then text, with dots and no Copy or Regenerate', async () => {
    view = render(<SummaryCard backupId={BACKUP} chatId={7} />);
    await settle(async () => {
      startSummary(BACKUP, 7, CLOUD_ENGINE, { fromMs: null, toMs: null });
      await flush();
    });
    await settle(() => emitSummary(host, 7, { reset: true }));
    await settle(() => emitSummary(host, 7, { progress: 'Combining part summaries…' }));
    const body = () => card()!.querySelector('[data-testid=summary-text]')!;
    expect(body().querySelector('em')?.textContent).toBe('Combining part summaries…');
    expect(body().querySelector('[aria-label="Summarizing…"]')).not.toBeNull();
    const footer = () => card()!.querySelector('[data-testid=summary-footer]')?.textContent;
    expect(footer()).toBe(
      'Assistive summary from Google Gemini. This conversation is being sent there to generate it. Not a verbatim record and never part of the verified export.',
    );
    expect(copyButton()).toBeUndefined();
    expect(buttonNamed('Regenerate')).toBeUndefined();
    await settle(() => emitSummary(host, 7, { delta: 'Half' }));
    expect(body().querySelector('em')).toBeNull();
    expect(body().textContent).toBe('Half');
    await settle(() => emitSummary(host, 7, { error: 'cloudUnreachable' }));
    expect(card()!.querySelector('[data-testid=summary-error]')?.textContent).toBe(
      "Couldn't reach the AI service. Check your internet connection.",
    );
    // Nothing was made, so the card says nothing of a summary sent and saved.
    expect(footer()).toBe('No summary was made, and nothing was saved with this backup.');
    expect(buttonNamed('Regenerate')).toBeDefined();
    expect(copyButton()).toBeUndefined();
  });
});

describe('in the message pane', () => {
  const conversation: ConversationSummary = {
    id: 7,
    guid: 'chat7',
    display_name: 'Ann',
    is_group: false,
    participants: ['+15551234'],
    last_message_date_ms: NOW,
    last_message_preview: null,
    deleted_count: 0,
    has_live_messages: true,
  };
  async function pane() {
    view = render(
      <ConversationPane
        backupId={BACKUP}
        conversation={conversation}
        messages={[]}
        contacts={{}}
        isGroup={false}
        scrollTarget={null}
        deletedOnly={false}
      />,
    );
    await settle(flush);
  }

  it('closing hides the card; the header button shows it again without asking anything', async () => {
    await loaded(saved(7, 'Saved before.'));
    localStorage.setItem(COLLAPSED_KEY, JSON.stringify([summaryKey(BACKUP, 7)]));
    await loadSavedSummaries('other backup');
    await pane();
    expect(card()?.textContent).toContain('AI summary · Google Gemini');
    act(() => buttonNamed('Close summary')!.click());
    expect(card()).toBeNull();
    const opened = vi.fn();
    window.addEventListener(SUMMARY_DIALOG_EVENT, opened);
    await settle(async () => {
      buttonNamed(SUMMARIZE_TITLE)!.click();
      await flush();
    });
    window.removeEventListener(SUMMARY_DIALOG_EVENT, opened);
    expect(card()!.querySelector('[data-testid=summary-text]')?.textContent).toBe('Saved before.');
    expect(opened).not.toHaveBeenCalled();
    expect(host.callsOf('summarize_conversation')).toEqual([]);
    expect(localStorage.getItem(COLLAPSED_KEY)).toBe('[]');
  });

  it('the header button opens the dialog for this conversation when there is no summary', async () => {
    host.on('estimate_summary', () => ({ messages: 3, first_ms: NOW, last_ms: NOW }));
    await pane();
    expect(card()).toBeNull();
    await settle(async () => {
      buttonNamed(SUMMARIZE_TITLE)!.click();
      await flush();
    });
    expect(document.querySelector('[role=dialog]')?.getAttribute('aria-label')).toBe(
      'Summarize conversation',
    );
    expect(host.callsOf('estimate_summary')).toEqual([
      { udid: BACKUP, chatId: 7, fromMs: null, toMs: null },
    ]);
    act(() => buttonNamed('Cancel')!.click());
    expect(document.querySelector('[role=dialog]')).toBeNull();
    // Another backup's request is for another pane.
    await settle(async () => {
      window.dispatchEvent(
        new CustomEvent(SUMMARY_DIALOG_EVENT, { detail: { udid: 'u2', chatId: 7 } }),
      );
      await flush();
    });
    expect(document.querySelector('[role=dialog]')).toBeNull();
  });

  it('offers no button while the engine is unusable', async () => {
    host.on('ai_engine_status', () => ({ usable: false }));
    await pane();
    expect(buttonNamed(SUMMARIZE_TITLE)).toBeUndefined();
  });
});
