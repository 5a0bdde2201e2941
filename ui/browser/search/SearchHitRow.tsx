import { memo } from 'react';
import { ConversationAvatar, InitialsAvatar, highlightMatches } from '../../conversation';
import { listDateText, type Contacts, type ConversationSummary } from '../../records';
import { TitleText } from '../TitleText';
import { hitSnippet, searchHitTitleParts, type SearchHit } from './model';

export interface SearchHitRowProps {
  hit: SearchHit;
  /** The hit's conversation among the browser's, when it is there. */
  conversation: ConversationSummary | null | undefined;
  contacts: Contacts;
  backupId: string;
  /** The trimmed query, marked in the snippet. */
  query: string;
  onOpen: (hit: SearchHit) => void;
}

// Memoised: hits already drawn stay as they are while the rest of the browser re-renders; a hit
// out of view is not laid out until it scrolls in.
export const SearchHitRow = memo(function SearchHitRow({
  hit,
  conversation,
  contacts,
  backupId,
  query,
  onOpen,
}: SearchHitRowProps) {
  const snippet = hitSnippet(hit.text, query);
  return (
    <button
      type="button"
      title="Open the conversation at this message"
      data-testid="search-hit"
      data-hit-message-id={hit.message_id}
      onClick={() => onOpen(hit)}
      className="flex w-full gap-2.5 border-b border-gray-100 px-3 py-2 text-left [contain-intrinsic-size:auto_56px] [content-visibility:auto] hover:bg-gray-50 dark:border-gray-800 dark:hover:bg-gray-800"
    >
      {conversation ? (
        <ConversationAvatar
          backupId={backupId}
          conversation={conversation}
          contacts={contacts}
          size={36}
        />
      ) : (
        <InitialsAvatar name="?" size={36} />
      )}
      <span className="min-w-0 flex-1">
        <span className="flex items-baseline gap-2">
          <TitleText
            parts={searchHitTitleParts(hit, conversation, contacts)}
            className="min-w-0 flex-1 truncate text-sm font-medium"
          />
          <span className="shrink-0 text-[11px] text-gray-500">{listDateText(hit.date_ms)}</span>
        </span>
        <span dir="auto" className="block truncate text-xs text-gray-500">
          {snippet !== null ? highlightMatches(snippet, query) : <em>Attachment</em>}
        </span>
      </span>
    </button>
  );
});
