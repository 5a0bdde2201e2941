import { groupedNumber, monthYearText } from '../conversation/text';
import type { BackupStats } from '../conversation/types';

export function StatsFooter({
  stats,
  hasConversations,
}: {
  stats: BackupStats;
  hasConversations: boolean;
}) {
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
      {/* The export itself comes with the exports; the entry stands where it will be. */}
      <button
        type="button"
        disabled={!hasConversations}
        title="Export every conversation to a folder of files"
        className="text-(--vlm-link) underline disabled:opacity-50"
      >
        Export all conversations…
      </button>
    </div>
  );
}
