// One backup, read: the conversation column on the left, the selected conversation on the right,
// or the password form while an encrypted backup's keys are not in memory.
import { useCallback, useEffect, useMemo, useRef, useState } from 'react';
import {
  ENCRYPTED_LOCKED,
  SpinnerOverlay,
  errorLineText,
  errorTextOf,
  invokeCommand,
  listColumnStyle,
  listenEvent,
  useColumnDrag,
  usePersistedNumber,
} from '../foundations';
import { ContactCardDialog } from '../conversation/ContactCardDialog';
import { ConversationPane } from '../conversation/ConversationPane';
import { loadSavedSummaries } from '../summaries/summaryStore';
import { conversationTitle } from '../conversation/text';
import type {
  BackupStats,
  ChatMessage,
  Contacts,
  ConversationSummary,
} from '../conversation/types';
import type { Group } from '../root/types';
import { ConversationList } from './ConversationList';
import { FilterChips } from './FilterChips';
import { browserMenuAction } from './menu';
import { PasswordForm } from './PasswordForm';
import { StatsFooter } from './StatsFooter';
import {
  ExportActionsSlot,
  ExportAllSlot,
  GroupButtonSlot,
  type BrowserMenuActions,
  type HeaderActionSlotProps,
} from './slots';
import {
  CHAT_LIST_WIDTH,
  CHAT_LIST_WIDTH_KEY,
  clampChatListWidth,
  filteredConversations,
  hasDeletedConversations,
  omittedDeletedCount,
  shownMessages as shownMessagesOf,
} from './derived';
import {
  ChatsHeader,
  FilterPanel,
  conversationSearchTextsOf,
  MessageHits,
  SearchBox,
  listedConversationsOf,
  searchShowsNothing,
  targetNeedsLiveMessages,
  useArchiveSearch,
  type SearchHit,
} from './search';

export interface ScrollTarget {
  messageId: number;
  query: string;
}

export interface ArchiveBrowserProps {
  backupId: string;
  initialOpening?: boolean;
  soloChatId?: number | null;
  initialScrollTarget?: ScrollTarget | null;
  onGroupsChanged?: () => void;
}

