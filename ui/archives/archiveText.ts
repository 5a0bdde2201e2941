// The archive list's texts: dates, the second line, the export file name and what a verification
// found.
import { numberText } from '../foundations';
import { archiveCountsText, type ArchiveInfo } from '../records';

export const LOCKED_LINE = 'Locked';
export const NOT_CONNECTED_CLICK =
  "That archive is on a location that isn't connected. Reconnect the drive to open it.";

/** "Mar 4, 09:05", with the year only when it is not this year's; empty without a date. */
export function archiveDateText(ms: number | null | undefined, now: Date = new Date()): string {
  if (ms === null || ms === undefined || !Number.isFinite(ms)) return '';
  const date = new Date(ms);
  const otherYear = date.getFullYear() !== now.getFullYear();
  return date.toLocaleString(undefined, {
    month: 'short',
    day: 'numeric',
    hour: '2-digit',
    minute: '2-digit',
    ...(otherYear && { year: 'numeric' }),
  });
}

/** The row's second line: the counts (or "Locked"), and where an unplugged archive lives. */
/** `namesDrive`: the same archive is kept in another location too, so the row says where it is. */
export function archiveDetailText(
  archive: ArchiveInfo,
  driveLabel: string,
  namesDrive = false,
): string {
  const counts =
    archive.encrypted && archive.message_count === 0 ? LOCKED_LINE : archiveCountsText(archive);
  if (!archive.connected) return `${counts} · on ${driveLabel}, not connected`;
  return namesDrive ? `${counts} · on ${driveLabel}` : counts;
}

// Characters no file name may hold on Windows, FAT or exFAT drives.
const NAME_UNSAFE = /[\\/:*?"<>|]/g;
const TIMESTAMP_UNSAFE = /[^0-9_-]/g;

export function exportFileName(deviceName: string, timestamp: string): string {
  return `${deviceName.replace(NAME_UNSAFE, '-')}-${timestamp.replace(TIMESTAMP_UNSAFE, '-')}.velmarinth`;
}

export interface VerifyReport {
  ok: boolean;
  has_baseline: boolean;
  checked: number;
  changed: string[];
  missing: string[];
}

/** What the notices say after a verification: green when nothing is wrong, red otherwise. */
export function verifyReportNotice(report: VerifyReport): { ok: boolean; text: string } {
  const checked = numberText(report.checked);
  if (!report.has_baseline) {
    return {
      ok: true,
      text: "This archive was made before integrity checks existed, so there's no baseline to compare against. Archives created from now on record one automatically.",
    };
  }
  if (report.ok) {
    return {
      ok: true,
      text: `Archive intact. Verified ${checked} files against the record from when it was created, all unchanged.`,
    };
  }
  const problems = [
    ...(report.changed.length > 0 ? [`${report.changed.length} changed`] : []),
    ...(report.missing.length > 0 ? [`${report.missing.length} missing`] : []),
  ].join(', ');
  return {
    ok: false,
    text: `Integrity problem in this archive: ${problems} of ${checked} files. The drive may be failing or the archive was altered. If the source device is still available, back it up again to make a fresh archive.`,
  };
}

/** The Verify button's label while its archive is checked: a percentage once a total is known. */
export function verifyLabel(
  progress: { id: string; done: number; total: number } | null,
  id: string,
) {
  if (progress?.id !== id || !(progress.total > 0)) return '…';
  return `${Math.round((progress.done / progress.total) * 100)}%`;
}
