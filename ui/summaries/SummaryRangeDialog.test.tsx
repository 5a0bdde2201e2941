import { afterEach, describe, expect, it, vi } from 'vitest';
import { act } from 'react';
import type { FakeHost } from '../foundations/bridge/fakeHost';
import { getButton, render, settle, type Rendered, deferred, BACKUP, NOW, flush } from '../testing';
import { SummaryRangeDialog, type SummaryEstimate } from './SummaryRangeDialog';
import { requestSummary, summaryEntries, summaryKey } from './summaryStore';
import { installSummaryHost } from './testSummaries';

const DAY = 86_400_000;
const host = installSummaryHost();
let view: Rendered | null = null;
afterEach(() => {
  view?.unmount();
  view = null;
});

function estimate(messages: number, spanDays: number): SummaryEstimate {
  return { messages, first_ms: NOW - spanDays * DAY, last_ms: NOW };
}

const onClose = vi.fn();
const onStarted = vi.fn();
async function open() {
  view = render(
    <SummaryRangeDialog udid={BACKUP} chatId={7} onClose={onClose} onStarted={onStarted} />,
  );
  await settle(flush);
}

const dialog = () => document.querySelector<HTMLElement>('[role=dialog]')!;
const buttonLabels = () => [...dialog().querySelectorAll('button')].map((b) => b.textContent);
const button = (label: string) => getButton(dialog(), label, 'exact');
const field = (id: string) => document.querySelector<HTMLInputElement>(`#${id}`)!;
const estimateBox = () => document.querySelector('[data-testid=summary-estimate]')!.textContent;

async function typeDate(input: HTMLInputElement, value: string) {
  // React tracks the value it set; only the prototype's setter makes the change visible to it.
  await settle(async () => {
    Reflect.set(HTMLInputElement.prototype, 'value', value, input);
    input.dispatchEvent(new Event('input', { bubbles: true }));
    await flush();
  });
}

describe('the choice of messages', () => {
  it('a conversation of one day offers no choice', async () => {
    host().on('estimate_summary', () => ({
      messages: 1234,
      first_ms: NOW - 3_600_000,
      last_ms: NOW,
    }));
    await open();
    expect(dialog().getAttribute('aria-label')).toBe('Summarize conversation');
    expect(dialog().textContent).not.toContain('Which messages?');
    expect(dialog().textContent).toContain('Summarizes the whole conversation, on Mar 5, 2024.');
    expect(estimateBox()).toBe('(1,234 messages)');
    expect(buttonLabels()).toEqual(['Cancel', 'Summarize']);
    expect(host().callsOf('estimate_summary')).toEqual([
      { udid: BACKUP, chatId: 7, fromMs: null, toMs: null },
    ]);
  });

  it('a span of 45 days offers all time and the last 30 days', async () => {
    host().on('estimate_summary', () => estimate(50, 45));
    await open();
    expect(buttonLabels()).toEqual(['All time', 'Last 30 days', 'Cancel', 'Summarize']);
    expect(dialog().textContent).toContain('This conversation spans Jan 20 – Mar 5, 2024.');
    expect(button('All time').getAttribute('aria-pressed')).toBe('true');
  });

  it('"Last 30 days" fills From and empties To; a typed To keeps From and ends the preset', async () => {
    host().on('estimate_summary', () => estimate(50, 400));
    await open();
    expect(dialog().textContent).toContain('This conversation spans Jan 30, 2023 – Mar 5, 2024.');
    await typeDate(field('summary-to'), '2024-03-03');
    await settle(async () => {
      button('Last 30 days').click();
      await flush();
    });
    expect(field('summary-from').value).toBe('2024-02-04');
    expect(field('summary-to').value).toBe('');
    expect(button('Last 30 days').getAttribute('aria-pressed')).toBe('true');
    await typeDate(field('summary-to'), '2024-03-01');
    expect(field('summary-from').value).toBe('2024-02-04');
    expect(buttonLabels().filter((label) => label?.startsWith('Last'))).toHaveLength(2);
    expect(dialog().querySelectorAll('[aria-pressed=true]')).toHaveLength(0);
    // Local days of New York: from its midnight to the last millisecond of the To day.
    expect(host().callsOf('estimate_summary').at(-1)).toEqual({
      udid: BACKUP,
      chatId: 7,
      fromMs: Date.UTC(2024, 1, 4, 5, 0, 0, 0),
      toMs: Date.UTC(2024, 2, 2, 4, 59, 59, 999),
    });
  });
});

