// The conversation as printed: hidden on screen, the only thing a print or PDF shows.
import { createPortal } from 'react-dom';
import { clockFields, dateFormat, numberText } from '../foundations';
import type { ContactFileReading } from '../conversation';
import {
  ATTACHMENT_ICONS,
  ATTACHMENT_LABELS,
  attachmentDisplayName,
  attachmentKind,
  attachmentSizeText,
  archiveStampText,
  fullDateText,
  groupEventParts,
  handleDisplayName,
  isolated,
  type ChatMessage,
  type Contacts,
  type MessageAttachment,
} from '../records';
import { exportableMessages, exportMessageText } from './compose';
import './print.css';

export interface PrintAreaProps {
  title: string;
  isGroup: boolean;
  messages: readonly ChatMessage[];
  contacts: Contacts;
  archiveStamp: string | null;
  omittedDeleted?: number;
  thumbs: ReadonlyMap<string, string | null>;
  vcards: ReadonlyMap<string, ContactFileReading | null>;
}

const PRINT_LINK = /https?:\/\/[^\s<>"')\]]+/g;

/** Text with its web addresses as links; everything else plain. */
export function printTextWithLinks(text: string) {
  const parts: (string | { url: string })[] = [];
  let at = 0;
  for (const match of text.matchAll(PRINT_LINK)) {
    if (match.index > at) parts.push(text.slice(at, match.index));
    parts.push({ url: match[0] });
    at = match.index + match[0].length;
  }
  if (at < text.length) parts.push(text.slice(at));
  return parts.map((part, i) =>
    typeof part === 'string' ? (
      part
    ) : (
      <a key={i} className="vlm-print-link" href={part.url}>
        {part.url}
      </a>
    ),
  );
}

function plural(n: number, word: string): string {
  return `${n} ${word}${n === 1 ? '' : 's'}`;
}

function metaLine(
  shown: readonly ChatMessage[],
  archiveStamp: string | null,
  omitted: number,
): string {
  let meta = `${numberText(shown.length)} messages`;
  const dates = shown.map((m) => m.date_ms).filter((d): d is number => d !== null);
  // Dates in the locale's own words stand apart in the English line: Arabic ones would reorder it.
  if (dates.length > 0) {
    meta += ` · ${isolated(fullDateText(Math.min(...dates)))} – ${isolated(fullDateText(Math.max(...dates)))}`;
  }
  if (archiveStamp) meta += ` · Archived ${isolated(archiveStampText(archiveStamp))}`;
  if (omitted > 0) meta += ` · ${plural(omitted, 'message')} deleted on device omitted`;
  return meta;
}

function headDate(ms: number | null): string {
  if (ms === null) return '';
  return dateFormat({
    year: 'numeric',
    month: 'short',
    day: 'numeric',
    ...clockFields(),
  }).format(ms);
}

function PrintAttachment(props: {
  attachment: MessageAttachment;
  thumbs: PrintAreaProps['thumbs'];
  vcards: PrintAreaProps['vcards'];
}) {
  const { attachment } = props;
  const kind = attachmentKind(attachment);
  const path = attachment.path;
  const thumb = path !== null ? props.thumbs.get(path) : undefined;
  if (kind === 'image' && thumb) {
    return <img className="vlm-print-img" src={thumb} alt={attachment.filename ?? 'Image'} />;
  }
  const reading = kind === 'vcard' && path !== null ? props.vcards.get(path) : undefined;
  if (reading?.kind === 'location') {
    return (
      <div className="vlm-print-attachment">
        📍 Location{reading.name ? `: ${reading.name}` : ''}
        {reading.mapsUrl && (
          <>
            {' · '}
            <a className="vlm-print-link" href={reading.mapsUrl}>
              {reading.mapsUrl}
            </a>
          </>
        )}
      </div>
    );
  }
  if (reading?.kind === 'contact') {
    return (
      <div className="vlm-print-attachment">
        👤 Contact card{reading.name ? `: ${reading.name}` : ''}
        {reading.detail ? ` · ${reading.detail}` : ''}
      </div>
    );
  }
  const name = attachmentDisplayName(attachment);
  const size = attachmentSizeText(attachment.total_bytes);
  return (
    <div className="vlm-print-attachment">
      {`${ATTACHMENT_ICONS[kind]} ${ATTACHMENT_LABELS[kind]}`}
      {name ? `: ${name}` : ''}
      {size ? ` (${size})` : ''}
      {path === null ? ' (not in backup)' : ''}
    </div>
  );
}

/** Portalled into the body: inside the page's own layout only the first screenful would print. */
export function PrintArea(props: PrintAreaProps) {
  const shown = exportableMessages(props.messages);
  return createPortal(
    <div className="vlm-print-area" aria-hidden="true">
      <div className="vlm-print-header">
        <h1 dir="auto">{props.title}</h1>
        <div className="vlm-print-meta">
          {metaLine(shown, props.archiveStamp, props.omittedDeleted ?? 0)}
        </div>
      </div>
      {shown.map((message) => {
        const text = exportMessageText(message, props.contacts);
        if (message.event) {
          return (
            <div key={message.id} className="vlm-print-event">
              {groupEventParts(message, props.contacts).map((part, i) =>
                typeof part === 'string' ? part : <bdi key={i}>{part.name}</bdi>,
              )}
            </div>
          );
        }
        let head = headDate(message.date_ms);
        const sender =
          props.isGroup && !message.is_from_me
            ? message.sender
              ? handleDisplayName(message.sender, props.contacts)
              : 'Unknown'
            : null;
        if (message.is_deleted) head += ' · deleted on device, kept in archive';
        else if (message.was_edited) head += ' · edited';
        return (
          <div
            key={message.id}
            className={`vlm-print-msg ${message.is_from_me ? 'sent' : 'received'}`}
          >
            <div className="vlm-print-msg-head">
              {sender !== null && (
                <>
                  <bdi>{sender}</bdi>
                  {' · '}
                </>
              )}
              {head}
            </div>
            {text !== '' ? (
              <div dir="auto" className="vlm-print-bubble">
                {printTextWithLinks(text)}
              </div>
            ) : (
              message.was_removed && <div className="vlm-print-removed">[message removed]</div>
            )}
            {message.attachments.map((attachment, i) => (
              <PrintAttachment
                key={i}
                attachment={attachment}
                thumbs={props.thumbs}
                vcards={props.vcards}
              />
            ))}
          </div>
        );
      })}
    </div>,
    document.body,
  );
}
