// One backup, read: the conversation column on the left, the selected conversation on the right,
// or the password form while an encrypted backup's keys are not in memory.
import {
  type ComponentType,
  useCallback,
  useDeferredValue,
  useEffect,
  useMemo,
  useRef,
  useState,
  useSyncExternalStore,
} from 'react';
import { ListAndPane, SpinnerOverlay, listenEvent, useOnePane } from '../foundations';
import { ContactCardDialog, ConversationPane } from '../conversation';
import {
  conversationTitleParts,
  type ChatMessage,
  type Contacts,
  type ConversationSummary,
  type Group,
} from '../records';
import { ConversationList } from './ConversationList';
import { FilterChips } from './FilterChips';
import { BrowserStore, type ScrollTarget } from './browserStore';
import { browserMenuAction, type BrowserMenuActions } from './menu';
import { PasswordForm } from './PasswordForm';
import { StatsFooter } from './StatsFooter';
import { TitleText } from './TitleText';
import { ExportActions, type ExportActionsProps } from './exports/ExportActions';
import { ExportAll } from './exports/ExportAllDialog';
import {
  CHAT_LIST_WIDTH,
  CHAT_LIST_WIDTH_KEY,
  clampChatListWidth,
  filteredConversations,
  hasDeletedConversations,
  omittedDeletedCount,
  shownMessages as shownMessagesOf,
} from './derived';
import { ChatsHeader, MessageHits, searchShowsNothing, ShowAllChats } from './search/SearchResults';
import { FilterPanel } from './search/FilterPanel';
import {
  conversationSearchTextsOf,
  listedConversationsOf,
  shownConversationsOf,
  targetNeedsLiveMessages,
  type SearchHit,
} from './search/model';
import { SearchBox } from './search/SearchBox';
import { useArchiveSearch } from './search/useArchiveSearch';

export type { ScrollTarget } from './browserStore';

/** The header bar's group button; the groups area hands it in. */
export interface GroupButtonProps {
  chat: ConversationSummary;
  udid: string;
  groups: Group[];
  onChanged: () => void;
}

