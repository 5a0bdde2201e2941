// One message hit of the group's search. The archive browser's search brings the shared row
// (`SearchHitRow`, with its snippet and marking); until it is in the page this plain row stands
// in with the same inputs, so swapping it is one import.
import { conversationTitle } from '../../conversation/text';
import type { Contacts, ConversationSummary } from '../../conversation/types';
import type { SearchHit } from './model';

export interface HitRowProps {
  backupId: string;
  hit: SearchHit;
  query: string;
  conversation: ConversationSummary | undefined;
  contacts: Contacts;
  onOpen: () => void;
}

export function HitRow({ hit, conversation, contacts, onOpen }: HitRowProps) {
  return (
    <button
      type="button"
      title="Open the conversation at this message"
      onClick={onOpen}
      className="block w-full border-b border-gray-100 px-3 py-1.5 text-left hover:bg-gray-100 dark:border-gray-800 dark:hover:bg-gray-800"
    >
      {conversation && (
        <span className="block truncate text-xs font-medium">
          {conversationTitle(conversation, contacts)}
        </span>
      )}
      <span className="line-clamp-2 text-xs text-gray-600 dark:text-gray-300">{hit.text}</span>
    </button>
  );
}
