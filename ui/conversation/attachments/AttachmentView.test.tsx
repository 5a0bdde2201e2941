import { afterEach, describe, expect, it, vi } from 'vitest';
import { act, StrictMode } from 'react';
import { FakeHost } from '../../foundations/bridge/fakeHost';
import { getButton, render, settle, type Rendered, deferred, type Deferred } from '../../testing';
import { AttachmentView } from './AttachmentView';
import { AudioMessagePlayer } from './AudioMessagePlayer';
import { ImageViewer } from './ImageViewer';
import { cachedAttachmentData, cachedVideoPoster } from './attachmentCaches';
import { file } from '../../records/testAttachments';

let view: Rendered | null = null;
let host: FakeHost | null = null;
afterEach(() => {
  view?.unmount();
  view = null;
  host?.uninstall();
  host = null;
});

const PNG = '/_picture/00112233445566778899aabbccddeeff';
const THUMB = '/_picture/ffeeddccbbaa99887766554433221100';
const FULL = 'data:image/png;base64,iVBORw0KGgo=';
let unique = 0;
/** The caches live as long as the page, so every case asks for paths of its own. */
const fresh = (name: string) => `/backup/${(unique += 1)}/${name}`;

const button = (title: string) => getButton(view!.container, title, 'title');

describe('pictures let go when their bubble goes', () => {
  // A removed element waits for the script engine to collect it; its picture must not wait too.
  it.each<[string, (src: string | null) => React.ReactNode]>([
    [
      'a bubble',
      (src) =>
        src === null ? null : (
          <AttachmentView
            backupId="u1"
            attachment={file({ filename: 'IMG_9.JPG', mime_type: 'image/jpeg', path: src })}
          />
        ),
    ],
    [
      'the full-size viewer',
      (src) => (src === null ? null : <ImageViewer src={FULL} onClose={() => undefined} />),
    ],
  ])('%s: its source is dropped once removed, and kept through a double mount', async (_, draw) => {
    const path = fresh('IMG_9.JPG');
    host = new FakeHost().on('attachment_picture_url', () => THUMB).install();
    view = render(<StrictMode>{draw(path)}</StrictMode>);
    await settle();
    const img = view.container.querySelector('img')!;
    const shown = img.getAttribute('src');
    expect(shown).toMatch(/^(\/_picture\/|data:image\/)/);
    // Development's double mount lets the ref go and takes it again on the same element.
    expect(img.isConnected).toBe(true);

    view.rerender(<StrictMode>{draw(null)}</StrictMode>);
    await settle();
    expect(img.isConnected).toBe(false);
    expect(img.hasAttribute('src')).toBe(false);
  });
});

