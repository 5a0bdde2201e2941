// The summary of one conversation, above its messages: streaming text, copy, regenerate,
// collapse and close.
import { useEffect, useLayoutEffect, useRef, useState } from 'react';
import { ReservedWidthLabel } from '../foundations';
import { SparkleIcon } from './SparkleIcon';
import {
  isRunning,
  requestSummary,
  setSummaryClosed,
  setSummaryCollapsed,
  summaryEntries,
  summaryKey,
  useSummaryVersion,
} from './summaryStore';
import { generatedText, summaryFooterText } from './summaryText';

export const COPIED_MS = 1500;
const COPY_LABELS = ['Copy', 'Copied ✓'] as const;

export interface SummaryCardProps {
  backupId: string;
  chatId: number;
  onClose?: () => void;
}

/** Three bouncing dots; still under reduced motion. */
export function SummaryDots({ size }: { size: number }) {
  return (
    <span
      role="img"
      aria-label="Summarizing…"
      className="inline-flex items-center gap-1 align-middle"
    >
      {[0, 0.18, 0.36].map((delay) => (
        <span
          key={delay}
          className="rounded-full bg-(--vlm-accent) opacity-70 motion-safe:animate-bounce"
          style={{ width: size, height: size, animationDelay: `${delay}s` }}
        />
      ))}
    </span>
  );
}

export function SummaryCard({ backupId, chatId, onClose }: SummaryCardProps) {
  useSummaryVersion();
  const key = summaryKey(backupId, chatId);
  const entry = summaryEntries.get(key);
  const [copied, setCopied] = useState(false);
  const copiedTimer = useRef<number | undefined>(undefined);
  useEffect(() => () => window.clearTimeout(copiedTimer.current), []);

  // WebKit can leave a growing pre-wrapped block unpainted; a sub-pixel move repaints it.
  const body = useRef<HTMLDivElement>(null);
  const nudged = useRef(false);
  const text = entry?.text;
  useLayoutEffect(() => {
    if (!body.current) return;
    nudged.current = !nudged.current;
    body.current.style.transform = nudged.current ? 'translateY(0.01px)' : 'translateY(0px)';
  }, [text]);

  if (!entry) return null;
  const running = isRunning(entry);
  const { collapsed } = entry;
  const toggleTitle = collapsed ? 'Show the summary' : 'Collapse the summary (keeps it)';
  const toggle = () => setSummaryCollapsed(key, !collapsed);

  const copy = () => {
    navigator.clipboard.writeText(entry.text).then(
      () => {
        setCopied(true);
        window.clearTimeout(copiedTimer.current);
        copiedTimer.current = window.setTimeout(() => setCopied(false), COPIED_MS);
      },
      () => undefined,
    );
  };

  return (
    <section
      aria-label="AI summary"
      className={`shrink-0 border-b border-l-2 border-b-gray-200 border-l-(--vlm-accent) bg-(--vlm-accent)/[4.5%] px-4 dark:border-b-gray-700 ${collapsed ? 'py-1.5' : 'py-3'}`}
    >
      <div className="flex items-center gap-2">
        <button
          type="button"
          aria-label={collapsed ? 'Expand' : 'Collapse'}
          title={toggleTitle}
          onClick={toggle}
          className="w-3 text-xs"
        >
          {collapsed ? '▸' : '▾'}
        </button>
        <button
          type="button"
          title={toggleTitle}
          onClick={toggle}
          className="flex min-w-0 items-center gap-1.5 text-left"
        >
          <SparkleIcon size={11} className="shrink-0 text-(--vlm-accent)" />
          <span className="truncate text-[11px] font-semibold uppercase">
            AI summary · {entry.engine.label}
          </span>
          {entry.generatedAt !== null && (
            <span className="text-[11px] whitespace-nowrap" data-testid="summary-generated">
              · generated {generatedText(entry.generatedAt, Date.now())}
            </span>
          )}
          {collapsed && running && <SummaryDots size={4} />}
        </button>
        <div className="ml-auto flex shrink-0 items-center gap-3 text-xs text-(--vlm-accent)">
          {entry.done && entry.text !== '' && (
            <button type="button" onClick={copy}>
              <ReservedWidthLabel alternatives={COPY_LABELS} text={COPY_LABELS[copied ? 1 : 0]} />
            </button>
          )}
          {!running && (
            <button
              type="button"
              title="Generate a fresh summary"
              onClick={() => void requestSummary(backupId, chatId)}
            >
              Regenerate
            </button>
          )}
          <button
            type="button"
            aria-label="Close summary"
            onClick={() => {
              setSummaryClosed(key, true);
              onClose?.();
            }}
          >
            ✕
          </button>
        </div>
      </div>
      {!collapsed && (
        <>
          {entry.error !== null ? (
            <p className="mt-2 text-sm text-gray-500" data-testid="summary-error">
              {entry.error}
            </p>
          ) : (
            <div
              ref={body}
              data-testid="summary-text"
              dir="auto"
              className="mt-2 max-h-64 overflow-y-auto text-sm leading-relaxed whitespace-pre-wrap"
            >
              {entry.text}
              {running && entry.text === '' && entry.progress !== null && (
                <em className="text-gray-500">{entry.progress}</em>
              )}
              {running && (
                <span className="ml-1.5">
                  <SummaryDots size={6} />
                </span>
              )}
            </div>
          )}
          <p data-testid="summary-footer" className="mt-2 text-[11px] text-gray-500">
            {summaryFooterText(entry)}
          </p>
        </>
      )}
    </section>
  );
}
