// Page-wide caches of attachment data and video posters: each is asked for at most once per key
// while it is kept, and a failure is remembered rather than retried. The data caches hold a
// bounded number of characters: the least recently used answers go first.
import { invokeCommand } from '../../foundations';

interface Kept {
  answer: Promise<string>;
  size: number; // characters of the answer once it has come; 0 before, and for a failure
}

/** Answers by key within a budget of characters; the least recently used are dropped first. */
export class BoundedAnswers {
  private readonly kept = new Map<string, Kept>();
  private held = 0;

  constructor(private readonly budget: number) {}

  get heldCharacters(): number {
    return this.held;
  }

  answer(key: string, ask: () => Promise<string>): Promise<string> {
    const found = this.kept.get(key);
    if (found) {
      // Map order is use order: the entry moves to the end.
      this.kept.delete(key);
      this.kept.set(key, found);
      return found.answer;
    }
    const entry: Kept = { answer: ask(), size: 0 };
    this.kept.set(key, entry);
    entry.answer.then(
      (text) => {
        if (this.kept.get(key) !== entry) return;
        entry.size = text.length;
        this.held += entry.size;
        this.trim(entry);
      },
      // The cache holds the failure; a caller that drops the promise must not see it as unhandled.
      () => undefined,
    );
    return entry.answer;
  }

  private trim(newest: Kept): void {
    for (const [key, entry] of this.kept) {
      if (this.held <= this.budget) return;
      // One answer larger than the whole budget is kept alone until the next one comes.
      if (entry === newest) continue;
      this.kept.delete(key);
      this.held -= entry.size;
    }
  }
}

// Whole files for the viewer: a few large photos (a 48-megapixel JPEG is about 20 M characters).
const data = new BoundedAnswers(96 * 1024 * 1024);
// Addresses of bubble pictures, some 40 characters each: about 6,000, well below the 20,000 the back
// end keeps serving, so that no address kept here has been forgotten there.
const thumbnails = new BoundedAnswers(256 * 1024);
const posters = new Map<string, Promise<string>>();

/** The file as a data URL (`read_attachment`); a failed read stays failed while it is kept. */
export function cachedAttachmentData(backupId: string, path: string): Promise<string> {
  return data.answer(`${backupId}:${path}`, () =>
    invokeCommand<string>('read_attachment', { udid: backupId, path }),
  );
}

/** Where the page scheme serves the pictures handed to the page. */
export const PICTURE_ROUTE = '/_picture/';

/**
 * The address of the picture at the size a bubble draws it (`attachment_picture_url`): the web
 * view loads and decodes it as a picture, away from the page's thread, where a data URL was text
 * carried across the bridge and parsed on it. A camera photo comes reduced, so the page neither
 * carries nor decodes its full size; the full picture stays with `cachedAttachmentData`, for the
 * viewer.
 */
export function cachedPictureThumbnail(backupId: string, path: string): Promise<string> {
  return thumbnails.answer(`${backupId}:${path}`, () =>
    invokeCommand<string>('attachment_picture_url', { udid: backupId, path }),
  );
}

export function isPictureAddress(url: string): boolean {
  return url.startsWith(PICTURE_ROUTE);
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