describe('pictures', () => {
  it.each<[string, (host: FakeHost) => FakeHost, boolean]>([
    [
      'answers as a non-picture',
      (h) => h.on('attachment_picture_url', () => 'data:application/octet-stream;base64,AAAA'),
      false,
    ],
    ['fails to load in the page', (h) => h.on('attachment_picture_url', () => PNG), true],
    [
      'is refused as too large',
      (h) =>
        h.fail(
          'attachment_picture_url',
          'This attachment is too large to show here (1.0 GB; files up to 32 MB are shown). Save it to open it.',
        ),
      false,
    ],
  ])('one that %s ends as the file row', async (_, answer, breakOnLoad) => {
    const path = fresh('IMG_1.HEIC');
    host = answer(new FakeHost()).install();
    view = render(
      <AttachmentView
        backupId="u1"
        attachment={file({
          filename: 'IMG_1.HEIC',
          mime_type: 'image/heic',
          path,
          total_bytes: 2048,
        })}
      />,
    );
    await settle();
    if (breakOnLoad) {
      const img = view.container.querySelector('img')!;
      expect(img.getAttribute('src')).toBe(PNG);
      act(() => {
        img.dispatchEvent(new Event('error'));
      });
    }
    expect(view.container.querySelector('[data-testid=attachment-file]')?.textContent).toBe(
      '\u{1f5bc}IMG_1.HEIC (2 KB)Save',
    );
  });

  it('draws the reduced picture and gives the viewer the full one', async () => {
    const path = fresh('IMG_3.JPG');
    host = new FakeHost()
      .on('attachment_picture_url', () => THUMB)
      .on('read_attachment', () => FULL)
      .install();
    const onOpen = vi.fn();
    view = render(
      <AttachmentView
        backupId="u1"
        attachment={file({ filename: 'IMG_3.JPG', mime_type: 'image/jpeg', path })}
        onOpenLightbox={onOpen}
      />,
    );
    await settle();
    const img = view.container.querySelector('img')!;
    expect(img.getAttribute('src')).toBe(THUMB);
    expect(img.getAttribute('decoding')).toBe('async');
    // Nothing full-sized is read until the viewer is asked for.
    expect(host.callsOf('read_attachment')).toEqual([]);
    await settle(() => button('View full size').click());
    expect(host.callsOf('read_attachment')).toEqual([{ udid: 'u1', path }]);
    expect(onOpen).toHaveBeenCalledWith(FULL);
  });

  it('opens the viewer with the reduced picture when the full one cannot be read', async () => {
    host = new FakeHost()
      .on('attachment_picture_url', () => THUMB)
      .fail('read_attachment', 'Unable to read attachment: gone')
      .install();
    const onOpen = vi.fn();
    view = render(
      <AttachmentView
        backupId="u1"
        attachment={file({ filename: 'IMG_4.JPG', path: fresh('IMG_4.JPG') })}
        onOpenLightbox={onOpen}
      />,
    );
    await settle();
    await settle(() => button('View full size').click());
    expect(onOpen).toHaveBeenCalledWith(THUMB);
  });

  it('opens the viewer, while the hover save button only saves', async () => {
    const path = fresh('IMG_2.JPG');
    const saved = deferred<string | null>();
    host = new FakeHost()
      .on('attachment_picture_url', () => PNG)
      .on('read_attachment', () => FULL)
      .on('plugin:dialog|save', () => saved.promise)
      .install();
    const onOpen = vi.fn();
    view = render(
      <AttachmentView
        backupId="u1"
        attachment={file({ filename: '~/Library/SMS/Attachments/IMG_2.JPG', path })}
        onOpenLightbox={onOpen}
      />,
    );
    await settle();
    // Named by its file, not by its path inside the backup.
    expect(view.container.querySelector('img')!.alt).toBe('IMG_2.JPG');
    act(() => {
      view!.container.querySelector('img')!.dispatchEvent(new Event('load'));
    });
    await settle(() => button('Save to disk').click());
    expect(onOpen).not.toHaveBeenCalled();
    expect(host.callsOf('plugin:dialog|save')).toEqual([
      { options: { defaultPath: 'IMG_2.JPG', title: 'Save Attachment' } },
    ]);
    // Cancelled: nothing is exported.
    await settle(() => saved.resolve(null));
    expect(host.callsOf('export_attachment')).toEqual([]);
    await settle(() => button('View full size').click());
    expect(onOpen).toHaveBeenCalledWith(FULL);
  });

  it('a file without type or known extension is not read whole', async () => {
    host = new FakeHost().install();
    view = render(
      <AttachmentView
        backupId="u1"
        attachment={file({ filename: 'photos.zip', path: fresh('photos.zip') })}
      />,
    );
    await settle();
    expect(host.callsOf('read_attachment')).toEqual([]);
    expect(host.callsOf('attachment_picture_url')).toEqual([]);
    expect(view.container.textContent).toContain('photos.zip');
  });

  it('a file not in the backup offers no save and fetches nothing', async () => {
    host = new FakeHost().install();
    view = render(
      <AttachmentView
        backupId="u1"
        attachment={file({ filename: 'Report.pdf', mime_type: 'application/pdf' })}
      />,
    );
    await settle();
    expect(view.container.textContent).toBe('📄Report.pdf(not in backup)');
    expect(view.container.querySelector('button')).toBeNull();
    expect(host.calls).toEqual([]);
  });
});

describe('saving', () => {
  it.each([
    [
      "Couldn't save the attachment: No space left on device",
      "Couldn't save the attachment: No space left on device",
    ],
    [
      '__VLM_ENCRYPTED_LOCKED__',
      'That backup is encrypted. Open it and enter the backup password first.',
    ],
  ])('a failure (%s) shows a message box', async (error, shown) => {
    const path = fresh('Report.pdf');
    host = new FakeHost()
      .on('plugin:dialog|save', () => '/home/ann/Report.pdf')
      .fail('export_attachment', error)
      .on('plugin:dialog|message', () => 'Ok')
      .install();
    view = render(
      <AttachmentView
        backupId="u1"
        attachment={file({ filename: 'a/Report.pdf', mime_type: 'application/pdf', path })}
      />,
    );
    await settle(() => button('Save this file to your computer').click());
    await settle();
    expect(host.callsOf('export_attachment')).toEqual([
      { udid: 'u1', path, dest: '/home/ann/Report.pdf' },
    ]);
    expect(host.callsOf('plugin:dialog|message')).toMatchObject([
      { message: shown, title: "Couldn't save attachment", kind: 'error' },
    ]);
  });
});

