// Reading a shared contact or location card (vCard) far enough to show it in a bubble or on paper.
import { isEastAsianName } from '../../records';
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

/** A text value as the card writes it, with \, \; \n (or \N) and \\ unescaped. */
function unescapeValue(value: string): string {
  return value.replace(/\\([\\,;nN])/g, (_, c: string) => (c === 'n' || c === 'N' ? '\n' : c));
}

/** The components of a structured value such as N: split at the semicolons not escaped. */
function components(value: string): string[] {
  const parts: string[] = [];
  let current = '';
  for (let i = 0; i < value.length; i += 1) {
    const c = value.charAt(i);
    if (c === '\\' && i + 1 < value.length) {
      current += c + value.charAt(i + 1);
      i += 1;
    } else if (c === ';') {
      parts.push(current);
      current = '';
    } else current += c;
  }
  parts.push(current);
  return parts.map(unescapeValue);
}

/** The first line of property `name`, unescaped. */
function textValue(lines: readonly string[], name: string): string | null {
  const raw = propertyValue(lines, name);
  return raw === null ? null : unescapeValue(raw);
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
  const url = textValue(lines, 'URL') ?? '';
  let mapsLink: string | null = null;
  // Location cards write the comma between the coordinates escaped ("ll=59.91\,10.75").
  for (const match of unfolded.matchAll(/https?:\/\/\S+/gi)) {
    mapsLink = asMapsUrl(unescapeValue(match[0]));
    if (mapsLink) break;
  }
  const mapsUrl = mapsLink ?? asMapsUrl(url);
  if (mapsUrl !== null) {
    return { kind: 'location', name: textValue(lines, 'FN'), detail: null, mapsUrl };
  }
  const n = propertyValue(lines, 'N');
  const parts = n === null ? [] : components(n).filter((part) => part !== '');
  // Family name first and no space for a name in Han, Kana or Hangul, as the phone shows it.
  const fromN = isEastAsianName(parts.join('')) ? parts.join('') : parts.reverse().join(' ');
  return {
    kind: 'contact',
    name: textValue(lines, 'FN') ?? (fromN || null),
    detail: textValue(lines, 'TEL') ?? textValue(lines, 'EMAIL'),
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
