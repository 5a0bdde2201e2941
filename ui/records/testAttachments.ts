// Attachment records for the attachment suites.
import type { MessageAttachment } from './conversationTypes';

export function file(over: Partial<MessageAttachment> = {}): MessageAttachment {
  return { filename: null, mime_type: null, path: null, total_bytes: null, ...over };
}