describe('voice messages', () => {
  function audio(): HTMLAudioElement {
    return view!.container.querySelector('audio')!;
  }

  it('an unknown duration shows no time and a disabled slider until the length arrives', () => {
    host = new FakeHost().install();
    view = render(<AudioMessagePlayer backupId="u1" path="/b/v.m4a" src="asset:v" />);
    Object.defineProperty(audio(), 'duration', { value: Infinity, configurable: true });
    act(() => {
      audio().dispatchEvent(new Event('loadedmetadata'));
    });
    expect(view.container.textContent).toBe('–:––');
    const slider = view.container.querySelector<HTMLInputElement>('input[type=range]')!;
    expect(slider.disabled).toBe(true);
    expect(slider.getAttribute('aria-label')).toBe('Seek within audio message');

    // The decoder learns the length after the metadata, announced or not: the slider follows.
    for (const [length, event, shown] of [
      [3.8, 'durationchange', '0:03'],
      [65.2, 'stalled', '1:05'],
      [7.1, 'progress', '0:07'],
    ] as const) {
      Object.defineProperty(audio(), 'duration', { value: length, configurable: true });
      act(() => {
        audio().dispatchEvent(new Event(event));
      });
      expect(view.container.textContent).toBe(shown);
      expect(slider.disabled).toBe(false);
    }
  });

  it('retries once with the converted audio, and a second error gives up', async () => {
    const converted = 'data:audio/mpeg;base64,SUQz';
    host = new FakeHost().on('read_attachment', () => converted).install();
    view = render(<AudioMessagePlayer backupId="u1" path="/b/v.caf" src="asset:v.caf" />);
    await settle(() => audio().dispatchEvent(new Event('error')));
    expect(host.callsOf('read_attachment')).toEqual([{ udid: 'u1', path: '/b/v.caf' }]);
    expect(audio().getAttribute('src')).toBe(converted);
    await settle(() => audio().dispatchEvent(new Event('error')));
    expect(host.callsOf('read_attachment')).toHaveLength(1);
    expect(view.container.textContent).toBe('🎤 Audio message');
  });

  it('shows its length, then the position', () => {
    host = new FakeHost().install();
    view = render(<AudioMessagePlayer backupId="u1" path="/b/w.mp3" src="asset:w" />);
    Object.defineProperty(audio(), 'duration', { value: 750.4 });
    act(() => {
      audio().dispatchEvent(new Event('loadedmetadata'));
    });
    expect(view.container.textContent).toBe('12:30');
    audio().currentTime = 7.9;
    act(() => {
      audio().dispatchEvent(new Event('timeupdate'));
    });
    expect(view.container.textContent).toBe('0:07');
  });
});

describe('videos', () => {
  it('keep at most two poster calls outstanding, in order, and cache failures', async () => {
    const answers: Deferred<string>[] = [];
    host = new FakeHost()
      .on('video_thumbnail', () => {
        const answer = deferred<string>();
        answers.push(answer);
        return answer.promise;
      })
      .install();
    const paths = [1, 2, 3, 4, 5].map((n) => fresh(`v${n}.mov`));
    const posters = paths.map((path) => cachedVideoPoster('u1', path, 'video/quicktime'));
    await settle();
    expect(host.callsOf('video_thumbnail').map((call) => call.path)).toEqual(paths.slice(0, 2));
    await settle(() => answers[1]!.fail('ffmpeg timed out'));
    expect(host.callsOf('video_thumbnail').map((call) => call.path)).toEqual(paths.slice(0, 3));
    await settle(() => {
      answers[0]!.resolve(PNG);
      answers[2]!.resolve(PNG);
    });
    expect(host.callsOf('video_thumbnail')).toHaveLength(5);
    await settle(() => {
      answers[3]!.resolve(PNG);
      answers[4]!.resolve(PNG);
    });
    expect(await Promise.all(posters)).toEqual([PNG, '', PNG, PNG, PNG]);
    // Asked again, failure included: no new call.
    expect(await cachedVideoPoster('u1', paths[1]!, null)).toBe('');
    expect(host.callsOf('video_thumbnail')).toHaveLength(5);
  });

  it('one that cannot play shows the dimmed poster and the hint', async () => {
    const path = fresh('IMG_9.MOV');
    host = new FakeHost().on('video_thumbnail', () => PNG).install();
    view = render(
      <AttachmentView
        backupId="u1"
        attachment={file({ filename: 'IMG_9.MOV', mime_type: 'video/quicktime', path })}
      />,
    );
    await settle();
    const video = view.container.querySelector('video')!;
    expect(video.getAttribute('poster')).toBe(PNG);
    expect(video.getAttribute('src')).toBe(
      `http://127.0.0.1:45123/p5Qx9/${encodeURIComponent(path)}`,
    );
    act(() => {
      video.dispatchEvent(new Event('error'));
    });
    expect(view.container.textContent).toBe(
      "🎬 This video can't play here. Hover and Save to watch it",
    );
    expect(
      view.container.querySelector('[data-testid=failed-video-poster]')?.getAttribute('src'),
    ).toBe(PNG);
    expect(host.callsOf('video_thumbnail')).toEqual([
      { udid: 'u1', path, mime: 'video/quicktime' },
    ]);
  });
});

