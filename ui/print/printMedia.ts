// What the print layout needs fetched before the web view prints: pictures reduced to JPEG and
// contact cards read, one after the other, kept for later print jobs of the same browser.
import { invokeCommand } from '../foundations';
import { readContactFile, type ContactFileReading } from '../conversation';
import { isContactFile, isFetchablePicture, type ChatMessage } from '../records';

export interface PrintMedia {
  thumbs: Map<string, string | null>;
  vcards: Map<string, ContactFileReading | null>;
}

export function emptyPrintMedia(): PrintMedia {
  return { thumbs: new Map(), vcards: new Map() };
}

export const PRINT_IMAGE_LIMIT = 500;
const PRINT_IMAGE_SIDE = 560;
const PRINT_JPEG_QUALITY = 0.82;

function loadImage(src: string): Promise<HTMLImageElement | null> {
  return new Promise((resolve) => {
    const image = new Image();
    image.onload = () => resolve(image);
    image.onerror = () => resolve(null);
    image.src = src;
  });
}

/** A JPEG of at most 560 px on its longer side, never enlarged; null when it cannot be made. */
export async function downscalePrintImage(dataUrl: string): Promise<string | null> {
  const image = await loadImage(dataUrl);
  if (!image || image.naturalWidth === 0) return null;
  const factor = Math.min(1, PRINT_IMAGE_SIDE / Math.max(image.naturalWidth, image.naturalHeight));
  const canvas = document.createElement('canvas');
  canvas.width = Math.max(1, Math.round(image.naturalWidth * factor));
  canvas.height = Math.max(1, Math.round(image.naturalHeight * factor));
  const context = canvas.getContext('2d');
  if (!context) return null;
  context.drawImage(image, 0, 0, canvas.width, canvas.height);
  return canvas.toDataURL('image/jpeg', PRINT_JPEG_QUALITY);
}

/** The paths to fetch: the first 500 pictures the page reads whole, and every contact file. */
export function printMediaPaths(messages: readonly ChatMessage[]): {
  images: string[];
  vcards: string[];
} {
  const images: string[] = [];
  const vcards: string[] = [];
  for (const message of messages) {
    if (message.reaction !== null) continue;
    for (const attachment of message.attachments) {
      if (attachment.path === null) continue;
      // The same rule as on screen: a file that is a picture only for want of a type is not read.
      if (isFetchablePicture(attachment)) images.push(attachment.path);
      else if (isContactFile(attachment)) vcards.push(attachment.path);
    }
  }
  return { images: images.slice(0, PRINT_IMAGE_LIMIT), vcards };
}

/**
 * Fills `media` for the messages; `onPreparing` is raised only when something must be fetched.
 * Resolves true when it fetched anything (the layout is then drawn anew). Never fails.
 */
export async function preparePrintMedia(
  backupId: string,
  messages: readonly ChatMessage[],
  media: PrintMedia,
  onPreparing: (preparing: boolean) => void = () => undefined,
  downscale: (dataUrl: string) => Promise<string | null> = downscalePrintImage,
): Promise<boolean> {
  const { images, vcards } = printMediaPaths(messages);
  const missingImages = [...new Set(images.filter((path) => !media.thumbs.has(path)))];
  const missingCards = vcards.filter((path) => !media.vcards.has(path));
  if (missingImages.length === 0 && missingCards.length === 0) return false;
  onPreparing(true);
  try {
    const read = (path: string): Promise<string | null> =>
      invokeCommand<string>('read_attachment', { udid: backupId, path }).then(
        (answer) =>
          typeof answer === 'string' && answer.startsWith('data:image/') ? answer : null,
        () => null,
      );
    // The reads go out one at a time; the next one is under way while this picture is reduced,
    // which takes about as long as reading it (measured).
    let next = missingImages.length > 0 ? read(missingImages[0]!) : null;
    for (const [index, path] of missingImages.entries()) {
      const answer = await next;
      next = index + 1 < missingImages.length ? read(missingImages[index + 1]!) : null;
      const thumb = answer === null ? null : await downscale(answer).catch(() => null);
      media.thumbs.set(path, thumb);
    }
    for (const path of missingCards) {
      if (media.vcards.has(path)) continue;
      media.vcards.set(path, await readContactFile(backupId, path).catch(() => null));
    }
  } finally {
    onPreparing(false);
  }
  return true;
}

function nextFrame(): Promise<void> {
  return new Promise((resolve) => requestAnimationFrame(() => resolve()));
}

/** Resolves once the print layout's pictures are decoded (or failed). */
export async function waitForPrintImages(): Promise<void> {
  await nextFrame();
  await nextFrame();
  const images = [...document.querySelectorAll<HTMLImageElement>('img.vlm-print-img')];
  await Promise.all(images.map((image) => image.decode().catch(() => undefined)));
}
