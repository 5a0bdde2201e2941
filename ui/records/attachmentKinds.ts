// What an attachment is, what it is called and how big it reads: pure rules that the bubble, the
// details header, the attachment filter, the reveal gate and the print layout share.
import type { MessageAttachment } from './conversationTypes';

export type AttachmentKind = 'image' | 'video' | 'audio' | 'vcard' | 'pdf' | 'calendar' | 'file';

export const ATTACHMENT_ICONS: Record<AttachmentKind, string> = {
  image: '\u{1f5bc}',
  video: '🎬',
  audio: '🎤',
  vcard: '👤',
  pdf: '📄',
  calendar: '📅',
  file: '📎',
};

export const ATTACHMENT_LABELS: Record<AttachmentKind, string> = {
  image: 'Image',
  video: 'Video',
  audio: 'Audio message',
  vcard: 'Contact card',
  pdf: 'PDF',
  calendar: 'Calendar invite',
  file: 'File',
};

const AUDIO_EXTENSIONS = new Set(['caf', 'amr', 'm4a', 'mp3', 'wav', 'aac', 'aif', 'aiff', 'opus']);
const VIDEO_EXTENSIONS = new Set(['mov', 'mp4', 'm4v', '3gp', '3g2', 'hevc', 'avi', 'mkv', 'webm']);
/** The picture formats worth reading whole into the page when the MIME type is missing. */
const PICTURE_EXTENSIONS = new Set([
  'jpg',
  'jpeg',
  'png',
  'gif',
  'heic',
  'heif',
  'webp',
  'tif',
  'tiff',
  'bmp',
]);

export function attachmentExtension(attachment: MessageAttachment): string {
  const name = attachment.filename ?? '';
  const dot = name.lastIndexOf('.');
  return dot < 0 ? '' : name.slice(dot + 1).toLowerCase();
}

function mimeOf(attachment: MessageAttachment): string {
  return attachment.mime_type ?? '';
}

/** Without a MIME type, anything that is not audio or video by its extension counts as a picture. */
export function isImageAttachment(attachment: MessageAttachment): boolean {
  const mime = mimeOf(attachment);
  if (mime !== '') return mime.startsWith('image/');
  const extension = attachmentExtension(attachment);
  return !AUDIO_EXTENSIONS.has(extension) && !VIDEO_EXTENSIONS.has(extension);
}

export function isVideoAttachment(attachment: MessageAttachment): boolean {
  const mime = mimeOf(attachment);
  if (mime !== '') return mime.startsWith('video/');
  return VIDEO_EXTENSIONS.has(attachmentExtension(attachment));
}

export function isAudioAttachment(attachment: MessageAttachment): boolean {
  const mime = mimeOf(attachment);
  if (mime !== '') return mime.startsWith('audio/');
  return AUDIO_EXTENSIONS.has(attachmentExtension(attachment));
}

export function isContactFile(attachment: MessageAttachment): boolean {
  const mime = attachment.mime_type;
  return (
    mime === 'text/vcard' ||
    mime === 'text/x-vcard' ||
    (attachment.filename ?? '').toLowerCase().endsWith('.vcf')
  );
}

/**
 * Whether the page reads the file whole to show it as a picture. The image kind is broader (a file
 * without MIME type and with an unknown extension counts as one); reading such a file, which may
 * be an archive or a long recording, into a data URL would only end as a file row anyway.
 */
export function isFetchablePicture(attachment: MessageAttachment): boolean {
  if (!isImageAttachment(attachment)) return false;
  return (
    mimeOf(attachment).startsWith('image/') ||
    PICTURE_EXTENSIONS.has(attachmentExtension(attachment))
  );
}

export function attachmentKind(attachment: MessageAttachment): AttachmentKind {
  if (isImageAttachment(attachment)) return 'image';
  if (isVideoAttachment(attachment)) return 'video';
  if (isAudioAttachment(attachment)) return 'audio';
  if (isContactFile(attachment)) return 'vcard';
  const name = (attachment.filename ?? '').toLowerCase();
  if (attachment.mime_type === 'application/pdf' || name.endsWith('.pdf')) return 'pdf';
  if (attachment.mime_type === 'text/calendar' || name.endsWith('.ics')) return 'calendar';
  return 'file';
}

export function attachmentDisplayName(attachment: MessageAttachment): string | null {
  const name = attachment.filename;
  if (!name) return null;
  const last = name.slice(name.lastIndexOf('/') + 1);
  return last === '' ? name : last;
}

const KB = 1024;
const MB = 1_048_576;
const GB = 1_073_741_824;

const SPOKEN_KINDS: Record<AttachmentKind, string> = {
  image: 'photo',
  video: 'video',
  audio: 'voice message',
  vcard: 'contact card',
  pdf: 'PDF',
  calendar: 'calendar invite',
  file: 'file',
};

/** An attachment as a listener hears it in its message: "photo IMG_0001.JPG". */
export function attachmentSpokenText(attachment: MessageAttachment): string {
  const name = attachmentDisplayName(attachment);
  const kind = SPOKEN_KINDS[attachmentKind(attachment)];
  return name === null ? kind : `${kind} ${name}`;
}

/** The name of an attachment's Save button, which says which file it saves. */
export function saveButtonName(attachment: MessageAttachment): string {
  return `Save ${attachmentDisplayName(attachment) ?? 'this attachment'} to disk`;
}

export function attachmentSizeText(bytes: number | null): string {
  if (bytes === null) return '';
  if (bytes >= GB) return `${(bytes / GB).toFixed(1)} GB`;
  if (bytes >= MB) return `${(bytes / MB).toFixed(1)} MB`;
  return `${Math.max(1, Math.round(bytes / KB))} KB`;
}

export function attachmentBaseName(attachment: MessageAttachment): string {
  const name = attachment.filename ?? '';
  const last = name.slice(Math.max(name.lastIndexOf('/'), name.lastIndexOf('\\')) + 1);
  const dot = last.lastIndexOf('.');
  return (dot < 0 ? last : last.slice(0, dot)).toLowerCase();
}

const THREE_GPP = 'video/3gpp';

/** A phone sends a video together with a 3gp copy of it; only the original is shown and counted. */
export function dropDuplicate3gpp(attachments: readonly MessageAttachment[]): MessageAttachment[] {
  const originals = new Set(
    attachments
      .filter((a) => mimeOf(a).startsWith('video/') && a.mime_type !== THREE_GPP)
      .map(attachmentBaseName)
      .filter((name) => name !== ''),
  );
  return attachments.filter(
    (a) => a.mime_type !== THREE_GPP || !originals.has(attachmentBaseName(a)),
  );
}

export type AttachmentFilter = '' | 'attachments' | 'photos' | 'videos' | 'audio' | 'other';

function isOther(attachment: MessageAttachment): boolean {
  return (
    !isImageAttachment(attachment) &&
    !isVideoAttachment(attachment) &&
    !isAudioAttachment(attachment)
  );
}

export function matchesAttachmentFilter(
  attachments: readonly MessageAttachment[],
  filter: AttachmentFilter,
): boolean {
  if (filter === '') return true;
  const shown = dropDuplicate3gpp(attachments);
  switch (filter) {
    case 'attachments':
      return shown.length > 0;
    case 'photos':
      return shown.some(isImageAttachment);
    case 'videos':
      return shown.some(isVideoAttachment);
    case 'audio':
      return shown.some(isAudioAttachment);
    case 'other':
      return shown.some(isOther);
  }
}