export function ArchiveBrowser({
  backupId,
  initialOpening = false,
  soloChatId = null,
  initialScrollTarget = null,
  onGroupsChanged,
}: ArchiveBrowserProps) {
  const [conversations, setConversations] = useState<ConversationSummary[]>([]);
  const [listLoading, setListLoading] = useState(true);
  const [listError, setListError] = useState<string | null>(null);
  const [listLoadedOnce, setListLoadedOnce] = useState(false);
  const [locked, setLocked] = useState(false);
  const [stats, setStats] = useState<BackupStats | null>(null);
  const [contacts, setContacts] = useState<Contacts>({});
  const [groups, setGroups] = useState<Group[]>([]);
  const [selectedChatId, setSelectedChatId] = useState<number | null>(soloChatId);
  const [messages, setMessages] = useState<ChatMessage[]>([]);
  const [loadedChatId, setLoadedChatId] = useState<number | null>(null);
  const [messagesError, setMessagesError] = useState<string | null>(null);
  const [groupFilterId, setGroupFilterId] = useState<string | null>(null);
  const [deletedOnly, setDeletedOnly] = useState(false);
  const [password, setPassword] = useState('');
  const [unlocking, setUnlocking] = useState(false);
  const [unlockError, setUnlockError] = useState<string | null>(null);
  const [openingOverlay, setOpeningOverlay] = useState(initialOpening);
  const [scrollTarget, setScrollTarget] = useState<ScrollTarget | null>(initialScrollTarget);
  const [contactCardId, setContactCardId] = useState<number | null>(null);
  const search = useArchiveSearch(backupId, selectedChatId, deletedOnly);
  const searchInput = useRef<HTMLInputElement>(null);
  const [width, setWidth] = usePersistedNumber(
    CHAT_LIST_WIDTH_KEY,
    CHAT_LIST_WIDTH.fallback,
    CHAT_LIST_WIDTH.min,
    CHAT_LIST_WIDTH.max,
  );

  // Answers arriving after unmount are dropped.
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const loadStats = useCallback(() => {
    invokeCommand<BackupStats>('backup_stats', { udid: backupId }).then(
      (answer) => mounted.current && setStats(answer),
      () => undefined,
    );
  }, [backupId]);

  const loadContacts = useCallback(
    (emptyOnFailure: boolean) => {
      invokeCommand<Contacts>('list_contacts', { udid: backupId }).then(
        (answer) => mounted.current && setContacts(answer ?? {}),
        () => mounted.current && emptyOnFailure && setContacts({}),
      );
    },
    [backupId],
  );

  const loadGroups = useCallback(() => {
    invokeCommand<Group[]>('list_groups').then(
      (answer) => mounted.current && setGroups(answer ?? []),
      () => undefined,
    );
  }, []);

  const reloadConversationList = useCallback(() => {
    setListLoading(true);
    setListError(null);
    const settled = () => {
      if (!mounted.current) return;
      setListLoading(false);
      setListLoadedOnce(true);
      setOpeningOverlay(false);
    };
    invokeCommand<ConversationSummary[]>('list_chats', { udid: backupId }).then(
      (answer) => {
        if (!mounted.current) return;
        setConversations(answer ?? []);
        setLocked(false);
        void loadSavedSummaries(backupId);
        settled();
      },
      (failure: unknown) => {
        if (!mounted.current) return;
        const text = errorTextOf(failure);
        if (text === ENCRYPTED_LOCKED) setLocked(true);
        else setListError(text);
        settled();
      },
    );
  }, [backupId]);

  // Menu items reach the area that answers them; the latest selection decides whether they apply.
  const menuActions: BrowserMenuActions = useRef({});
  const menuContext = useRef({ hasSelection: false, solo: false });
  menuContext.current = { hasSelection: selectedChatId !== null, solo: soloChatId !== null };
  // Solo mode has no search box; the menu rule already leaves "find" out there.
  menuActions.current.find = () => searchInput.current?.focus();

  // The search index starts warming with the opening, beside the list, and again after an unlock
  // (a locked backup's warming has nothing to read).
  const prewarm = useCallback(() => {
    invokeCommand('prewarm_search_index', { udid: backupId }).catch(() => undefined);
  }, [backupId]);

  // The opening calls go out one after the other without waiting for answers.
  useEffect(() => {
    setStats(null);
    loadStats();
    loadGroups();
    const menu = listenEvent<string>('menu', ({ payload }) => {
      const { hasSelection, solo } = menuContext.current;
      const action = browserMenuAction(payload, hasSelection, solo);
      if (action) menuActions.current[action]?.();
    });
    reloadConversationList();
    prewarm();
    loadContacts(true);
    return () => {
      // A host already gone has no subscription left to end.
      menu.then((unsubscribe) => unsubscribe()).catch(() => undefined);
    };
  }, [loadStats, loadGroups, reloadConversationList, prewarm, loadContacts]);

  const wasLocked = useRef(false);
  // The password form went with the focus: the next step is picking a conversation.
  const focusAfterUnlock = useRef(false);
  useEffect(() => {
    if (wasLocked.current && !locked) {
      prewarm();
      focusAfterUnlock.current = true;
    }
    wasLocked.current = locked;
  }, [locked, prewarm]);

  // Messages of the selection; an answer for a selection since changed is dropped.
  useEffect(() => {
    if (selectedChatId === null) return;
    let current = true;
    setMessagesError(null);
    setMessages([]);
    invokeCommand<ChatMessage[]>('list_messages', { udid: backupId, chatId: selectedChatId }).then(
      (answer) => {
        if (!current || !mounted.current) return;
        setMessages(answer ?? []);
        setLoadedChatId(selectedChatId);
      },
      (failure: unknown) => {
        if (!current || !mounted.current) return;
        setMessagesError(errorLineText(failure));
      },
    );
    return () => {
      current = false;
    };
  }, [backupId, selectedChatId]);

  const unlockThisBackup = useCallback(() => {
    if (password === '' || unlocking) return;
    setUnlocking(true);
    setUnlockError(null);
    invokeCommand('unlock_backup', { udid: backupId, password })
      .then(
        () => {
          if (!mounted.current) return;
          setPassword('');
          setOpeningOverlay(true);
          reloadConversationList();
          loadContacts(false);
          loadStats();
        },
        (failure: unknown) => mounted.current && setUnlockError(errorLineText(failure)),
      )
      .finally(() => mounted.current && setUnlocking(false));
  }, [backupId, password, unlocking, reloadConversationList, loadContacts, loadStats]);

  const filtered = useMemo(
    () => filteredConversations(conversations, deletedOnly, groupFilterId, groups),
    [conversations, deletedOnly, groupFilterId, groups],
  );
  // Made when the search starts and kept while the query changes.
  const narrowing = search.query.trim() !== '';
  const filteredTexts = useMemo(
    () => (narrowing ? conversationSearchTextsOf(filtered, contacts) : []),
    [narrowing, filtered, contacts],
  );
  const listed = useMemo(
    () => listedConversationsOf(filtered, filteredTexts, search.query, search.filtersActive),
    [filtered, filteredTexts, search.query, search.filtersActive],
  );

  useEffect(() => {
    if (!focusAfterUnlock.current || locked || !listLoadedOnce) return;
    const rows = [
      ...document.querySelectorAll<HTMLElement>('[data-testid=chat-column] [role=option]'),
    ];
    if (rows.length === 0 && listed.length > 0) return; // not drawn yet
    focusAfterUnlock.current = false;
    (rows.find((row) => row.tabIndex === 0) ?? rows[0] ?? searchInput.current)?.focus();
  });

  const selectedConversation = conversations.find((c) => c.id === selectedChatId) ?? null;
  const shown = useMemo(() => shownMessagesOf(messages, deletedOnly), [messages, deletedOnly]);
  const omittedDeleted = useMemo(
    () => omittedDeletedCount(messages, deletedOnly),
    [messages, deletedOnly],
  );
  const messagesPending = selectedChatId !== null && loadedChatId !== selectedChatId;

  // Kept the same across renders, so that rows whose inputs did not change are not drawn again.
  const selectConversation = useCallback((id: number) => {
    setSelectedChatId(id);
    setScrollTarget(null);
  }, []);

  // The query, filters and hits stay as they are.
  const trimmedQuery = search.trimmedQuery;
  const openHit = useCallback(
    (hit: SearchHit) => {
      setSelectedChatId(hit.chat_id);
      setScrollTarget({ messageId: hit.message_id, query: trimmedQuery });
    },
    [trimmedQuery],
  );

  // A live hit opened while "Deleted" is on would not be drawn: the live messages come back.
  const targetId = scrollTarget?.messageId ?? null;
  const targetNeedsLive = useMemo(
    () => targetNeedsLiveMessages(messages, targetId, deletedOnly),
    [messages, targetId, deletedOnly],
  );
  const targetIsLive = loadedChatId === selectedChatId && targetNeedsLive;
  useEffect(() => {
    if (targetIsLive) setDeletedOnly(false);
  }, [targetIsLive]);

  const toggleDeleted = () => {
    const on = !deletedOnly;
    setDeletedOnly(on);
    setGroupFilterId(null);
    if (on && (selectedConversation === null || selectedConversation.deleted_count === 0)) {
      setSelectedChatId(null);
    }
  };

  // The column drag: window-wide listeners live only while the mouse is held.
  const { rootRef, startDrag } = useColumnDrag(clampChatListWidth, setWidth);

  const overlay = unlocking ? (
    <SpinnerOverlay message="Unlocking & decrypting…" onCancel={cancelOverlay} />
  ) : openingOverlay ? (
    <SpinnerOverlay message="Opening your messages…" onCancel={cancelOverlay} />
  ) : null;
  function cancelOverlay() {
    setUnlocking(false);
    setOpeningOverlay(false);
  }

  if (locked) {
    return (
      <>
        <PasswordForm
          password={password}
          onPassword={setPassword}
          unlocking={unlocking}
          error={unlockError}
          onSubmit={unlockThisBackup}
        />
        {overlay}
      </>
    );
  }
  if (!listLoadedOnce) return <div className="flex-1">{overlay}</div>;

  const solo = soloChatId !== null;
  const groupsChanged = () => {
    loadGroups();
    onGroupsChanged?.();
  };
  const cardDialog = contactCardId !== null && (
    <ContactCardDialog
      backupId={backupId}
      contactId={contactCardId}
      onClose={() => setContactCardId(null)}
    />
  );
  const pane = (
    <RightPane
      backupId={backupId}
      conversation={selectedConversation}
      selectedChatId={selectedChatId}
      pending={messagesPending}
      error={messagesError}
      messages={shown}
      omittedDeleted={omittedDeleted}
      contacts={contacts}
      groups={groups}
      scrollTarget={scrollTarget}
      deletedOnly={deletedOnly}
      onOpenContact={setContactCardId}
      onGroupsChanged={groupsChanged}
      menu={menuActions}
    />
  );
  if (solo) {
    return (
      <div className="flex h-full min-h-0 flex-1 flex-col bg-white dark:bg-gray-950">
        {pane}
        {cardDialog}
      </div>
    );
  }

  return (
    <div ref={rootRef} className="flex h-full min-h-0 flex-1">
      <div
        className="relative flex h-full shrink-0 flex-col border-r border-gray-200 dark:border-gray-700"
        style={listColumnStyle(width)}
        data-testid="chat-column"
      >
        <SearchBox
          query={search.query}
          onQuery={search.setQuery}
          filtersOpen={search.filtersOpen}
          filtersActive={search.filtersActive}
          onToggleFilters={() => search.setFiltersOpen(!search.filtersOpen)}
          inputRef={searchInput}
        />
        <FilterChips
          groups={groups}
          hasDeleted={hasDeletedConversations(conversations)}
          deletedOnly={deletedOnly}
          groupFilterId={groupFilterId}
          onAll={() => {
            setGroupFilterId(null);
            setDeletedOnly(false);
          }}
          onDeleted={toggleDeleted}
          onGroup={(id) => {
            setGroupFilterId((current) => (current === id ? null : id));
            setDeletedOnly(false);
          }}
        />
        {search.filtersOpen && (
          <FilterPanel
            contentFilter={search.contentFilter}
            onContentFilter={search.setContentFilter}
            hasSelection={selectedChatId !== null}
            thisConversationOnly={search.thisConversationOnly}
            onThisConversationOnly={search.setThisConversationOnly}
            fromDate={search.fromDate}
            toDate={search.toDate}
            onFromDate={search.setFromDate}
            onToDate={search.setToDate}
            filtersActive={search.filtersActive}
            onClear={search.clearFilters}
          />
        )}
        <div className="min-h-0 flex-1 overflow-y-auto">
          {listLoading && <p className="p-3 text-sm text-gray-500">Loading…</p>}
          {listError !== null && <p className="p-3 text-sm text-red-600">{listError}</p>}
          {!listLoading && listError === null && searchShowsNothing(search, listed.length) && (
            <p className="p-3 text-sm text-gray-500">
              {conversations.length === 0 ? 'No conversations found.' : 'No matches.'}
            </p>
          )}
          <ChatsHeader search={search} listedCount={listed.length} />
          <ConversationList
            backupId={backupId}
            listed={listed}
            contacts={contacts}
            selectedChatId={selectedChatId}
            onSelect={selectConversation}
          />
          <MessageHits
            search={search}
            conversations={conversations}
            contacts={contacts}
            backupId={backupId}
            onOpenHit={openHit}
          />
        </div>
        {stats !== null && (
          <StatsFooter stats={stats}>
            <ExportAllSlot backupId={backupId} conversations={conversations} contacts={contacts} />
          </StatsFooter>
        )}
        <div
          role="separator"
          aria-orientation="vertical"
          aria-label="Resize the conversation list"
          onMouseDown={startDrag}
          className="absolute inset-y-0 -right-1.5 z-10 w-3 cursor-col-resize hover:bg-(--vlm-select-bg)/30"
        />
      </div>
      <div className="flex min-w-0 flex-1 flex-col bg-white dark:bg-gray-950">{pane}</div>
      {cardDialog}
      {overlay}
    </div>
  );
}

