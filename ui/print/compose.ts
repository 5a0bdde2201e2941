// The conversation as a CSV file and as plain text, composed from the messages the page holds.
import { clockFields, dateFormat } from '../foundations';
import {
  appMessageText,
  attachmentDisplayName,
  type ChatMessage,
  type Contacts,
  groupEventParts,
  groupEventText,
  isolated,
  type MessageAttachment,
} from '../records';

/** Tapbacks are records of their own; no export shows them. */
export function exportableMessages(messages: readonly ChatMessage[]): ChatMessage[] {
  return messages.filter((message) => message.reaction === null);
}

export function exportSenderName(message: ChatMessage, contacts: Contacts): string {
  if (message.is_from_me) return 'Me';
  const handle = message.sender;
  if (!handle) return 'Unknown';
  const name = contacts[handle]?.display_name;
  return name ? `${name} (${handle})` : handle;
}

// One formatter for every row (dateFormat keeps it): one per call made the dates most of an
// export's time (measured: 100,000 rows).
export function exportDateText(ms: number | null): string {
  if (ms === null) return '';
  return dateFormat({
    weekday: 'short',
    year: 'numeric',
    month: 'short',
    day: 'numeric',
    ...clockFields(),
  }).format(ms);
}

/** A message's text; a group event's line, and an app message's name and caption, stand in for it. */
export function exportMessageText(message: ChatMessage, contacts: Contacts = {}): string {
  if (message.event) return groupEventText(message, contacts);
  if (message.app) return appMessageText(message);
  return (message.text ?? '').replace(/\ufffc/g, '').trim();
}

function attachmentName(attachment: MessageAttachment): string {
  return attachmentDisplayName(attachment) ?? attachment.mime_type ?? 'attachment';
}

export function exportAttachmentNames(message: ChatMessage): string[] {
  return message.attachments.map(attachmentName);
}

/**
 * A spreadsheet takes a field beginning with one of these as a formula; someone else's text or
 * file name must stay text there.
 */
const FORMULA_START = /^[=+\-@\t\r]/;

function csvField(value: string, neutralise = false): string {
  const safe = neutralise && FORMULA_START.test(value) ? `'${value}` : value;
  return `"${safe.replace(/"/g, '""')}"`;
}

export function composeCsvExport(messages: readonly ChatMessage[], contacts: Contacts): string {
  const rows = [['Date', 'From', 'Text', 'Attachments'].map((h) => csvField(h)).join(',')];
  for (const message of exportableMessages(messages)) {
    rows.push(
      [
        csvField(exportDateText(message.date_ms)),
        csvField(exportSenderName(message, contacts)),
        csvField(exportMessageText(message, contacts), true),
        csvField(exportAttachmentNames(message).join('; '), true),
      ].join(','),
    );
  }
  return rows.join('\r\n');
}

function textSenderName(message: ChatMessage, contacts: Contacts): string {
  const name =
    message.sender && !message.is_from_me ? contacts[message.sender]?.display_name : null;
  return name ? `${isolated(name)} (${message.sender})` : exportSenderName(message, contacts);
}

function textEventLine(message: ChatMessage, contacts: Contacts): string {
  return groupEventParts(message, contacts)
    .map((part) => (typeof part === 'string' ? part : isolated(part.name)))
    .join('');
}

export function composeTextExport(messages: readonly ChatMessage[], contacts: Contacts): string {
  return exportableMessages(messages)
    .map((message) => {
      if (message.event)
        return `${exportDateText(message.date_ms)} ${textEventLine(message, contacts)}`;
      const text = exportMessageText(message, contacts);
      const line = `${exportDateText(message.date_ms)} ${textSenderName(message, contacts)}: ${text}`;
      const names = exportAttachmentNames(message);
      return names.length > 0 ? `${line}\n  Attachments: ${names.join(', ')}` : line;
    })
    .join('\n\n');
}

export function deletedOmittedTrailer(n: number): string {
  return `[${n} message${n === 1 ? '' : 's'} deleted on device omitted from this export]`;
}
