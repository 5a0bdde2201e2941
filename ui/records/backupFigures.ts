// Texts of a backup's figures that the backup flow, the archive rows and the welcome dialog share:
// an archive's counts and the first backup's rough duration.
import { numberText } from '../foundations';
import type { ArchiveInfo } from './types';

const count = (value: number) => numberText(value);
const plural = (value: number, word: string) => `${count(value)} ${word}${value === 1 ? '' : 's'}`;

/** "12 conversations · 1,200 messages", or whichever of the two counts the archive knows. */
export function archiveCountsText(
  archive: Pick<ArchiveInfo, 'conversation_count' | 'visible_message_count' | 'message_count'>,
): string {
  const parts: string[] = [];
  if (archive.conversation_count !== null) {
    parts.push(plural(archive.conversation_count, 'conversation'));
  }
  if (archive.visible_message_count !== null) {
    parts.push(plural(archive.visible_message_count, 'message'));
  }
  if (parts.length === 0) return plural(archive.message_count, 'message');
  return parts.join(' · ');
}

const USB_BYTES_PER_SECOND = 20_000_000;
const WIFI_BYTES_PER_SECOND = 5_000_000;

/** A rough duration for copying `bytes` in a first backup, over Wi-Fi when `network`. */
export function firstBackupDurationText(bytes: number, network: boolean): string {
  const rate = network ? WIFI_BYTES_PER_SECOND : USB_BYTES_PER_SECOND;
  const minutes = bytes / rate / 60;
  if (minutes < 8) return 'about 5 minutes';
  // Halves round up: 12.5 minutes reads as 15.
  if (minutes < 75) return `about ${Math.floor(minutes / 5 + 0.5) * 5} minutes`;
  const hours = Math.floor(minutes / 30 + 0.5) / 2;
  return `about ${numberText(hours)} hours`;
}