export interface ArchiveBrowserProps {
  backupId: string;
  groupButton?: ComponentType<GroupButtonProps>;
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
  groupButton,
}: ArchiveBrowserProps) {
  // The views that open a backup key the browser by it: one store per mount.
  const [store] = useState(
    () => new BrowserStore(backupId, { soloChatId, initialOpening, initialScrollTarget }),
  );
  const {
    conversations,
    listLoading,
    listError,
    listLoadedOnce,
    locked,
    stats,
    contacts,
    groups,
    selectedChatId,
    messages,
    messagesComplete,
    messagesReachNewest,
    loadedChatId,
    messagesError,
    groupFilterId,
    deletedOnly,
    password,
    unlocking,
    unlockError,
    openingOverlay,
    scrollTarget,
    contactCardId,
  } = useSyncExternalStore(store.subscribe, store.getState);
  const search = useArchiveSearch(backupId, selectedChatId, deletedOnly);
  const searchInput = useRef<HTMLInputElement>(null);
  const columnScroll = useRef<HTMLDivElement>(null);

  // Answers arriving after unmount are dropped.
  useEffect(() => {
    store.attach();
    return store.detach;
  }, [store]);

  // Menu items reach the area that answers them; the latest selection decides whether they apply.
  const menuActions: BrowserMenuActions = useRef({});
  const menuContext = useRef({ hasSelection: false, solo: false });
  menuContext.current = { hasSelection: selectedChatId !== null, solo: soloChatId !== null };
  // Solo mode has no search box; the menu rule already leaves "find" out there.
  menuActions.current.find = () => searchInput.current?.focus();

  // The opening calls go out one after the other without waiting for answers. The search index
  // starts warming with the opening, beside the list, and again after an unlock (a locked
  // backup's warming has nothing to read).
  useEffect(() => {
    store.update({ stats: null });
    store.loadStats();
    store.loadGroups();
    const menu = listenEvent<string>('menu', ({ payload }) => {
      const { hasSelection, solo } = menuContext.current;
      const action = browserMenuAction(payload, hasSelection, solo);
      if (action) menuActions.current[action]?.();
    });
    store.reloadConversationList();
    store.prewarm();
    store.loadContacts(true);
    return () => {
      // A host already gone has no subscription left to end.
      menu.then((unsubscribe) => unsubscribe()).catch(() => undefined);
    };
  }, [store]);

  const wasLocked = useRef(false);
  // The password form went with the focus: the next step is picking a conversation.
  const focusAfterUnlock = useRef(false);
  useEffect(() => {
    if (wasLocked.current && !locked) {
      store.prewarm();
      focusAfterUnlock.current = true;
    }
    wasLocked.current = locked;
  }, [locked, store]);

  useEffect(() => store.loadMessages(selectedChatId), [store, selectedChatId]);

  const filtered = useMemo(
    () => filteredConversations(conversations, deletedOnly, groupFilterId, groups),
    [conversations, deletedOnly, groupFilterId, groups],
  );
  // The list narrows behind the typing: redrawing thousands of rows is work the page may put off
  // and break into pieces, so the message search's timer and its hits are not held up by it.
  const listQuery = useDeferredValue(search.query);
  // Made when the search starts and kept while the query changes.
  const narrowing = listQuery.trim() !== '';
  const filteredTexts = useMemo(
    () => (narrowing ? conversationSearchTextsOf(filtered, contacts) : []),
    [narrowing, filtered, contacts],
  );
  const listed = useMemo(
    () => listedConversationsOf(filtered, filteredTexts, listQuery, search.filtersActive),
    [filtered, filteredTexts, listQuery, search.filtersActive],
  );

  useEffect(() => {
    if (!focusAfterUnlock.current || locked || !listLoadedOnce) return;
    const focusRow = () => {
      const rows = [
        ...document.querySelectorAll<HTMLElement>('[data-testid=chat-column] [role=option]'),
      ];
      if (rows.length === 0 && listed.length > 0) return false; // not drawn yet
      focusAfterUnlock.current = false;
      (rows.find((row) => row.tabIndex === 0) ?? rows[0] ?? searchInput.current)?.focus();
      return true;
    };
    if (focusRow()) return;
    // The windowed list draws its rows once it has measured its view, after this render.
    const column = document.querySelector('[data-testid=chat-column]');
    if (!column) return;
    const watcher = new MutationObserver(() => {
      if (focusRow()) watcher.disconnect();
    });
    watcher.observe(column, { childList: true, subtree: true });
    return () => watcher.disconnect();
  });

  const shownListed = useMemo(
    () => shownConversationsOf(listed, listQuery, search.allChatsAsked),
    [listed, listQuery, search.allChatsAsked],
  );
  const selectedConversation = conversations.find((c) => c.id === selectedChatId) ?? null;
  const shown = useMemo(() => shownMessagesOf(messages, deletedOnly), [messages, deletedOnly]);
  const omittedDeleted = useMemo(
    () => omittedDeletedCount(messages, deletedOnly),
    [messages, deletedOnly],
  );
  const messagesPending = selectedChatId !== null && loadedChatId !== selectedChatId;

  // Too narrow for both, the list gives way to the open conversation, and its back button to the
  // list; the focus follows to what is shown, never left on a hidden row.
  const onePane = useOnePane();
  const [listInView, setListInView] = useState(false);
  // Asked for on a click; the pane's back button may be there already or come a render later
  // (after "Loading messages…").
  const focusBack = useRef(false);
  const [focusAsked, setFocusAsked] = useState(0);
  const backButton = useRef<HTMLButtonElement | null>(null);
  const showPane = useCallback(() => {
    focusBack.current = true;
    setFocusAsked((asked) => asked + 1);
    setListInView(false);
  }, []);
  useEffect(() => {
    if (!focusBack.current || !backButton.current) return;
    focusBack.current = false;
    backButton.current.focus();
  }, [focusAsked]);
  const backToList = useCallback(() => {
    setListInView(true);
    // The windowed list draws no row while its column is hidden; it draws the open row once it has
    // measured the column shown again, which may take a few frames.
    let frames = 0;
    const focusOpenRow = () => {
      const row = document.querySelector<HTMLElement>(
        '[data-testid=chat-column] [role=option][aria-selected=true]',
      );
      if (row) row.focus();
      else if (++frames < 60) requestAnimationFrame(focusOpenRow);
    };
    requestAnimationFrame(focusOpenRow);
  }, []);
  const backRef = useCallback((button: HTMLButtonElement | null) => {
    backButton.current = button;
    if (button && focusBack.current) {
      focusBack.current = false;
      button.focus();
    }
  }, []);

  // Kept the same across renders, so that rows whose inputs did not change are not drawn again.
  const selectConversation = useCallback(
    (id: number) => {
      showPane();
      store.selectConversation(id);
    },
    [store, showPane],
  );

  // The query, filters and hits stay as they are.
  const trimmedQuery = search.trimmedQuery;
  const openHit = useCallback(
    (hit: SearchHit) => {
      // The focus goes to the message the hit opened (the pane sees to it), not the way back.
      setListInView(false);
      store.openMessage(hit.chat_id, { messageId: hit.message_id, query: trimmedQuery });
    },
    [store, trimmedQuery],
  );

  // A live hit opened while "Deleted" is on would not be drawn: the live messages come back.
  const targetId = scrollTarget?.messageId ?? null;
  const targetNeedsLive = useMemo(
    () => targetNeedsLiveMessages(messages, targetId, deletedOnly),
    [messages, targetId, deletedOnly],
  );
  const targetIsLive = loadedChatId === selectedChatId && targetNeedsLive;
  useEffect(() => {
    if (targetIsLive) store.update({ deletedOnly: false });
  }, [targetIsLive, store]);

  const overlay = unlocking ? (
    <SpinnerOverlay message="Unlocking & decrypting…" onCancel={store.cancelOverlay} />
  ) : openingOverlay ? (
    <SpinnerOverlay message="Opening your messages…" onCancel={store.cancelOverlay} />
  ) : null;

  if (locked) {
    return (
      <>
        <PasswordForm
          password={password}
          onPassword={(text) => store.update({ password: text })}
          unlocking={unlocking}
          error={unlockError}
          onSubmit={store.unlock}
        />
        {overlay}
      </>
    );
  }
  if (!listLoadedOnce) return <div className="flex-1">{overlay}</div>;

  const solo = soloChatId !== null;
  const groupsChanged = () => {
    store.loadGroups();
    onGroupsChanged?.();
  };
  const cardDialog = contactCardId !== null && (
    <ContactCardDialog
      backupId={backupId}
      contactId={contactCardId}
      onClose={() => store.update({ contactCardId: null })}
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
      messagesComplete={messagesComplete}
      messagesReachNewest={messagesReachNewest}
      omittedDeleted={omittedDeleted}
      contacts={contacts}
      groups={groups}
      scrollTarget={scrollTarget}
      deletedOnly={deletedOnly}
      onOpenContact={(id) => store.update({ contactCardId: id })}
      onGroupsChanged={groupsChanged}
      groupButton={groupButton}
      menu={menuActions}
      back={onePane && soloChatId === null ? { onBack: backToList, buttonRef: backRef } : null}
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
    <ListAndPane
      widthKey={CHAT_LIST_WIDTH_KEY}
      width={CHAT_LIST_WIDTH}
      clamp={clampChatListWidth}
      columnTestId="chat-column"
      separatorLabel="Resize the conversation list"
      onePaneShows={selectedChatId === null || listInView ? 'column' : 'pane'}
      column={
        <>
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
            onAll={store.showAll}
            onDeleted={store.toggleDeleted}
            onGroup={store.toggleGroupFilter}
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
          <div
            ref={columnScroll}
            data-windowed-scroll
            className="relative min-h-0 flex-1 overflow-y-auto"
          >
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
              listed={shownListed}
              contacts={contacts}
              selectedChatId={selectedChatId}
              onSelect={selectConversation}
              scrollRef={columnScroll}
            />
            <ShowAllChats
              search={search}
              listedCount={listed.length}
              shownCount={shownListed.length}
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
              <ExportAll backupId={backupId} conversations={conversations} contacts={contacts} />
            </StatsFooter>
          )}
        </>
      }
      pane={pane}
    >
      {cardDialog}
      {overlay}
    </ListAndPane>
  );
}

