// The figures of a conversation's details header, counted over its messages (tapbacks left out).
import {
  dropDuplicate3gpp,
  isAudioAttachment,
  isImageAttachment,
  isVideoAttachment,
  type ChatMessage,
} from '../records';

export interface HeaderCounts {
  messages: number;
  sent: number;
  received: number;
  first: number | null;
  last: number | null;
  edited: number;
  attachments: number;
  photos: number;
  videos: number;
  audio: number;
  other: number;
}

export function headerCounts(records: readonly ChatMessage[]): HeaderCounts {
  const counts: HeaderCounts = {
    messages: 0,
    sent: 0,
    received: 0,
    first: null,
    last: null,
    edited: 0,
    attachments: 0,
    photos: 0,
    videos: 0,
    audio: 0,
    other: 0,
  };
  for (const message of records) {
    if (message.reaction !== null) continue;
    counts.messages += 1;
    if (message.is_from_me) counts.sent += 1;
    // A retraction is stamped as an edit too.
    if (message.was_edited && !message.was_removed) counts.edited += 1;
    const date = message.date_ms;
    if (date !== null) {
      if (counts.first === null || date < counts.first) counts.first = date;
      if (counts.last === null || date > counts.last) counts.last = date;
    }
    // Most messages have no attachment; the duplicate rule's sets are made only for the others.
    if (message.attachments.length === 0) continue;
    for (const attachment of dropDuplicate3gpp(message.attachments)) {
      counts.attachments += 1;
      if (isVideoAttachment(attachment)) counts.videos += 1;
      else if (isAudioAttachment(attachment)) counts.audio += 1;
      else if (isImageAttachment(attachment)) counts.photos += 1;
    }
  }
  counts.received = counts.messages - counts.sent;
  counts.other = counts.attachments - counts.videos - counts.audio - counts.photos;
  return counts;
}
