import { useMemo, type ReactNode } from 'react';
import type { Contacts, ConversationSummary } from '../../conversation/types';
import type { SearchHit } from './model';
import { SearchHitRow } from './SearchHitRow';
import type { ArchiveSearch } from './useArchiveSearch';

interface SearchResultsProps {
  search: ArchiveSearch;
  listedCount: number;
  conversations: ConversationSummary[];
  contacts: Contacts;
  backupId: string;
  onOpenHit: (hit: SearchHit) => void;
  /** The conversation rows, between the two sections. */
  children: ReactNode;
}

function SectionHeader({ children }: { children: string }) {
  return (
    <h3 className="px-3 pt-3 pb-1 text-[11px] font-semibold tracking-wider text-gray-500 uppercase">
      {children}
    </h3>
  );
}

export function SearchResults(props: SearchResultsProps) {
  const { search } = props;
  const hits = search.searchHits;
  const asked = search.trimmedQuery !== '' || search.filtersActive;
  const byId = useMemo(
    () => new Map(props.conversations.map((conversation) => [conversation.id, conversation])),
    [props.conversations],
  );
  return (
    <>
      {search.trimmedQuery !== '' && props.listedCount > 0 && <SectionHeader>Chats</SectionHeader>}
      {props.children}
      {asked && (search.searching || hits.length > 0) && <SectionHeader>Messages</SectionHeader>}
      {search.searching && hits.length === 0 && (
        <p className="px-3 py-2 text-sm text-gray-500">Searching…</p>
      )}
      {hits.map((hit) => (
        <SearchHitRow
          key={`${hit.chat_id}:${hit.message_id}`}
          hit={hit}
          conversation={byId.get(hit.chat_id)}
          contacts={props.contacts}
          backupId={props.backupId}
          query={search.trimmedQuery}
          onOpen={props.onOpenHit}
        />
      ))}
    </>
  );
}
