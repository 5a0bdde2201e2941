// The public face of conversation/: what other areas of the page may use.
export { ConversationAvatar, InitialsAvatar } from './Avatar';
export { ContactCardDialog } from './ContactCardDialog';
export { ConversationPane } from './ConversationPane';
export { type ContactFileReading, readContactFile } from './attachments/contactFile';
export {
  ATTACHMENT_ICONS,
  ATTACHMENT_LABELS,
  attachmentDisplayName,
  attachmentKind,
  attachmentSizeText,
  isContactFile,
  isFetchablePicture,
} from './attachments/kinds';
export { highlightMatches } from './highlight';
export {
  appMessageText,
  archiveStampText,
  conversationTitle,
  countText,
  fullDateText,
  groupEventText,
  handleDisplayName,
  listDateText,
  monthYearText,
  shownTextOf,
} from './text';
export type {
  BackupStats,
  ChatMessage,
  Contacts,
  ConversationSummary,
  MessageAttachment,
} from './types';
