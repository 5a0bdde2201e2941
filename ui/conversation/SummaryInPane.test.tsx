// The summary card and the header's summary button as the message pane shows them.
import { afterEach, describe, expect, it, vi } from 'vitest';
import { act } from 'react';
import type { ConversationSummary } from '../records';
import {
  COLLAPSED_KEY,
  loadSavedSummaries,
  SUMMARIZE_TITLE,
  SUMMARY_DIALOG_EVENT,
  summaryKey,
} from '../summaries';
import { buttonNamed, card, installSummaryHost, loaded, saved } from '../summaries/testSummaries';
import { render, settle, type Rendered, BACKUP, NOW, flush } from '../testing';
import { ConversationPane } from './ConversationPane';

const host = installSummaryHost();
let view: Rendered | null = null;
afterEach(() => {
  view?.unmount();
  view = null;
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
    await loaded(host(), saved(7, 'Saved before.'));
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
    expect(host().callsOf('summarize_conversation')).toEqual([]);
    expect(localStorage.getItem(COLLAPSED_KEY)).toBe('[]');
  });

  it('the header button opens the dialog for this conversation when there is no summary', async () => {
    host().on('estimate_summary', () => ({ messages: 3, first_ms: NOW, last_ms: NOW }));
    await pane();
    expect(card()).toBeNull();
    await settle(async () => {
      buttonNamed(SUMMARIZE_TITLE)!.click();
      await flush();
    });
    expect(document.querySelector('[role=dialog]')?.getAttribute('aria-label')).toBe(
      'Summarize conversation',
    );
    expect(host().callsOf('estimate_summary')).toEqual([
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
    host().on('ai_engine_status', () => ({ usable: false }));
    await pane();
    expect(buttonNamed(SUMMARIZE_TITLE)).toBeUndefined();
  });
});
