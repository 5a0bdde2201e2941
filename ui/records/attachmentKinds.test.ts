import { describe, expect, it } from 'vitest';
import type { MessageAttachment } from './conversationTypes';
import {
  attachmentDisplayName,
  attachmentExtension,
  attachmentKind,
  attachmentSizeText,
  dropDuplicate3gpp,
  isFetchablePicture,
  matchesAttachmentFilter,
  type AttachmentFilter,
} from './attachmentKinds';
import { file } from './testAttachments';

describe('attachment kinds', () => {
  it.each([
    // without a MIME type the extension decides, in any case
    [file({ filename: '~/Library/SMS/Attachments/aa/IMG_1.JPG' }), 'image', true],
    [file({ filename: 'Audio Message.caf' }), 'audio', false],
    [file({ filename: 'IMG_0002.MOV' }), 'video', false],
    // no name, or an unknown extension: the image kind, but not read whole as a picture
    [file(), 'image', false],
    [file({ filename: 'photos.zip' }), 'image', false],
    [file({ filename: 'scan.heic' }), 'image', true],
    // the MIME type wins over the extension
    [file({ filename: 'a.jpg', mime_type: 'video/quicktime' }), 'video', false],
    [file({ filename: 'x.bin', mime_type: 'image/png' }), 'image', true],
    [file({ filename: 'Jo.vcf', mime_type: 'text/x-vcard' }), 'vcard', false],
    [file({ filename: 'card', mime_type: 'text/vcard' }), 'vcard', false],
    [file({ filename: 'Doc.PDF', mime_type: 'application/octet-stream' }), 'pdf', false],
    [file({ filename: 'invite.ics', mime_type: 'text/calendar' }), 'calendar', false],
    [file({ filename: 'notes.txt', mime_type: 'text/plain' }), 'file', false],
  ] as const)('%j is %s (read as a picture: %s)', (attachment, kind, fetched) => {
    expect(attachmentKind(attachment)).toBe(kind);
    expect(isFetchablePicture(attachment)).toBe(fetched);
  });

  it('names, extensions and sizes', () => {
    expect(attachmentExtension(file({ filename: 'a/b.tar.GZ' }))).toBe('gz');
    expect(attachmentExtension(file({ filename: 'README' }))).toBe('');
    expect(attachmentDisplayName(file({ filename: '~/Library/SMS/x/IMG_7.HEIC' }))).toBe(
      'IMG_7.HEIC',
    );
    expect(attachmentDisplayName(file({ filename: 'folder/' }))).toBe('folder/');
    expect(attachmentDisplayName(file({ filename: '' }))).toBeNull();
    expect(
      [null, 0, 1536, 1048575, 1048576, 1073741823, 1073741824].map(attachmentSizeText),
    ).toEqual(['', '1 KB', '2 KB', '1024 KB', '1.0 MB', '1024.0 MB', '1.0 GB']);
  });
});

describe('the 3gp copy of a video', () => {
  const mov = file({ filename: '~/a/IMG_0002.MOV', mime_type: 'video/quicktime' });
  const copy = file({ filename: '~/b/img_0002.3gp', mime_type: 'video/3gpp' });
  const lone = file({ filename: '~/b/IMG_0003.3gp', mime_type: 'video/3gpp' });

  it('goes when its original is there, and stays alone', () => {
    expect(dropDuplicate3gpp([mov, copy])).toEqual([mov]);
    expect(dropDuplicate3gpp([copy, mov, lone])).toEqual([mov, lone]);
    expect(dropDuplicate3gpp([lone])).toEqual([lone]);
  });
});

describe('the attachment filter', () => {
  const pdf = file({ filename: 'a.pdf', mime_type: 'application/pdf' });
  const photo = file({ filename: 'b.jpg', mime_type: 'image/jpeg' });
  const voice = file({ filename: 'c.caf' });
  const table: [MessageAttachment[], AttachmentFilter[]][] = [
    [
      [pdf, photo],
      ['', 'attachments', 'photos', 'other'],
    ],
    [[pdf], ['', 'attachments', 'other']],
    [[voice], ['', 'attachments', 'audio']],
    [[], ['']],
  ];
  const keys: AttachmentFilter[] = ['', 'attachments', 'photos', 'videos', 'audio', 'other'];
  it.each(table)('%j passes %j', (attachments, passes) => {
    expect(keys.filter((key) => matchesAttachmentFilter(attachments, key))).toEqual(passes);
  });
});
