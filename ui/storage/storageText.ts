// The storage area's texts, kept apart from the components so their rules can be read as tables.
import { formatBytes, locationLabel, numberText } from '../foundations';
import type { ArchiveInfo, DeleteProgress, LocationStatus, StorageInfo } from '../records';

const plural = (count: number) => (count === 1 ? ' archive' : ' archives');

/**
 * The footer's figures: every listed archive counts, wherever it lives; the free space is the
 * default location's. Null when there is nothing listed, so no lone "free" figure shows.
 */
export function footerSummary(archives: ArchiveInfo[], storage: StorageInfo | null): string | null {
  if (archives.length === 0) return null;
  const total = archives.reduce((sum, archive) => sum + archive.total_bytes, 0);
  let text = `${archives.length}${plural(archives.length)} · ${formatBytes(total)}`;
  const free = storage?.free_bytes;
  if (free !== null && free !== undefined) text += ` · ${formatBytes(free)} free`;
  return text;
}

/** The footer's line while a deleted archive's files are removed after the deletion answered. */
export function deletionLine(progress: DeleteProgress): string {
  if (progress.error !== null) {
    return `${progress.error}. The rest is removed at the next start.`;
  }
  const files = progress.removed_files === 1 ? 'file' : 'files';
  return `Removing a deleted archive… ${numberText(progress.removed_files)} ${files} so far`;
}

/** The grey line under a location's path. */
export function locationFreeLine(location: LocationStatus): string {
  if (!location.connected) return 'drive unplugged';
  if (location.free_bytes === null) return 'connected';
  return `${formatBytes(location.free_bytes)} free`;
}

export function deviceOptionLabel(location: LocationStatus): string {
  return locationLabel(location.root) + (location.connected ? '' : ' (not connected)');
}

export function cloudSyncMessage(provider: string): string {
  return [
    `This folder appears to be synced by ${provider}.`,
    'Archives stored here may upload to that cloud, and the service can remove local copies of ' +
      `large files to save space. For private, always-local archives, choose a folder outside ${provider} (or an external drive).`,
    'Use this folder anyway?',
  ].join('\n\n');
}

export function driveMissingMessage(storedPath: string): string {
  return [
    `Your archives are stored at:\n${storedPath}`,
    "That location isn't available right now (drive unplugged?). If you choose a new folder, " +
      'Velmarinth starts fresh there. The existing archives stay on the old drive and come back ' +
      'if you reconnect it and choose that folder again.',
    'Choose a new folder anyway?',
  ].join('\n\n');
}

export function forgetMessage(root: string): string {
  return [
    'Stop tracking this location?',
    root,
    'The files on the drive are left untouched. Re-add the same folder later and its archives ' +
      'come right back. Nothing is deleted.',
  ].join('\n\n');
}

/** The notice after a chosen folder turned out to hold archives already. */
export function loadedArchivesText(count: number): string {
  return `Loaded ${numberText(count)}${plural(count)} already in this folder.`;
}
