import type { ReactNode } from 'react';
import {
  countText,
  monthYearText,
  sentenceText,
  type BackupStats,
  type SentencePart,
} from '../records';

/**
 * The footer's lines in parts: the counts, and the date range with the attachments when dates are
 * known. The months, in the locale's own words, stand apart: Arabic ones would reorder the line.
 */
export function statsLineParts(stats: BackupStats): SentencePart[][] {
  const lines: SentencePart[][] = [
    [
      `${countText(stats.chat_count, 'conversation')} · ${countText(stats.message_count, 'message')}`,
    ],
  ];
  if (stats.earliest_ms !== null && stats.latest_ms !== null) {
    lines.push([
      { name: monthYearText(stats.earliest_ms) },
      ' – ',
      { name: monthYearText(stats.latest_ms) },
      ` · ${countText(stats.attachment_count, 'attachment')}`,
    ]);
  }
  return lines;
}

/** The footer's lines as text. */
export function statsLines(stats: BackupStats): string[] {
  return statsLineParts(stats).map(sentenceText);
}

/** The backup's statistics; `children` (the export of every conversation) stands below them. */
export function StatsFooter({ stats, children }: { stats: BackupStats; children?: ReactNode }) {
  return (
    <div className="border-t border-gray-200 px-3 py-2 text-center text-[11px] text-gray-500 dark:border-gray-700">
      {statsLineParts(stats).map((parts) => (
        <div key={sentenceText(parts)}>
          {parts.map((part, i) =>
            typeof part === 'string' ? part : <bdi key={i}>{part.name}</bdi>,
          )}
        </div>
      ))}
      {children}
    </div>
  );
}
