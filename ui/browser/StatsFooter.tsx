import type { ReactNode } from 'react';
import { groupedNumber, monthYearText } from '../conversation/text';
import type { BackupStats } from '../conversation/types';

/** The backup's statistics; `children` (the export of every conversation) stands below them. */
export function StatsFooter({ stats, children }: { stats: BackupStats; children?: ReactNode }) {
  return (
    <div className="border-t border-gray-200 px-3 py-2 text-center text-[11px] text-gray-500 dark:border-gray-700">
      <div>
        {groupedNumber(stats.chat_count)} conversations · {groupedNumber(stats.message_count)}{' '}
        messages
      </div>
      {stats.earliest_ms !== null && stats.latest_ms !== null && (
        <div>
          {monthYearText(stats.earliest_ms)} – {monthYearText(stats.latest_ms)} ·{' '}
          {groupedNumber(stats.attachment_count)} attachments
        </div>
      )}
      {children}
    </div>
  );
}