interface RightPaneProps {
  backupId: string;
  conversation: ConversationSummary | null;
  selectedChatId: number | null;
  pending: boolean;
  error: string | null;
  messages: ChatMessage[];
  /** False while only a part of the messages is in: what acts on all of them waits. */
  messagesComplete: boolean;
  /** False while that part is the window around a hit, which may end before the newest. */
  messagesReachNewest: boolean;
  omittedDeleted: number;
  contacts: Contacts;
  groups: Group[];
  scrollTarget: ScrollTarget | null;
  deletedOnly: boolean;
  onOpenContact: (contactId: number) => void;
  onGroupsChanged: () => void;
  groupButton: ComponentType<GroupButtonProps> | undefined;
  menu: BrowserMenuActions;
  /** The way back to the list, where the window shows one of the two at a time. */
  back: BackToList | null;
}

interface BackToList {
  onBack: () => void;
  buttonRef: (button: HTMLButtonElement | null) => void;
}

function BackButton({ back }: { back: BackToList }) {
  return (
    <button
      type="button"
      ref={back.buttonRef}
      onClick={back.onBack}
      title="Back to the list of conversations"
      data-testid="back-to-list"
      className="min-h-6 shrink-0 rounded px-1.5 text-sm font-medium text-(--vlm-accent) hover:bg-gray-100 dark:hover:bg-gray-800"
    >
      ‹ Conversations
    </button>
  );
}

