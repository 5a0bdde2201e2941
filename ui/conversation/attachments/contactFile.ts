// Reading a shared contact or location card (vCard) far enough to show it in a bubble or on paper.
import { cachedAttachmentData } from './attachmentCaches';

export interface ContactFileReading {
  kind: 'location' | 'contact';
  name: string | null;
  detail: string | null;
  mapsUrl: string | null;
}

/** The host whose links make a card a shared location. */
export const MAPS_HOST = 'maps.apple.com';

function escapeRegExp(text: string): string {
  return text.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
}

/**
 * The value of the first line of property `name`: the exact name, perhaps after a group prefix
 * ("item1.TEL"), then parameters, a colon and at least one character. A NOTE or NICKNAME line is
 * not an N line.
 */
function propertyValue(lines: readonly string[], name: string): string | null {
  const pattern = new RegExp(`^(?:[A-Za-z0-9-]+\\.)?${escapeRegExp(name)}(?:;[^:]*)?:(.+)$`, 'i');
  for (const line of lines) {
    const match = pattern.exec(line);
    if (match?.[1] !== undefined) return match[1].trim();
  }
  return null;
}

/** Only a real http(s) link to the maps host counts; a look-alike host or scheme does not. */
function asMapsUrl(candidate: string): string | null {
  let parsed: URL;
  try {
    parsed = new URL(candidate);
  } catch {
    return null;
  }
  if (parsed.protocol !== 'http:' && parsed.protocol !== 'https:') return null;
  return parsed.hostname.toLowerCase() === MAPS_HOST ? candidate : null;
}

export function parseContactFile(text: string): ContactFileReading {
  const unfolded = text.replace(/\r?\n[ \t]/g, '');
  const lines = unfolded.split(/\r?\n/);
  const url = propertyValue(lines, 'URL') ?? '';
  let mapsLink: string | null = null;
  for (const match of unfolded.matchAll(/https?:\/\/\S+/gi)) {
    mapsLink = asMapsUrl(match[0]);
    if (mapsLink) break;
  }
  const mapsUrl = mapsLink ?? asMapsUrl(url);
  if (mapsUrl !== null) {
    return { kind: 'location', name: propertyValue(lines, 'FN'), detail: null, mapsUrl };
  }
  const n = propertyValue(lines, 'N');
  const reversed = n
    ?.split(';')
    .filter((part) => part !== '')
    .reverse()
    .join(' ');
  return {
    kind: 'contact',
    name: propertyValue(lines, 'FN') ?? (reversed || null),
    detail: propertyValue(lines, 'TEL') ?? propertyValue(lines, 'EMAIL'),
    mapsUrl: null,
  };
}

/** Invalid UTF-8 in a card reads as replacement characters rather than failing. */
export async function readContactFile(backupId: string, path: string): Promise<ContactFileReading> {
  const dataUrl = await cachedAttachmentData(backupId, path);
  const base64 = dataUrl.slice(dataUrl.indexOf(',') + 1);
  const binary = atob(base64);
  const bytes = Uint8Array.from(binary, (c) => c.charCodeAt(0));
  return parseContactFile(new TextDecoder('utf-8').decode(bytes));
}
