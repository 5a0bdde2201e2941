import type { ReactNode } from 'react';
import { countText, isolated, monthYearText, type BackupStats } from '../records';

/**
 * The footer's lines: the counts, and the date range with the attachments when dates are known.
 * The months, in the locale's own words, stand apart: Arabic ones would reorder the English line.
 */
export function statsLines(stats: BackupStats): string[] {
  const lines = [
    `${countText(stats.chat_count, 'conversation')} · ${countText(stats.message_count, 'message')}`,
  ];
  if (stats.earliest_ms !== null && stats.latest_ms !== null) {
    lines.push(
      `${isolated(monthYearText(stats.earliest_ms))} – ${isolated(monthYearText(stats.latest_ms))} · ${countText(stats.attachment_count, 'attachment')}`,
    );
  }
  return lines;
}

/** The backup's statistics; `children` (the export of every conversation) stands below them. */
export function StatsFooter({ stats, children }: { stats: BackupStats; children?: ReactNode }) {
  return (
    <div className="border-t border-gray-200 px-3 py-2 text-center text-[11px] text-gray-500 dark:border-gray-700">
      {statsLines(stats).map((line) => (
        <div key={line}>{line}</div>
      ))}
      {children}
    </div>
  );
}