function RightPane(props: RightPaneProps) {
  const centred = 'flex flex-1 items-center justify-center text-sm';
  if (props.selectedChatId === null)
    return <div className={`${centred} text-gray-500`}>Select a conversation</div>;
  const loaded = !props.pending && props.error === null;
  const titled = loaded ? props.conversation : null;
  return (
    <>
      {/* One bar in every state, so that a focused back button stays the same element. */}
      {(titled || props.back) && (
        <ConversationHeaderBar
          back={props.back}
          actions={
            titled && {
              backupId: props.backupId,
              conversation: titled,
              messages: props.messages,
              messagesComplete: props.messagesComplete,
              omittedDeleted: props.omittedDeleted,
              contacts: props.contacts,
              groups: props.groups,
              onGroupsChanged: props.onGroupsChanged,
              groupButton: props.groupButton,
              menu: props.menu,
            }
          }
        />
      )}
      {props.error !== null ? (
        <div className={`${centred} text-red-600`}>{props.error}</div>
      ) : !loaded ? (
        <div className={`${centred} text-gray-500`}>Loading messages…</div>
      ) : (
        <ConversationPane
          key={props.selectedChatId}
          backupId={props.backupId}
          conversation={props.conversation}
          messages={props.messages}
          complete={props.messagesComplete}
          reachesNewest={props.messagesReachNewest}
          contacts={props.contacts}
          isGroup={props.conversation?.is_group ?? false}
          scrollTarget={props.scrollTarget}
          deletedOnly={props.deletedOnly}
          onOpenContact={props.onOpenContact}
        />
      )}
    </>
  );
}

/** The title of the open conversation, with its group, export and print actions at the right. */
interface ConversationHeaderActions extends ExportActionsProps {
  messagesComplete: boolean;
  groups: Group[];
  /** After the group button changed the groups: the browser reloads them. */
  onGroupsChanged: () => void;
  groupButton: ComponentType<GroupButtonProps> | undefined;
}

function ConversationHeaderBar({
  back,
  actions,
}: {
  back: BackToList | null;
  actions: ConversationHeaderActions | null;
}) {
  // Too narrow for the title beside its actions, the actions wrap to a line of their own.
  return (
    <div
      className="@container flex min-h-11 shrink-0 flex-wrap items-center gap-x-2 gap-y-1 border-b border-gray-200 px-4 py-1 dark:border-gray-700"
      data-testid="conversation-header"
    >
      {back && <BackButton back={back} />}
      {actions && <HeaderActions {...actions} />}
    </div>
  );
}

function HeaderActions({
  messagesComplete,
  groups,
  onGroupsChanged,
  groupButton: GroupButton,
  ...exportProps
}: ConversationHeaderActions) {
  return (
    <>
      <TitleText
        as="h2"
        parts={conversationTitleParts(exportProps.conversation, exportProps.contacts)}
        className="min-w-32 flex-1 truncate text-sm font-semibold"
      />
      {GroupButton && (
        <GroupButton
          chat={exportProps.conversation}
          udid={exportProps.backupId}
          groups={groups}
          onChanged={onGroupsChanged}
        />
      )}
      {messagesComplete ? <ExportActions {...exportProps} /> : <ExportActionsWaiting />}
    </>
  );
}

/** Export and Print as they stand until the whole conversation is in, which they would act on. */
function ExportActionsWaiting() {
  const look = 'rounded border border-gray-300 px-2 py-0.5 text-xs opacity-60 dark:border-gray-600';
  const title = 'Available once the whole conversation has loaded';
  return (
    <div className="relative flex items-center gap-2">
      <button type="button" disabled title={title} className={look}>
        {/* As wide as the real one, which makes room for "Preparing…". */}
        <span className="inline-grid">
          <span className="invisible col-start-1 row-start-1">Preparing…</span>
          <span className="col-start-1 row-start-1">Export ▾</span>
        </span>
      </button>
      <button type="button" disabled title={title} className={look}>
        Print
      </button>
    </div>
  );
}
