import { afterEach, describe, expect, it } from 'vitest';
import { FakeHost } from '../../foundations/bridge/fakeHost';
import { parseContactFile, readContactFile, type ContactFileReading } from './contactFile';

const card = (...lines: string[]) =>
  ['BEGIN:VCARD', 'VERSION:3.0', ...lines, 'END:VCARD'].join('\r\n');

const contact = (name: string | null, detail: string | null = null): ContactFileReading => ({
  kind: 'contact',
  name,
  detail,
  mapsUrl: null,
});

describe('parseContactFile', () => {
  it.each<[string, string, ContactFileReading]>([
    [
      'a location in a grouped URL line',
      card(
        'FN:Ferry Building',
        'item1.URL;type=pref:https://maps.apple.com/?ll=37.79,-122.39&q=Ferry',
      ),
      {
        kind: 'location',
        name: 'Ferry Building',
        detail: null,
        mapsUrl: 'https://maps.apple.com/?ll=37.79,-122.39&q=Ferry',
      },
    ],
    [
      'a maps link folded over two lines, host in capitals',
      card('FN:Pier', 'item1.URL:https://MAPS.APPLE.COM/?ll=1,', ' 2&q=Pier'),
      {
        kind: 'location',
        name: 'Pier',
        detail: null,
        mapsUrl: 'https://MAPS.APPLE.COM/?ll=1,2&q=Pier',
      },
    ],
    [
      'N reversed without FN, the first TEL before an EMAIL',
      card('N:Okafor;Ada;;;', 'EMAIL:ada@example.com', 'TEL;TYPE=CELL:(555) 010-2030', 'TEL:1'),
      contact('Ada Okafor', '(555) 010-2030'),
    ],
    [
      'N in Han, Kana or Hangul: family name first, no space',
      card('N:\u5c71\u7530;\u592a\u90ce;;;', 'TEL:090-1234-5678'),
      contact('\u5c71\u7530\u592a\u90ce', '090-1234-5678'),
    ],
    ['N in Hangul', card('N:\uae40;\ubbfc\uc218;;;'), contact('\uae40\ubbfc\uc218')],
    [
      'N in Katakana',
      card('N:\u30e4\u30de\u30c0;\u30b8\u30e7\u30fc;;;'),
      contact('\u30e4\u30de\u30c0\u30b8\u30e7\u30fc'),
    ],
    ['N with a Latin given name', card('N:\u5c71\u7530;John;;;'), contact('John \u5c71\u7530')],
    [
      'an EMAIL when there is no TEL',
      card('FN:Bo', 'item2.EMAIL;type=INTERNET:bo@example.com'),
      contact('Bo', 'bo@example.com'),
    ],
    [
      'NOTE, NICKNAME and NAME lines are not N',
      card('NOTE:call after six', 'NICKNAME:Dee', 'NAME:vcard', 'N:Lane;Dee;;;'),
      contact('Dee Lane'),
    ],
    [
      'a folded FN line',
      card('FN:Maximilian', '  Haus', 'TEL:+49 30 1234'),
      contact('Maximilian Haus', '+49 30 1234'),
    ],
    // escaped values, as phones write them
    [
      'a maps link with its comma escaped',
      card('FN:Oslo S', 'item1.URL;type=pref:https://maps.apple.com/?ll=59.9139\\,10.7522&q=Oslo'),
      {
        kind: 'location',
        name: 'Oslo S',
        detail: null,
        mapsUrl: 'https://maps.apple.com/?ll=59.9139,10.7522&q=Oslo',
      },
    ],
    [
      'escapes in FN and TEL',
      card('FN:Lee\\, Pat \\\\ Co\\;op\\nDesk', 'TEL:555\\,0102'),
      contact('Lee, Pat \\ Co;op\nDesk', '555,0102'),
    ],
    [
      'an escaped semicolon inside a component of N',
      card('N:Smith\\;Jones;Ann\\, Jr;;;'),
      contact('Ann, Jr Smith;Jones'),
    ],
    ['LF line ends, nothing usable', 'BEGIN:VCARD\nFN: \nTEL:\nEND:VCARD\n', contact('')],
    // look-alike maps links stay contacts
    [
      'a script URL naming the host',
      card('FN:X', 'URL:javascript:alert(1)//maps.apple.com'),
      contact('X'),
    ],
    ['a longer host', card('FN:Y', 'URL:https://maps.apple.com.evil.example/?q=1'), contact('Y')],
    [
      'the host in a query',
      card('FN:Z', 'NOTE:see https://evil.example/?maps.apple.com'),
      contact('Z'),
    ],
  ])('%s', (_, text, reading) => {
    expect(parseContactFile(text)).toEqual(reading);
  });
});

describe('readContactFile', () => {
  let host: FakeHost | null = null;
  afterEach(() => host?.uninstall());

  it('decodes Base64, then UTF-8 with bad bytes replaced', async () => {
    const bytes = new TextEncoder().encode(card('FN:Zoë \u00ff', 'TEL:5550102030'));
    // A lone continuation byte in the name.
    const broken = Uint8Array.from([...bytes.slice(0, 34), 0x80, ...bytes.slice(34)]);
    const base64 = btoa(String.fromCharCode(...broken));
    host = new FakeHost()
      .on('read_attachment', () => `data:application/octet-stream;base64,${base64}`)
      .install();
    const reading = await readContactFile('u-card', '/b/jo.vcf');
    expect(reading.name).toContain('Zoë');
    expect(reading.name).toContain('\ufffd');
    expect(reading.detail).toBe('5550102030');
    await readContactFile('u-card', '/b/jo.vcf');
    expect(host.callsOf('read_attachment')).toEqual([{ udid: 'u-card', path: '/b/jo.vcf' }]);
  });
});
