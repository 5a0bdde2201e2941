import { afterEach, describe, expect, it } from 'vitest';
import { render, type Rendered } from '../testing';
import { file } from '../records/testAttachments';
import { msg, reaction } from '../conversation/testMessages';
import { fullDateText, isolated } from '../records';
import type { ContactFileReading } from '../conversation';
import { PrintArea, type PrintAreaProps } from './PrintArea';

let view: Rendered | null = null;
afterEach(() => {
  view?.unmount();
  view = null;
});

const jan5 = Date.UTC(2024, 0, 5, 12);
const mar9 = Date.UTC(2024, 2, 9, 12);

function area(over: Partial<PrintAreaProps>): HTMLElement {
  view = render(
    <PrintArea
      title="Crew"
      isGroup
      messages={[]}
      contacts={{}}
      archiveStamp={null}
      thumbs={new Map()}
      vcards={new Map()}
      {...over}
    />,
  );
  return document.body.querySelector<HTMLElement>('.vlm-print-area')!;
}

const texts = (root: HTMLElement, selector: string) =>
  [...root.querySelectorAll(selector)].map((node) => node.textContent);

describe('PrintArea', () => {
  it('heads the page with the count, the range, the archive and the omitted messages', () => {
    const root = area({
      messages: [msg({ date_ms: mar9 }), reaction('m1', 'liked'), msg({ date_ms: jan5 }), msg()],
      archiveStamp: 'not-a-stamp',
      omittedDeleted: 1,
    });
    expect(root.getAttribute('aria-hidden')).toBe('true');
    expect(root.parentElement).toBe(document.body);
    expect(root.querySelector('h1')?.textContent).toBe('Crew');
    expect(root.querySelector('.vlm-print-meta')?.textContent).toBe(
      `3 messages · ${isolated(fullDateText(jan5))} – ${isolated(fullDateText(mar9))} · Archived ${isolated('not-a-stamp')} · 1 message deleted on device omitted`,
    );
    view!.unmount();
    view = null;
    expect(area({ messages: [msg()] }).querySelector('.vlm-print-meta')?.textContent).toBe(
      '1 messages',
    );
  });

  it('draws each message with its head, bubble, links and removal', () => {
    const root = area({
      contacts: { '+15550002222': { id: 2, display_name: 'Bo <b>' } },
      messages: [
        msg({
          id: 1,
          sender: '+15550001111',
          text: 'see https://a.example/x)y and "https://b.example/q"',
        }),
        msg({ id: 2, sender: '+15550002222', text: '\ufffc', was_removed: true, is_deleted: true }),
        msg({ id: 3, sender: null, text: 'hi', was_edited: true }),
        msg({ id: 4, is_from_me: true, text: 'mine' }),
      ],
    });
    const heads = texts(root, '.vlm-print-msg-head');
    expect(heads[0]).toBe('+1 (555) 000-1111 · ');
    expect(heads[1]).toBe('Bo <b> ·  · deleted on device, kept in archive');
    expect(heads[2]).toBe('Unknown ·  · edited');
    expect(heads[3]).toBe('');
    expect(texts(root, '.vlm-print-link')).toEqual(['https://a.example/x', 'https://b.example/q']);
    expect(texts(root, '.vlm-print-removed')).toEqual(['[message removed]']);
    expect([...root.querySelectorAll('.vlm-print-msg')].map((m) => m.className)).toEqual([
      'vlm-print-msg received',
      'vlm-print-msg received',
      'vlm-print-msg received',
      'vlm-print-msg sent',
    ]);
  });

  it('prints each attachment as its picture, card line or text line', () => {
    const root = area({
      thumbs: new Map([
        ['/b/p.jpg', 'data:image/jpeg;base64,AA=='],
        ['/b/q.jpg', null],
      ]),
      vcards: new Map<string, ContactFileReading | null>([
        [
          '/b/place.vcf',
          { kind: 'location', name: 'Ferry', detail: null, mapsUrl: 'https://maps.apple.com/?q=F' },
        ],
        [
          '/b/ada.vcf',
          { kind: 'contact', name: 'Ada Okafor', detail: '5550102030', mapsUrl: null },
        ],
        ['/b/bad.vcf', null],
      ]),
      messages: [
        msg({
          text: null,
          attachments: [
            file({ filename: 'a/p.jpg', mime_type: 'image/jpeg', path: '/b/p.jpg' }),
            file({
              filename: 'a/q.jpg',
              mime_type: 'image/jpeg',
              path: '/b/q.jpg',
              total_bytes: 2048,
            }),
            file({ filename: 'place.vcf', mime_type: 'text/vcard', path: '/b/place.vcf' }),
            file({ filename: 'ada.vcf', mime_type: 'text/vcard', path: '/b/ada.vcf' }),
            file({ filename: 'bad.vcf', mime_type: 'text/vcard', path: '/b/bad.vcf' }),
            file({ filename: 'Plan.pdf', mime_type: 'application/pdf' }),
            file({ mime_type: 'audio/x-caf', path: '/b/v.caf' }),
          ],
        }),
      ],
    });
    expect(root.querySelector('.vlm-print-bubble')).toBeNull();
    expect(root.querySelector<HTMLImageElement>('img.vlm-print-img')?.alt).toBe('a/p.jpg');
    expect(texts(root, '.vlm-print-attachment')).toEqual([
      '\u{1f5bc} Image: q.jpg (2 KB)',
      '📍 Location: Ferry · https://maps.apple.com/?q=F',
      '👤 Contact card: Ada Okafor · 5550102030',
      '👤 Contact card: bad.vcf',
      '📄 PDF: Plan.pdf (not in backup)',
      '🎤 Audio message',
    ]);
  });
});
