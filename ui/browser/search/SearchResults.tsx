// The search's part of the conversation column: "Chats" above the conversation rows, then
// "Messages", "Searching…" and the hits below them.
import { numberText } from '../../foundations';
import { useMemo } from 'react';
import type { Contacts, ConversationSummary } from '../../records';
import type { SearchHit } from './model';
import { SearchHitRow } from './SearchHitRow';
import type { ArchiveSearch } from './useArchiveSearch';

function SectionHeader({ children }: { children: string }) {
  return (
    <h3 className="px-3 pt-3 pb-1 text-[11px] font-semibold tracking-wider text-gray-500 uppercase">
      {children}
    </h3>
  );
}

export function ChatsHeader({
  search,
  listedCount,
}: {
  search: ArchiveSearch;
  listedCount: number;
}) {
  if (search.trimmedQuery === '' || listedCount === 0) return null;
  return <SectionHeader>Chats</SectionHeader>;
}

/** Below the first few matching conversations: the rest on request. */
export function ShowAllChats({
  search,
  listedCount,
  shownCount,
}: {
  search: ArchiveSearch;
  listedCount: number;
  shownCount: number;
}) {
  if (shownCount >= listedCount) return null;
  return (
    <button
      type="button"
      onClick={search.showAllChats}
      className="mx-3 my-1 text-xs font-medium text-(--vlm-link) hover:underline"
      data-testid="show-all-chats"
    >
      {`Show all ${numberText(listedCount)} conversations`}
    </button>
  );
}

interface MessageHitsProps {
  search: ArchiveSearch;
  conversations: ConversationSummary[];
  contacts: Contacts;
  backupId: string;
  onOpenHit: (hit: SearchHit) => void;
}

export function MessageHits({
  search,
  conversations,
  contacts,
  backupId,
  onOpenHit,
}: MessageHitsProps) {
  const hits = search.searchHits;
  const asked = search.trimmedQuery !== '' || search.filtersActive;
  const byId = useMemo(
    () => new Map(conversations.map((conversation) => [conversation.id, conversation])),
    [conversations],
  );
  return (
    <div data-testid="message-hits" aria-busy={search.searching}>
      {asked && (search.searching || hits.length > 0) && <SectionHeader>Messages</SectionHeader>}
      {search.searching && hits.length === 0 && (
        <p className="px-3 py-2 text-sm text-gray-500">Searching…</p>
      )}
      {search.searching && search.waitingForIndex && (
        <p className="px-3 py-2 text-xs text-gray-500" role="status">
          Preparing this backup for search. The first search of a large backup can take a few
          seconds.
        </p>
      )}
      <p role="status" className="sr-only">
        {asked && !search.searching ? hitCountText(hits.length) : ''}
      </p>
      {hits.map((hit) => (
        <SearchHitRow
          key={`${hit.chat_id}:${hit.message_id}`}
          hit={hit}
          conversation={byId.get(hit.chat_id)}
          contacts={contacts}
          backupId={backupId}
          query={search.trimmedQuery}
          onOpen={onOpenHit}
        />
      ))}
    </div>
  );
}

/** What a screen reader hears once a search has answered. */
export function hitCountText(count: number): string {
  if (count === 0) return 'No messages found';
  return `${numberText(count)} ${count === 1 ? 'message' : 'messages'} found`;
}

/** Nothing listed, nothing waiting and no hits: the browser's own empty texts show. */
export function searchShowsNothing(search: ArchiveSearch, listedCount: number): boolean {
  return listedCount === 0 && !search.searching && search.searchHits.length === 0;
}