interface RightPaneProps {
  backupId: string;
  conversation: ConversationSummary | null;
  selectedChatId: number | null;
  pending: boolean;
  error: string | null;
  messages: ChatMessage[];
  omittedDeleted: number;
  contacts: Contacts;
  groups: Group[];
  scrollTarget: ScrollTarget | null;
  deletedOnly: boolean;
  onOpenContact: (contactId: number) => void;
  onGroupsChanged: () => void;
  menu: BrowserMenuActions;
}

function RightPane(props: RightPaneProps) {
  const centred = 'flex flex-1 items-center justify-center text-sm';
  if (props.selectedChatId === null)
    return <div className={`${centred} text-gray-500`}>Select a conversation</div>;
  if (props.pending && props.error === null) {
    return <div className={`${centred} text-gray-500`}>Loading messages…</div>;
  }
  if (props.error !== null) return <div className={`${centred} text-red-600`}>{props.error}</div>;
  return (
    <>
      {props.conversation && (
        <ConversationHeaderBar
          backupId={props.backupId}
          conversation={props.conversation}
          messages={props.messages}
          omittedDeleted={props.omittedDeleted}
          contacts={props.contacts}
          groups={props.groups}
          onGroupsChanged={props.onGroupsChanged}
          menu={props.menu}
        />
      )}
      <ConversationPane
        key={props.selectedChatId}
        backupId={props.backupId}
        conversation={props.conversation}
        messages={props.messages}
        contacts={props.contacts}
        isGroup={props.conversation?.is_group ?? false}
        scrollTarget={props.scrollTarget}
        deletedOnly={props.deletedOnly}
        onOpenContact={props.onOpenContact}
      />
    </>
  );
}

/** The title of the open conversation, with its group, export and print actions at the right. */
function ConversationHeaderBar(props: HeaderActionSlotProps) {
  return (
    <div
      className="@container flex h-11 shrink-0 items-center gap-2 border-b border-gray-200 px-4 dark:border-gray-700"
      data-testid="conversation-header"
    >
      <h2 className="min-w-0 flex-1 truncate text-sm font-semibold">
        {conversationTitle(props.conversation, props.contacts)}
      </h2>
      <GroupButtonSlot {...props} />
      <ExportActionsSlot {...props} />
    </div>
  );
}
