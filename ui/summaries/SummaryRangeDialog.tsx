// What to summarise: the whole conversation, a recent stretch or dates of one's own, with the
// back end's count of the messages that would be sent.
import { useEffect, useRef, useState } from 'react';
import {
  DateInput,
  dialogAttributes,
  errorTextOf,
  invokeCommand,
  numberText,
  useDialogFocusTrap,
} from '../foundations';
import { CLOUD_ENGINE, missingCredential, startSummary } from './summaryStore';
import { NoCredentialNotice } from './NoCredentialNotice';
import { presetFromDate, rangeOf, spanDays, spanText, type RangePreset } from './summaryText';

export interface SummaryEstimate {
  messages: number;
  first_ms: number | null;
  last_ms: number | null;
}

export interface SummaryRangeDialogProps {
  udid: string;
  chatId: number;
  onClose: () => void;
  onStarted: () => void;
}

const PRESETS: { preset: RangePreset; label: string; minDays: number }[] = [
  { preset: 'all', label: 'All time', minDays: 0 },
  { preset: '30d', label: 'Last 30 days', minDays: 30 },
  { preset: '90d', label: 'Last 90 days', minDays: 90 },
];

const pill = 'rounded-full border px-3 py-1 text-xs';
const dateField =
  'rounded border border-(--vlm-side-border) bg-transparent px-2 py-1 text-sm text-(--vlm-app-fg)';

export function SummaryRangeDialog({ udid, chatId, onClose, onStarted }: SummaryRangeDialogProps) {
  const [fromDate, setFromDate] = useState('');
  const [toDate, setToDate] = useState('');
  const [preset, setPreset] = useState<RangePreset | null>('all');
  const [estimate, setEstimate] = useState<SummaryEstimate | null>(null);
  const [estimateError, setEstimateError] = useState<string | null>(null);
  const [estimating, setEstimating] = useState(true);
  const [shown, setShown] = useState(false);
  // The span describes the whole conversation, whatever the range.
  const [span, setSpan] = useState<{ days: number; text: string | null }>({ days: 0, text: null });
  const latestRequest = useRef(0);
  const panel = useDialogFocusTrap<HTMLDivElement>(onClose);

  useEffect(() => {
    const request = ++latestRequest.current;
    setEstimating(true);
    const { fromMs, toMs } = rangeOf(fromDate, toDate);
    const settled = (answer: SummaryEstimate | null, failure: string | null) => {
      if (request !== latestRequest.current) return;
      setEstimate(answer);
      setEstimateError(failure);
      if (answer) {
        setSpan({
          days: spanDays(answer.first_ms, answer.last_ms),
          text: spanText(answer.first_ms, answer.last_ms),
        });
      }
      setEstimating(false);
      setShown(true);
    };
    invokeCommand<SummaryEstimate>('estimate_summary', { udid, chatId, fromMs, toMs }).then(
      (answer) => settled(answer, null),
      (failure: unknown) => settled(null, errorTextOf(failure)),
    );
  }, [udid, chatId, fromDate, toDate]);

  const noCredential = missingCredential();
  const ready = noCredential === null && !estimating && estimate !== null && estimate.messages > 0;

  const choose = (chosen: RangePreset) => {
    setPreset(chosen);
    setToDate('');
    setFromDate(presetFromDate(chosen, Date.now()));
  };

  const summarize = () => {
    if (!ready) return;
    startSummary(udid, chatId, CLOUD_ENGINE, rangeOf(fromDate, toDate));
    onStarted();
    onClose();
  };

  return (
    <div
      className="fixed inset-0 z-40 vlm-overlay bg-black/30"
      onMouseDown={(event) => event.target === event.currentTarget && onClose()}
    >
      <div
        ref={panel}
        {...dialogAttributes('Summarize conversation')}
        className="w-full max-w-[448px] rounded-lg bg-(--vlm-app-bg) p-6 text-(--vlm-app-fg) shadow-xl transition-opacity duration-150"
        style={{ opacity: shown ? 1 : 0 }}
      >
        <h2 className="text-lg font-bold">Summarize conversation</h2>
        {noCredential && <NoCredentialNotice file={noCredential.file} />}
        <p className="mt-2 text-sm">
          The messages you choose are sent to{' '}
          <span className="font-medium">{CLOUD_ENGINE.label}</span> to generate the summary, only
          now, and only this once. Google never uses them to train its models and doesn&apos;t store
          them; only a request flagged by its automated safety systems can be kept (up to 90 days)
          to check for abuse. Summaries are assistive and never part of a verified export.
        </p>
        {span.days >= 1 ? (
          <div className="mt-4 space-y-3">
            <div className="text-sm font-medium">Which messages?</div>
            <div className="flex flex-wrap gap-2">
              {PRESETS.filter(({ minDays }) => span.days >= minDays).map((choice) => (
                <button
                  key={choice.preset}
                  type="button"
                  aria-pressed={preset === choice.preset}
                  onClick={() => choose(choice.preset)}
                  className={
                    preset === choice.preset
                      ? `${pill} border-(--vlm-accent) bg-(--vlm-accent) text-white`
                      : `${pill} border-(--vlm-side-border)`
                  }
                >
                  {choice.label}
                </button>
              ))}
            </div>
            <div className="flex items-center gap-2 text-sm">
              <label htmlFor="summary-from">From</label>
              <DateInput
                id="summary-from"
                value={fromDate}
                className={dateField}
                onDay={(day) => {
                  setFromDate(day);
                  setPreset(null);
                }}
              />
              <label htmlFor="summary-to">to</label>
              <DateInput
                id="summary-to"
                value={toDate}
                className={dateField}
                onDay={(day) => {
                  setToDate(day);
                  setPreset(null);
                }}
              />
            </div>
            {span.text !== null && <p className="text-sm">This conversation spans {span.text}.</p>}
          </div>
        ) : (
          span.text !== null && (
            <p className="mt-4 text-sm">Summarizes the whole conversation, on {span.text}.</p>
          )
        )}
        <div className="mt-4 flex min-h-[60px] items-center text-sm" data-testid="summary-estimate">
          {estimating ? (
            'Estimating…'
          ) : estimate === null ? (
            <span className="text-gray-500">{estimateError}</span>
          ) : estimate.messages === 0 ? (
            'No messages in that range.'
          ) : (
            <span className="text-gray-500">({numberText(estimate.messages)} messages)</span>
          )}
        </div>
        <div className="mt-2 flex justify-end gap-2">
          <button
            type="button"
            onClick={onClose}
            className="rounded border border-(--vlm-side-border) px-3 py-1.5 text-sm"
          >
            Cancel
          </button>
          <button
            type="button"
            disabled={!ready}
            onClick={summarize}
            className="rounded bg-(--vlm-accent) px-3 py-1.5 text-sm font-medium text-white disabled:opacity-50"
          >
            Summarize
          </button>
        </div>
      </div>
    </div>
  );
}
