import { afterEach, describe, expect, it, vi } from 'vitest';
import { act } from 'react';
import { BACKUP, queryButton, render, settle, type Rendered, emitSummary, flush } from '../testing';
import { SummaryCard } from './SummaryCard';
import { CLOUD_ENGINE, COLLAPSED_KEY, startSummary, summaryKey } from './summaryStore';
import { buttonNamed, card, installSummaryHost, loaded, saved } from './testSummaries';

const host = installSummaryHost();
let view: Rendered | null = null;
afterEach(() => {
  view?.unmount();
  view = null;
});

// The copy button's label: the shown text of its reserved-width label.
const copyLabel = () => {
  const button = queryButton(document, 'Copied ✓');
  return button?.querySelector('span:not([aria-hidden])>span:not([aria-hidden])')?.textContent;
};
const copyButton = () => queryButton(document, 'Copied ✓');

describe('the card', () => {
  it('reads "Copied ✓" for 1500 ms after copying', async () => {
    await loaded(host(), saved(7, 'The whole summary.'));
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
    await loaded(host(), saved(7, 'text', at));
    view = render(<SummaryCard backupId={BACKUP} chatId={7} />);
    expect(card()?.querySelector('[data-testid=summary-generated]')?.textContent).toBe(shown);
    expect(card()?.textContent).toContain('AI summary · Google Gemini');
  });

  it('shows model text literally, line breaks kept', async () => {
    await loaded(host(), saved(7, '<b>x</b>\nsecond line'));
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
    await loaded(host(), saved(7, 'text'), saved(8, 'other'));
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
    await settle(() => emitSummary(host(), 7, { reset: true }));
    await settle(() => emitSummary(host(), 7, { progress: 'Combining part summaries…' }));
    const body = () => card()!.querySelector('[data-testid=summary-text]')!;
    expect(body().querySelector('em')?.textContent).toBe('Combining part summaries…');
    expect(body().querySelector('[aria-label="Summarizing…"]')).not.toBeNull();
    const footer = () => card()!.querySelector('[data-testid=summary-footer]')?.textContent;
    expect(footer()).toBe(
      'Assistive summary from Google Gemini. This conversation is being sent there to generate it. Not a verbatim record and never part of the verified export.',
    );
    expect(copyButton()).toBeUndefined();
    expect(buttonNamed('Regenerate')).toBeUndefined();
    await settle(() => emitSummary(host(), 7, { delta: 'Half' }));
    expect(body().querySelector('em')).toBeNull();
    expect(body().textContent).toBe('Half');
    await settle(() => emitSummary(host(), 7, { error: 'cloudUnreachable' }));
    expect(card()!.querySelector('[data-testid=summary-error]')?.textContent).toBe(
      "Couldn't reach the AI service. Check your internet connection.",
    );
    // Nothing was made, so the card says nothing of a summary sent and saved.
    expect(footer()).toBe('No summary was made, and nothing was saved with this backup.');
    expect(buttonNamed('Regenerate')).toBeDefined();
    expect(copyButton()).toBeUndefined();
  });
});
