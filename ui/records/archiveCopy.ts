// How the page names one copy of an archive: the same archive may be kept in several locations.
import type { ArchiveInfo } from './types';

/** The id that names this copy of the archive, in every command that acts on it. */
export function archiveCopyId(archive: Pick<ArchiveInfo, 'id' | 'copy_id'>): string {
  return archive.copy_id ?? archive.id;
}

/** Whether another listed archive is the same archive kept in another location. */
export function hasCopyElsewhere(
  archives: readonly Pick<ArchiveInfo, 'id' | 'location'>[],
  archive: Pick<ArchiveInfo, 'id' | 'location'>,
): boolean {
  return archives.some((other) => other.id === archive.id && other.location !== archive.location);
}

/** The archive's timestamp in a backup id ("<udid>@<timestamp>", maybe "@<location key>" after). */
export function archiveStampOf(backupId: string): string | null {
  const parts = backupId.split('@');
  return parts.length > 1 ? (parts[1] ?? null) : null;
}