describe('the estimate', () => {
  it('fades in once the first estimate settles and drops an overtaken answer', async () => {
    const first = deferred<SummaryEstimate>();
    const second = deferred<SummaryEstimate>();
    const answers = [first, second];
    host().on('estimate_summary', () => answers.shift()!.promise);
    await open();
    expect(dialog().style.opacity).toBe('0');
    expect(estimateBox()).toBe('Estimating…');
    // A date field exists only once a span is known; the second request comes from a date change.
    await settle(async () => {
      first.resolve(estimate(99, 45));
      await flush();
    });
    expect(dialog().style.opacity).toBe('1');
    const late = deferred<SummaryEstimate>();
    answers.unshift(late);
    await typeDate(field('summary-from'), '2024-03-01');
    await typeDate(field('summary-from'), '2024-03-04');
    await settle(async () => {
      second.resolve(estimate(5, 45));
      await flush();
    });
    await settle(async () => {
      late.resolve(estimate(40, 45));
      await flush();
    });
    expect(estimateBox()).toBe('(5 messages)');
  });

  it.each([
    [
      'no messages in the range',
      (h: FakeHost) => h.on('estimate_summary', () => estimate(0, 45)),
      'No messages in that range.',
    ],
    [
      'a failed estimate',
      (h: FakeHost) => h.fail('estimate_summary', 'Could not read the messages of this backup.'),
      'Could not read the messages of this backup.',
    ],
  ])('%s keeps "Summarize" disabled', async (_case, setUp, shown) => {
    setUp(host());
    await open();
    expect(estimateBox()).toBe(shown);
    expect(button('Summarize').disabled).toBe(true);
    button('Summarize').click();
    expect(host().callsOf('summarize_conversation')).toEqual([]);
  });

  it('"Summarize" starts the summary of the chosen range and closes', async () => {
    host().on('estimate_summary', () => estimate(12, 45));
    await open();
    await typeDate(field('summary-from'), '2024-03-01');
    await settle(async () => {
      button('Summarize').click();
      await flush();
    });
    expect(onStarted).toHaveBeenCalledOnce();
    expect(onClose).toHaveBeenCalledOnce();
    expect(summaryEntries.get(summaryKey(BACKUP, 7))?.engine).toEqual({
      label: 'Google Gemini',
      cloud: true,
    });
    expect(host().callsOf('summarize_conversation')).toEqual([
      { udid: BACKUP, chatId: 7, fromMs: Date.UTC(2024, 2, 1, 5), toMs: null },
    ]);
  });

  it('closes on Escape and on a press of the backdrop, not of the panel', async () => {
    host().on('estimate_summary', () => estimate(12, 45));
    await open();
    onClose.mockClear();
    act(() => {
      dialog().dispatchEvent(new MouseEvent('mousedown', { bubbles: true }));
    });
    expect(onClose).not.toHaveBeenCalled();
    act(() => {
      dialog().parentElement!.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }));
      document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));
    });
    expect(onClose).toHaveBeenCalledTimes(2);
  });
});

describe('without a credential for the AI service', () => {
  const FILE = '/home/ann/.config/com.velmarinth.app/ai-credential';

  it('says so before the consent text, with where the key goes, and cannot start', async () => {
    let credential = false;
    host()
      .on('ai_engine_status', () => ({ usable: true, credential, credential_file: FILE }))
      .on('estimate_summary', () => estimate(5, 0));
    await requestSummary(BACKUP, 7);
    await open();
    const notice = dialog().querySelector('[data-testid=no-credential]');
    expect(notice?.textContent).toContain('No credential for the AI service is set up');
    expect(notice?.querySelector('code')?.textContent).toBe(FILE);
    const text = dialog().textContent;
    expect(text.indexOf('No credential')).toBeLessThan(text.indexOf('The messages you choose'));
    expect(button('Summarize').disabled).toBe(true);
    view?.unmount();

    // Set up since: the next request asks again, and the dialog is as usual.
    credential = true;
    await requestSummary(BACKUP, 7);
    expect(host().callsOf('ai_engine_status')).toHaveLength(2);
    await open();
    expect(dialog().querySelector('[data-testid=no-credential]')).toBeNull();
    expect(button('Summarize').disabled).toBe(false);
    // Known to be there: not asked again.
    await requestSummary(BACKUP, 7);
    expect(host().callsOf('ai_engine_status')).toHaveLength(2);
  });
});
