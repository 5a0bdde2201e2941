// Each conversation's file text for "Export all": the conversation exports' own compositions,
// without the trailer about deleted messages (the group export leaves them out silently).
import { composeCsvExport, composeTextExport } from '../../print';
import type { ComposeExport } from './exportGroup';

export const composeGroupExport: ComposeExport = (extension, _entry, messages, contacts) =>
  extension === 'csv'
    ? composeCsvExport(messages, contacts)
    : composeTextExport(messages, contacts);
