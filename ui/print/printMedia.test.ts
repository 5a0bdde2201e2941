import { afterEach, describe, expect, it, vi } from 'vitest';
import { FakeHost } from '../foundations/bridge/fakeHost';
import { file } from '../records/testAttachments';
import { msg } from '../conversation/testMessages';
import { emptyPrintMedia, preparePrintMedia } from './printMedia';

let host: FakeHost | null = null;
afterEach(() => host?.uninstall());

const card = `data:text/vcard;base64,${btoa('BEGIN:VCARD\r\nFN:Ada\r\nEND:VCARD')}`;

describe('preparePrintMedia', () => {
  it('reads at most 500 pictures one at a time, then the cards, and nothing the second time', async () => {
    let outstanding = 0;
    let most = 0;
    host = new FakeHost()
      .on('read_attachment', async ({ path }) => {
        outstanding += 1;
        most = Math.max(most, outstanding);
        await new Promise((resolve) => setTimeout(resolve, 0));
        outstanding -= 1;
        if (path === '/p/13.jpg') throw new Error('not a command failure');
        if (path === '/p/card.vcf') return card;
        return path === '/p/7.jpg'
          ? 'data:application/octet-stream;base64,AA=='
          : 'data:image/png;base64,AA==';
      })
      .install();
    const messages = Array.from({ length: 600 }, (_, i) =>
      msg({
        attachments: [
          file({ filename: `${i}.jpg`, mime_type: 'image/jpeg', path: `/p/${i}.jpg` }),
          // Not read whole, and no picture in print.
          ...(i === 0 ? [file({ filename: 'x.zip', path: '/p/x.zip' })] : []),
        ],
      }),
    );
    messages.push(
      msg({
        attachments: [file({ filename: 'c.vcf', mime_type: 'text/vcard', path: '/p/card.vcf' })],
      }),
    );
    const media = emptyPrintMedia();
    const flags: boolean[] = [];
    const downscale = vi.fn((url: string) => Promise.resolve(`small:${url.length}`));
    expect(await preparePrintMedia('u1', messages, media, (f) => flags.push(f), downscale)).toBe(
      true,
    );
    const paths = host.callsOf('read_attachment').map((call) => call.path);
    expect(paths).toHaveLength(501);
    expect(paths.slice(0, 2)).toEqual(['/p/0.jpg', '/p/1.jpg']);
    expect(paths.at(-1)).toBe('/p/card.vcf');
    expect(most).toBe(1);
    expect(flags).toEqual([true, false]);
    expect(media.thumbs.size).toBe(500);
    expect(media.thumbs.get('/p/7.jpg')).toBeNull();
    expect(media.thumbs.has('/p/13.jpg')).toBe(true);
    expect(media.thumbs.has('/p/500.jpg')).toBe(false);
    expect(media.vcards.get('/p/card.vcf')?.name).toBe('Ada');
    expect(downscale).toHaveBeenCalledTimes(498);

    expect(await preparePrintMedia('u1', messages, media, (f) => flags.push(f), downscale)).toBe(
      false,
    );
    expect(host.callsOf('read_attachment')).toHaveLength(501);
    expect(flags).toEqual([true, false]);
  });
});
