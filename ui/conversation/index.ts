// The public face of conversation/: what other areas of the page may use.
export { ConversationAvatar, InitialsAvatar } from './Avatar';
export { ContactCardDialog } from './ContactCardDialog';
export { ConversationPane } from './ConversationPane';
export { type ContactFileReading, readContactFile } from './attachments/contactFile';
export { highlightMatches } from './highlight';
