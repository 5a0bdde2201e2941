// Page-wide caches: each command is sent at most once per key while the page lives.
import { invokeCommand } from '../foundations';
import type { ContactDetail } from './types';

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

function isPrivateIPv4(host: string): boolean {
  const parts = host.split('.').map(Number);
  if (parts.length !== 4 || parts.some((n) => !Number.isInteger(n) || n < 0 || n > 255))
    return false;
  const [a = 0, b = 0] = parts;
  return (
    a === 0 ||
    a === 10 ||
    a === 127 ||
    (a === 169 && b === 254) ||
    (a === 172 && b >= 16 && b <= 31) ||
    (a === 192 && b === 168) ||
    (a === 100 && b >= 64 && b <= 127)
  );
}

function isPrivateIPv6(host: string): boolean {
  const bare = host.replace(/^\[|\]$/g, '').toLowerCase();
  if (!bare.includes(':')) return false;
  if (bare === '::' || bare === '::1') return true;
  const mapped = /^::ffff:(\d+\.\d+\.\d+\.\d+)$/.exec(bare);
  if (mapped?.[1]) return isPrivateIPv4(mapped[1]);
  return /^(fe[89ab]|f[cd])/.test(bare) || bare.startsWith('::ffff:');
}

/**
 * Whether the web view may load a preview's picture itself: the back end refuses private and
 * local addresses for the page it fetched, and the picture must not reach past that.
 */
export function isLoadablePreviewImage(url: string | null): url is string {
  if (!url) return false;
  let parsed: URL;
  try {
    parsed = new URL(url);
  } catch {
    return false;
  }
  if (parsed.protocol !== 'http:' && parsed.protocol !== 'https:') return false;
  const host = parsed.hostname.toLowerCase().replace(/\.$/, '');
  if (host === 'localhost' || host.endsWith('.localhost')) return false;
  return !isPrivateIPv4(host) && !isPrivateIPv6(host);
}