describe('the attachment-data cache', () => {
  it('asks once per backup and path, and keeps a failure', async () => {
    host = new FakeHost()
      .fail('read_attachment', 'Attachment path is outside the backup directory.')
      .install();
    const path = fresh('x.png');
    await expect(cachedAttachmentData('u1', path)).rejects.toBe(
      'Attachment path is outside the backup directory.',
    );
    await expect(cachedAttachmentData('u1', path)).rejects.toBeDefined();
    await expect(cachedAttachmentData('u2', path)).rejects.toBeDefined();
    expect(host.callsOf('read_attachment')).toEqual([
      { udid: 'u1', path },
      { udid: 'u2', path },
    ]);
  });
});

describe('contact cards', () => {
  const vcard = (lines: string[]) =>
    `data:text/vcard;base64,${btoa(['BEGIN:VCARD', ...lines, 'END:VCARD'].join('\r\n'))}`;

  it('a location opens its maps link through the opener; a contact shows its number', async () => {
    const place = fresh('place.loc.vcf');
    const person = fresh('Ada.vcf');
    host = new FakeHost()
      .on('read_attachment', ({ path }) =>
        path === place
          ? vcard(['FN:Ferry', 'item1.URL:https://maps.apple.com/?q=Ferry'])
          : vcard(['N:Okafor;Ada;;;', 'TEL:5550102030']),
      )
      .on('plugin:opener|open_url', () => null)
      .install();
    view = render(
      <>
        <AttachmentView
          backupId="u1"
          attachment={file({
            filename: 'place.loc.vcf',
            mime_type: 'text/x-vlocation',
            path: place,
          })}
        />
        <AttachmentView
          backupId="u1"
          attachment={file({ filename: 'Ada.vcf', mime_type: 'text/vcard', path: person })}
        />
      </>,
    );
    await settle();
    const [location, contact] = view.container.querySelectorAll('[data-testid=contact-file]');
    expect(location?.textContent).toBe('📍FerryOpen in MapsSave');
    expect(contact?.textContent).toBe('👤Ada Okafor+1 (555) 010-2030Save');
    await settle(() => location!.querySelector('a')!.click());
    expect(host.callsOf('plugin:opener|open_url')).toMatchObject([
      { url: 'https://maps.apple.com/?q=Ferry' },
    ]);
  });

  it('an unreadable card still names the file and offers Save', async () => {
    host = new FakeHost().fail('read_attachment', 'Unable to read attachment: gone').install();
    view = render(
      <AttachmentView
        backupId="u1"
        attachment={file({ filename: 'x/Jo.vcf', mime_type: 'text/vcard', path: fresh('Jo.vcf') })}
      />,
    );
    await settle();
    expect(view.container.textContent).toBe('👤Jo.vcfSave');
  });
});

describe('ImageViewer', () => {
  it('closes on the overlay, the button and Escape, not on the picture', () => {
    const onClose = vi.fn();
    view = render(<ImageViewer src={PNG} onClose={onClose} />);
    act(() => view!.container.querySelector('img')!.click());
    expect(onClose).not.toHaveBeenCalled();
    act(() => view!.container.querySelector<HTMLElement>('[data-testid=image-viewer]')!.click());
    act(() => button('Close the preview').click());
    act(() => {
      document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
    });
    expect(onClose).toHaveBeenCalledTimes(3);
    view.unmount();
    view = null;
    document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape' }));
    expect(onClose).toHaveBeenCalledTimes(3);
  });

  it('is a dialog that takes the focus and gives it back to the picture that opened it', () => {
    const opener = document.createElement('button');
    document.body.append(opener);
    opener.focus();
    view = render(<ImageViewer src={PNG} onClose={() => undefined} />);
    const dialog = view.container.querySelector('[data-testid=image-viewer]')!;
    expect(dialog.getAttribute('role')).toBe('dialog');
    expect(dialog.getAttribute('aria-modal')).toBe('true');
    expect(document.activeElement).toBe(button('Close the preview'));
    // Tab and Shift+Tab stay on the one control inside.
    for (const shiftKey of [false, true]) {
      const tab = new KeyboardEvent('keydown', { key: 'Tab', shiftKey, cancelable: true });
      document.dispatchEvent(tab);
      expect(tab.defaultPrevented).toBe(true);
      expect(document.activeElement).toBe(button('Close the preview'));
    }
    view.unmount();
    view = null;
    expect(document.activeElement).toBe(opener);
    opener.remove();
  });
});
