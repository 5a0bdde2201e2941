// The search state of the archive browser and the one timer that sends the message search.
import { useEffect, useRef, useState } from 'react';
import { invokeCommand, listenEvent } from '../../foundations';
import {
  filtersActiveOf,
  searchFiltersOf,
  type ContentFilter,
  type SearchHit,
  type SearchInputs,
} from './model';

/** Requests go out this long after the last change of the query or a filter. */
export const SEARCH_DELAY_MS = 250;
/** The back end's word that a backup's search index is being built, or is done. */
export const SEARCH_INDEX_EVENT = 'search-index';
/**
 * A search on a ready index answers in well under this; one still waiting this long is waiting for
 * the backup's index to be built, and the page says so.
 */
export const INDEX_WAIT_NOTE_MS = 1500;

export interface ArchiveSearch extends SearchInputs {
  query: string;
  trimmedQuery: string;
  searchHits: SearchHit[];
  searching: boolean;
  /**
   * A search is waiting while the back end builds this backup's index, or the latest request has
   * waited past INDEX_WAIT_NOTE_MS, which on a ready index it never does.
   */
  waitingForIndex: boolean;
  filtersOpen: boolean;
  filtersActive: boolean;
  /** "Show all" was pressed for the query as it is now; another query shows the first few again. */
  allChatsAsked: boolean;
  showAllChats: () => void;
  setQuery: (query: string) => void;
  setFiltersOpen: (open: boolean) => void;
  setContentFilter: (content: ContentFilter) => void;
  setThisConversationOnly: (on: boolean) => void;
  setFromDate: (day: string) => void;
  setToDate: (day: string) => void;
  clearFilters: () => void;
}

export function useArchiveSearch(
  backupId: string,
  selectedChatId: number | null,
  deletedOnly: boolean,
): ArchiveSearch {
  const [query, setQuery] = useState('');
  const [searchHits, setSearchHits] = useState<SearchHit[]>([]);
  // The inputs the hits answer, as a key: until the answer to the inputs as they are now has come,
  // the search is running, from the very render that changed them.
  const [answeredFor, setAnsweredFor] = useState('');
  const [waitedLong, setWaitingForIndex] = useState(false);
  const [indexBuilding, setIndexBuilding] = useState(false);
  const [filtersOpen, setFiltersOpen] = useState(false);
  const [contentFilter, setContentFilter] = useState<ContentFilter>('');
  const [thisConversationOnly, setThisConversationOnly] = useState(false);
  const [fromDate, setFromDate] = useState('');
  const [toDate, setToDate] = useState('');
  const [allChatsFor, setAllChatsFor] = useState<string | null>(null);

  const inputs: SearchInputs = { contentFilter, thisConversationOnly, fromDate, toDate };
  const trimmedQuery = query.trim();
  const filtersActive = filtersActiveOf(inputs);
  // The selection matters to the search only while it is restricted to it.
  const scopeChatId = thisConversationOnly ? selectedChatId : null;
  const asked = trimmedQuery !== '' || filtersActive;
  const inputsKey = asked
    ? JSON.stringify([backupId, trimmedQuery, inputs, scopeChatId, deletedOnly])
    : '';
  const searching = inputsKey !== answeredFor;

  // Answers are numbered: only the one to the latest request sent is applied, so a slow answer to
  // an older query never replaces a newer one.
  const lastSent = useRef(0);
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  // The build may have started with the backup's opening, before any search was asked.
  useEffect(() => {
    setIndexBuilding(false);
    const unlisten = listenEvent<{ udid?: string; building?: boolean }>(
      SEARCH_INDEX_EVENT,
      ({ payload }) => {
        if (mounted.current && payload?.udid === backupId)
          setIndexBuilding(payload.building === true);
      },
    );
    return () => {
      // A host already gone has no subscription left to end.
      unlisten.then((stop) => stop()).catch(() => undefined);
    };
  }, [backupId]);

  // Runs on every change of the query or a filter; the cleanup cancels the timer, so the request
  // goes out 250 ms after the last change. There is no minimum length.
  useEffect(
    function scheduleMessageSearch() {
      const current = { contentFilter, thisConversationOnly, fromDate, toDate };
      const text = query.trim();
      if (text === '' && !filtersActiveOf(current)) {
        lastSent.current += 1; // an answer still on its way belongs to an abandoned search
        setSearchHits([]);
        setAnsweredFor('');
        setWaitingForIndex(false);
        return;
      }
      const filters = searchFiltersOf(current, scopeChatId, deletedOnly);
      const timer = window.setTimeout(() => {
        const request = ++lastSent.current;
        const slow = window.setTimeout(() => {
          if (mounted.current && request === lastSent.current) setWaitingForIndex(true);
        }, INDEX_WAIT_NOTE_MS);
        const ended = (hits: SearchHit[]) => {
          window.clearTimeout(slow);
          if (!mounted.current || request !== lastSent.current) return;
          setWaitingForIndex(false);
          setSearchHits(hits);
          setAnsweredFor(inputsKey);
        };
        invokeCommand<SearchHit[]>('search_messages', {
          udid: backupId,
          query: text,
          filters,
        }).then(
          (hits) => ended(hits ?? []),
          () => ended([]),
        );
      }, SEARCH_DELAY_MS);
      return () => window.clearTimeout(timer);
    },
    [
      backupId,
      query,
      contentFilter,
      thisConversationOnly,
      fromDate,
      toDate,
      scopeChatId,
      deletedOnly,
      inputsKey,
    ],
  );

  return {
    ...inputs,
    query,
    trimmedQuery,
    searchHits,
    searching,
    waitingForIndex: searching && (indexBuilding || waitedLong),
    filtersOpen,
    filtersActive,
    allChatsAsked: allChatsFor === query,
    showAllChats: () => setAllChatsFor(query),
    setQuery,
    setFiltersOpen,
    setContentFilter,
    setThisConversationOnly,
    setFromDate,
    setToDate,
    clearFilters: () => {
      setContentFilter('');
      setThisConversationOnly(false);
      setFromDate('');
      setToDate('');
    },
  };
}
