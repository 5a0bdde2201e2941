// The page's English texts under other locales: numbers in its sentences keep Latin digits (with the
// locale's grouping), times take the locale's own hour form, and names inside a phrase of ours are
// isolated so that the phrase reads left to right.
import { afterEach, describe, expect, it } from 'vitest';
import { setUserLocaleForTesting } from '../foundations';
import {
  archiveCountsText,
  conversationTitleParts,
  firstBackupDurationText,
  listDateText,
  separatorDateParts,
  type Contacts,
  type ConversationSummary,
} from '../records';
import { render } from '../testing';
import { exportAllDoneText } from './exports/exportAll';
import { verifiedExportText } from './exports/ExportActions';
import { searchHitTitleParts } from './search/model';
import { StatsFooter, statsLines } from './StatsFooter';
import { TitleText } from './TitleText';

const EASTERN_DIGITS = /[\u0660-\u0669\u06f0-\u06f9]/u;
// ICU writes a narrow no-break space before "AM" in newer versions, a space in older ones.
const spaced = (text: string) => text.replace(/\s/gu, ' ');

afterEach(() => setUserLocaleForTesting(undefined));

describe('English sentences under the user locale', () => {
  it.each([
    ['en-US', '1,234', '3.5'],
    ['de-DE', '1.234', '3,5'],
    ['ar-EG', '1,234', '3.5'],
    ['ja-JP', '1,234', '3.5'],
  ])('%s: Latin digits with the locale grouping and decimal mark', (locale, thousands, half) => {
    setUserLocaleForTesting(locale);
    const sentences = [
      statsLines({
        chat_count: 4,
        message_count: 1234,
        attachment_count: 0,
        earliest_ms: null,
        latest_ms: null,
      })[0],
      archiveCountsText({ conversation_count: 4, visible_message_count: 1234, message_count: 0 }),
      exportAllDoneText(1234, 'pdf'),
      verifiedExportText({
        message_count: 1234,
        manifest_sha256: 'a'.repeat(64),
        timestamped: true,
      }).split('\n')[0],
      // 64 GB over Wi-Fi: 213.3 minutes, three and a half hours.
      firstBackupDurationText(64_000_000_000, true),
    ];
    expect(sentences).toEqual([
      `4 conversations · ${thousands} messages`,
      `4 conversations · ${thousands} messages`,
      `Exported ${thousands} conversations to a folder of PDF files.`,
      `Saved a verifiable export of ${thousands} messages.`,
      `about ${half} hours`,
    ]);
  });

  it('ar-EG: the footer keeps its order, the months set apart in their own script', () => {
    setUserLocaleForTesting('ar-EG');
    const view = render(
      <StatsFooter
        stats={{
          chat_count: 4,
          message_count: 18,
          attachment_count: 2,
          earliest_ms: new Date(2024, 0, 15).getTime(),
          latest_ms: new Date(2024, 5, 15).getTime(),
        }}
      />,
    );
    const [counts, range] = [...(view.container.firstElementChild?.children ?? [])];
    expect(counts?.textContent).toBe('4 conversations · 18 messages');
    const months = [...(range?.querySelectorAll('bdi') ?? [])].map((bdi) => bdi.textContent);
    expect(range?.textContent).toBe(`${months[0]} – ${months[1]} · 2 attachments`);
    // The months stay Arabic, digits and all: a date is the locale's, a sentence is ours.
    expect(months).toHaveLength(2);
    expect(months[0]).toMatch(/\p{Script=Arabic}/u);
    expect(months[1]).toMatch(EASTERN_DIGITS);
    view.unmount();
  });
});

describe('times in the locale hour form', () => {
  const morning = new Date(2025, 4, 1, 8, 5);
  const evening = new Date(2025, 4, 1, 20, 5);
  it.each([
    ['en-US', '8:05 AM', '8:05 PM'],
    ['en-GB', '08:05', '20:05'],
    ['de-DE', '08:05', '20:05'],
    ['tr-TR', '08:05', '20:05'],
    ['ja-JP', '8:05', '20:05'],
    ['ar-EG', '٨:٠٥ ص', '٨:٠٥ م'],
  ])('%s writes %s and %s', (locale, am, pm) => {
    setUserLocaleForTesting(locale);
    const now = new Date(2025, 4, 1, 23, 0);
    expect([morning, evening].map((t) => spaced(listDateText(t.getTime(), now)))).toEqual([am, pm]);
    expect(spaced(separatorDateParts(morning.getTime()).time)).toBe(am);
  });
});

describe('names inside a phrase', () => {
  const arabic = 'محمد العتيبي';
  const contacts: Contacts = {
    '+966500000001': { id: 1, display_name: arabic },
    '+15550100011': { id: 2, display_name: 'Ann Lee' },
  };
  const chat = (participants: string[], extra: Partial<ConversationSummary> = {}) =>
    ({
      id: 1,
      guid: 'g',
      display_name: null,
      is_group: participants.length > 1,
      participants,
      last_message_date_ms: null,
      last_message_preview: null,
      deleted_count: 0,
      has_live_messages: true,
      ...extra,
    }) satisfies ConversationSummary;
  const group = chat(['+966500000001', '+15550100011', '+15550100099']);
  const shown = (parts: Parameters<typeof TitleText>[0]['parts']) => {
    const view = render(<TitleText parts={parts} />);
    const html = view.container.innerHTML;
    view.unmount();
    return html;
  };

  it.each([
    [
      'an unnamed group: the name isolated, the count after it',
      group,
      `<span><bdi>${arabic}</bdi> +2</span>`,
    ],
    [
      'one member: the name in its own direction',
      chat(['+966500000001']),
      `<span dir="auto">${arabic}</span>`,
    ],
    [
      "a group's own name: in its own direction",
      chat(['+966500000001', '+15550100011'], { display_name: 'שבת שלום' }),
      '<span dir="auto">שבת שלום</span>',
    ],
  ])('%s', (_, conversation, html) => {
    expect(shown(conversationTitleParts(conversation, contacts))).toBe(html);
  });

  it('a search hit in a group: sender and title each isolated', () => {
    const hit = {
      chat_id: 1,
      message_id: 1,
      text: '',
      date_ms: null,
      is_from_me: false,
      sender: '+15550100011',
    };
    expect(shown(searchHitTitleParts(hit, group, contacts))).toBe(
      `<span><bdi>Ann Lee</bdi> in <bdi>${arabic}</bdi> +2</span>`,
    );
  });
});
