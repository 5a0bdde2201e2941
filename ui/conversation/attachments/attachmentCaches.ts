// Page-wide caches of attachment data and video posters: each is asked for at most once per key
// while the page lives, and a failure is remembered rather than retried.
import { invokeCommand } from '../../foundations';

const data = new Map<string, Promise<string>>();
const posters = new Map<string, Promise<string>>();

/** The file as a data URL (`read_attachment`); a failed read stays failed. */
export function cachedAttachmentData(backupId: string, path: string): Promise<string> {
  const key = `${backupId}:${path}`;
  let entry = data.get(key);
  if (!entry) {
    entry = invokeCommand<string>('read_attachment', { udid: backupId, path });
    // The cache holds the failure; a caller that drops the promise must not see it as unhandled.
    entry.catch(() => undefined);
    data.set(key, entry);
  }
  return entry;
}

const thumbnails = new Map<string, Promise<string>>();

/**
 * The picture at the size a bubble draws it (`attachment_thumbnail`): a camera photo comes reduced
 * from the back end, so the page neither carries nor decodes its full size. The full picture stays
 * with `cachedAttachmentData`, for the viewer.
 */
export function cachedPictureThumbnail(backupId: string, path: string): Promise<string> {
  const key = `${backupId}:${path}`;
  let entry = thumbnails.get(key);
  if (!entry) {
    entry = invokeCommand<string>('attachment_thumbnail', { udid: backupId, path });
    entry.catch(() => undefined);
    thumbnails.set(key, entry);
  }
  return entry;
}

/** Each poster is an ffmpeg run in the back end; a long list must not start them all at once. */
export const POSTER_CALLS_AT_ONCE = 2;
let postersRunning = 0;
const posterQueue: (() => void)[] = [];

function startNextPoster(): void {
  while (postersRunning < POSTER_CALLS_AT_ONCE) {
    const next = posterQueue.shift();
    if (!next) return;
    postersRunning += 1;
    next();
  }
}

/**
 * The PNG poster of a video (`video_thumbnail`), or the empty text when none could be made. Calls
 * go out in the order they are asked for, at most two outstanding.
 */
export function cachedVideoPoster(
  backupId: string,
  path: string,
  mime: string | null,
): Promise<string> {
  let entry = posters.get(path);
  if (!entry) {
    entry = new Promise<string>((resolve) => {
      posterQueue.push(() => {
        invokeCommand<string>('video_thumbnail', { udid: backupId, path, mime })
          .then(
            (poster) => resolve(typeof poster === 'string' ? poster : ''),
            () => resolve(''),
          )
          .finally(() => {
            postersRunning -= 1;
            startNextPoster();
          });
      });
    });
    posters.set(path, entry);
    startNextPoster();
  }
  return entry;
}
