// Page-wide caches: each command is sent at most once per key while the page lives.
import { invokeCommand } from '../foundations';
import type { ContactDetail } from '../records';

export interface LinkPreview {
  url: string;
  title: string | null;
  description: string | null;
  image_url: string | null;
  site_name: string | null;
}

const previews = new Map<string, Promise<LinkPreview | null>>();
const pictures = new Map<string, Promise<string | null>>();
const cards = new Map<string, Promise<ContactDetail>>();

export function cachedLinkPreview(url: string): Promise<LinkPreview | null> {
  let entry = previews.get(url);
  if (!entry) {
    entry = invokeCommand<LinkPreview>('fetch_link_preview', { url }).catch(() => null);
    previews.set(url, entry);
  }
  return entry;
}

export function cachedContactPicture(backupId: string, contactId: number): Promise<string | null> {
  const key = `${backupId}:${contactId}`;
  let entry = pictures.get(key);
  if (!entry) {
    entry = invokeCommand<string | null>('get_contact_avatar', { udid: backupId, contactId }).catch(
      () => null,
    );
    pictures.set(key, entry);
  }
  return entry;
}

/** The card of a contact; a failed read stays failed for the page's life. */
export function cachedContactCard(backupId: string, contactId: number): Promise<ContactDetail> {
  const key = `${backupId}:${contactId}`;
  let entry = cards.get(key);
  if (!entry) {
    entry = invokeCommand<ContactDetail>('get_contact_detail', { udid: backupId, contactId });
    // Nobody may be waiting yet; the failure is kept for whoever asks.
    entry.catch(() => undefined);
    cards.set(key, entry);
  }
  return entry;
}

export function isUsablePreview(preview: LinkPreview | null): preview is LinkPreview {
  return preview !== null && (!!preview.title || !!preview.image_url);
}

const pictureDataUrl = /^data:image\/(png|jpeg|gif|webp);base64,[A-Za-z0-9+/]+={0,2}$/;

/**
 * Whether the web view may show a preview's picture: only the bytes the back end fetched itself,
 * through the same checked and pinned connection as the page, as a data URL. Any address would
 * make the web view resolve and connect on its own, past those checks.
 */
export function isLoadablePreviewImage(url: string | null): url is string {
  return url !== null && pictureDataUrl.test(url);
}
