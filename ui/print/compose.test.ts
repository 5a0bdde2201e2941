import { afterEach, describe, expect, it } from 'vitest';
import { setUserLocaleForTesting } from '../foundations';
import { file } from '../records/testAttachments';
import { msg, reaction } from '../conversation/testMessages';
import type { Contacts } from '../records';
import {
  composeCsvExport,
  composeTextExport,
  deletedOmittedTrailer,
  exportDateText,
} from './compose';

const contacts: Contacts = { '+15550001111': { id: 1, display_name: 'Ann Lee' } };
const day = Date.UTC(2024, 0, 5, 15, 7);
const date = exportDateText(day);

describe('composeCsvExport', () => {
  it('is the header alone for no messages', () => {
    expect(composeCsvExport([], contacts)).toBe('"Date","From","Text","Attachments"');
  });

  it('quotes every field, keeps line breaks, drops tapbacks, ends without a break', () => {
    const csv = composeCsvExport(
      [
        msg({ id: 1, text: 'She said "hi"\nthen left', date_ms: day }),
        reaction('m1', 'liked'),
        msg({
          id: 2,
          text: '\ufffc',
          is_from_me: true,
          date_ms: null,
          attachments: [
            file({ filename: '~/Library/SMS/Attachments/aa/IMG_1.HEIC' }),
            file({ mime_type: 'image/png' }),
            file(),
          ],
        }),
        msg({ id: 3, text: 'x', sender: '+15550002222' }),
        msg({ id: 4, text: 'y', sender: null }),
      ],
      contacts,
    );
    expect(csv).toBe(
      [
        '"Date","From","Text","Attachments"',
        `"${date}","Ann Lee (+15550001111)","She said ""hi""\nthen left",""`,
        '"","Me","","IMG_1.HEIC; image/png; attachment"',
        '"","+15550002222","x",""',
        '"","Unknown","y",""',
      ].join('\r\n'),
    );
  });

  it.each([
    ['=HYPERLINK("http://evil.example","x")', `"'=HYPERLINK(""http://evil.example"",""x"")"`],
    ['+1 555 0100', `"'+1 555 0100"`],
    ['-2', `"'-2"`],
    ['@SUM(A1)', `"'@SUM(A1)"`],
    ['plain words', '"plain words"'],
    ['a = b', '"a = b"'],
  ])('a text beginning %j stays text', (text, field) => {
    const row = composeCsvExport([msg({ text, sender: '+15550003333' })], {}).split('\r\n')[1];
    expect(row).toBe(`"","+15550003333",${field},""`);
  });

  it('neutralises attachment names (trimmed texts cannot begin with a tab), not handles', () => {
    const row = (filename: string) =>
      composeCsvExport(
        [msg({ text: 'f', sender: '+15550003333', attachments: [file({ filename })] })],
        {},
      ).split('\r\n')[1];
    expect(row('=cmd.vcf')).toBe(`"","+15550003333","f","'=cmd.vcf"`);
    expect(row('\t=x.csv')).toBe(`"","+15550003333","f","'\t=x.csv"`);
  });
});

describe('composeTextExport', () => {
  it('writes entries a blank line apart, with attachment lines', () => {
    const text = composeTextExport(
      [
        msg({ text: 'Hello "you"\nagain', date_ms: day }),
        reaction('m1', 'loved'),
        msg({
          text: '\ufffc',
          is_from_me: true,
          attachments: [file({ filename: 'a/b.jpg' }), file()],
        }),
      ],
      contacts,
    );
    expect(text).toBe(
      `${date} \u2068Ann Lee\u2069 (+15550001111): Hello "you"\nagain\n\n Me: \n  Attachments: b.jpg, attachment`,
    );
    expect(composeTextExport([], contacts)).toBe('');
  });

  it('has a trailer for omitted deleted messages', () => {
    expect(deletedOmittedTrailer(1)).toBe('[1 message deleted on device omitted from this export]');
    expect(deletedOmittedTrailer(1200)).toBe(
      '[1200 messages deleted on device omitted from this export]',
    );
  });
});

describe('group events and app messages in exports', () => {
  it('writes an event as its line and an app message as its app and caption', () => {
    const event = msg({
      text: null,
      sender: '+15550001111',
      event: { kind: 'left', member: null, title: null },
    });
    const app = msg({
      text: '\ufffc',
      app: {
        bundle_id: 'com.example.Chess.MessagesExtension',
        name: 'Chess',
        caption: 'Your move',
      },
    });
    const text = composeTextExport([event, app], contacts);
    expect(text).toBe(
      ' \u2068Ann Lee\u2069 left the conversation\n\n \u2068Ann Lee\u2069 (+15550001111): Chess: Your move',
    );
    expect(composeCsvExport([event], contacts)).toContain('"Ann Lee left the conversation"');
  });

  it('writes the app lines phones store as the page shows them', () => {
    const line = (app: { name: string; caption: string | null; subcaption?: string | null }) =>
      composeTextExport([msg({ text: '\ufffc', app: { bundle_id: 'x', ...app } })], contacts);
    expect(line({ name: 'Check\u00a0In', caption: 'Check\u00a0In: Timer Started' })).toBe(
      ' \u2068Ann Lee\u2069 (+15550001111): Check\u00a0In: Timer Started',
    );
    expect(line({ name: 'Photos', caption: 'Home', subcaption: '37 Photos' })).toBe(
      ' \u2068Ann Lee\u2069 (+15550001111): Photos: Home \u2013 37 Photos',
    );
    expect(line({ name: 'Find My', caption: null })).toBe(
      ' \u2068Ann Lee\u2069 (+15550001111): Find My',
    );
  });
});

describe('exportDateText under the user locale', () => {
  afterEach(() => setUserLocaleForTesting(undefined));
  // Berlin time (the suites' zone): 08:05 on a January morning.
  const morning = new Date(2024, 0, 5, 8, 5).getTime();
  it.each([
    ['en-US', 'Fri, Jan 5, 2024, 8:05 AM'],
    ['de-DE', 'Fr., 5. Jan. 2024, 08:05'],
    ['ja-JP', '2024年1月5日(金) 8:05'],
  ])('%s: the hour as the locale writes it', (locale, text) => {
    setUserLocaleForTesting(locale);
    expect(exportDateText(morning).replace(/\s/gu, ' ')).toBe(text);
  });
});
