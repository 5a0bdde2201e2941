export { FilterPanel } from './FilterPanel';
export { SearchBox } from './SearchBox';
export { SearchHitRow, type SearchHitRowProps } from './SearchHitRow';
export { ChatsHeader, MessageHits, searchShowsNothing, ShowAllChats } from './SearchResults';
export { SEARCH_DELAY_MS, useArchiveSearch, type ArchiveSearch } from './useArchiveSearch';
export {
  conversationSearchTextsOf,
  listedConversationsOf,
  matchesConversation,
  searchFiltersOf,
  searchSnippet,
  shownConversationsOf,
  targetNeedsLiveMessages,
  type ContentFilter,
  type SearchFilters,
  type SearchHit,
} from './model';
