// Small text formatters shared by every view.

const KIB = 1024;
const MIB = 1024 * 1024;
const GIB = 1024 * 1024 * 1024;

export function formatBytes(bytes: number): string {
  if (bytes >= GIB) return `${(bytes / GIB).toFixed(1)} GB`;
  if (bytes >= MIB) return `${Math.round(bytes / MIB)} MB`;
  return `${Math.max(1, Math.round(bytes / KIB))} KB`;
}

export function formatDuration(totalSeconds: number): string {
  const seconds = Math.floor(totalSeconds);
  if (seconds >= 3600) {
    return `${Math.floor(seconds / 3600)}h ${Math.floor((seconds % 3600) / 60)}m`;
  }
  if (seconds >= 60) return `${Math.floor(seconds / 60)}m ${seconds % 60}s`;
  return `${seconds}s`;
}

// macOS homes sit under /Users, Linux homes under /home.
const HOME_PREFIX = /^\/(?:Users|home)\/[^/]+(?=\/)/;

export function shortenHomePath(path: string): string {
  return path.replace(HOME_PREFIX, '~');
}

const ELLIPSIS = '…';

/**
 * Cuts a path to `maxChars` characters from the middle, so that the folder names at its end, the
 * ones that tell two drives apart, stay readable. The head keeps up to a third of the room and
 * ends at a separator where one falls in it.
 */
export function cutPathMiddle(path: string, maxChars: number): string {
  const chars = [...path];
  if (chars.length <= maxChars) return path;
  if (maxChars < 2) return ELLIPSIS;
  const room = maxChars - 1;
  let headLength = Math.floor(room / 3);
  const lastSeparator = Math.max(
    chars.slice(0, headLength + 1).lastIndexOf('/'),
    chars.slice(0, headLength + 1).lastIndexOf('\\'),
  );
  if (lastSeparator > 0) headLength = lastSeparator + 1;
  const head = chars.slice(0, headLength).join('');
  const tail = chars.slice(chars.length - (room - headLength)).join('');
  return head + ELLIPSIS + tail;
}

const VOLUME_NAME = /\/Volumes\/([^/]+)/;
const DRIVE_ROOT = /^[A-Za-z]:$/;
const APP_FOLDER = /velmarinth (?:backups|archives)/i;

/** A short name for the drive or folder that holds a storage location. */
export function locationLabel(root?: string | null): string {
  if (!root) return 'this drive';
  const volume = VOLUME_NAME.exec(root);
  if (volume?.[1]) return volume[1];
  const parts = root
    .replace(/[\\/]+$/, '')
    .split(/[\\/]/)
    .filter((part) => part !== '');
  const last = parts.at(-1);
  if (last === undefined) return 'this drive';
  if (parts.length === 1 && DRIVE_ROOT.test(last)) return `drive ${last}`;
  if (APP_FOLDER.test(last)) return parts.at(-2) ?? last;
  return last;
}
