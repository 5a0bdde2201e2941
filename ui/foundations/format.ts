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

const APP_FOLDER = /velmarinth (?:backups|archives)/i;

/**
 * A path whose last folder is the application's own ("Velmarinth Backups"): the folder above it
 * (a drive's or a user's) is what tells two locations apart, so it is kept before anything else.
 * `tail` is the separator before that folder to the end.
 */
function splitAtAppFolder(
  chars: readonly string[],
): { tail: string[]; parent: string[]; app: string[] } | null {
  let end = chars.length;
  while (end > 0 && (chars[end - 1] === '/' || chars[end - 1] === '\\')) end -= 1;
  const isSeparator = (c: string | undefined) => c === '/' || c === '\\';
  let appStart = end;
  while (appStart > 0 && !isSeparator(chars[appStart - 1])) appStart -= 1;
  if (appStart === 0 || !APP_FOLDER.test(chars.slice(appStart, end).join(''))) return null;
  let parentStart = appStart - 1;
  while (parentStart > 0 && !isSeparator(chars[parentStart - 1])) parentStart -= 1;
  const parent = chars.slice(parentStart, appStart - 1);
  if (parent.length === 0) return null;
  return {
    tail: chars.slice(Math.max(0, parentStart - 1)),
    parent,
    app: chars.slice(appStart - 1),
  };
}

/**
 * Cuts a path to `maxChars` characters from the middle, so that the folder names at its end, the
 * ones that tell two drives apart, stay readable. The head keeps up to a third of the room and
 * ends at a separator where one falls in it. Above the application's own folder, the folder that
 * holds it stays whole first: when even that end does not fit, the application's folder name is
 * the one cut.
 */
export function cutPathMiddle(path: string, maxChars: number): string {
  const chars = [...path];
  if (chars.length <= maxChars) return path;
  if (maxChars < 2) return ELLIPSIS;
  const room = maxChars - 1;
  const drive = splitAtAppFolder(chars);
  if (drive && drive.tail.length > room) {
    // "…/<drive folder>/Velmar…": the drive folder whole, then as much of the rest as fits.
    // With folders before it, the drive folder follows "…" and its separator.
    const before = drive.tail.length > drive.parent.length + drive.app.length;
    const lead = before ? [ELLIPSIS, ...drive.tail.slice(0, 1)] : [];
    const fixed = lead.length + drive.parent.length;
    if (fixed > maxChars) return cutPathMiddle(drive.parent.join(''), maxChars);
    const rest = maxChars - fixed;
    const app = rest >= 2 ? [...drive.app.slice(0, rest - 1), ELLIPSIS] : [];
    return [...lead, ...drive.parent, ...app].join('');
  }
  let headLength = Math.floor(room / 3);
  if (drive) headLength = Math.min(headLength, room - drive.tail.length);
  // A head that ends on a separator may take one more character, unless the drive's end needs it.
  const headRoom = chars.slice(0, drive ? headLength : headLength + 1);
  const lastSeparator = Math.max(headRoom.lastIndexOf('/'), headRoom.lastIndexOf('\\'));
  if (lastSeparator > 0) headLength = lastSeparator + 1;
  const head = chars.slice(0, headLength).join('');
  const tail = chars.slice(chars.length - (room - headLength)).join('');
  return head + ELLIPSIS + tail;
}

const VOLUME_NAME = /\/Volumes\/([^/]+)/;
const DRIVE_ROOT = /^[A-Za-z]:$/;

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
