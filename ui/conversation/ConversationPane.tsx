// The message list of one conversation: the newest messages, growing by 300 on request, shown
// once what they draw has settled.
import {
  Fragment,
  memo,
  useCallback,
  useEffect,
  useLayoutEffect,
  useMemo,
  useRef,
  useState,
} from 'react';
import { ConversationDetailsHeader } from './ConversationDetailsHeader';
import { MessageBubble } from './MessageBubble';
import { ImageViewer } from './attachments/ImageViewer';
import {
  dropDuplicate3gpp,
  matchesAttachmentFilter,
  settlingMediaPaths,
  type AttachmentFilter,
} from './attachments/kinds';
import {
  WINDOW_STEP,
  deletedRuns,
  drawnCount,
  layoutRows,
  reactionsByTarget,
  visibleMessages,
  windowAfterLoadEarlier,
} from './paneModel';
import { messageLinkUrl, separatorDateParts } from './text';
import type { ChatMessage, Contacts, ConversationSummary } from './types';

// Bubbles already drawn are not drawn again when "Load earlier" adds 300 above them.
const DrawnBubble = memo(MessageBubble);
const NO_REACTIONS: never[] = [];

/** The list shows at the latest this long after loading ends, whatever has not settled. */
export const REVEAL_CAP_MS = 3000;

export interface PaneScrollTarget {
  messageId: number;
  query: string;
}

export interface ConversationPaneProps {
  backupId: string;
  conversation: ConversationSummary | null;
  messages: ChatMessage[];
  loading?: boolean;
  contacts: Contacts;
  isGroup: boolean;
  scrollTarget: PaneScrollTarget | null;
  deletedOnly: boolean;
  /** Opens the contact card of a participant (the details header's chips). */
  onOpenContact?: (contactId: number) => void;
  onSummarize?: () => void;
  summarizeTitle?: string;
}

const FILTER_WORDS: Record<Exclude<AttachmentFilter, ''>, string> = {
  attachments: 'attachments',
  photos: 'photos',
  videos: 'videos',
  audio: 'audio',
  other: 'other files',
};

function FilterBanner(props: {
  count: number;
  filter: Exclude<AttachmentFilter, ''>;
  onClear: () => void;
}) {
  const { count } = props;
  return (
    <div className="flex shrink-0 items-center gap-2 border-b border-(--vlm-accent)/30 bg-(--vlm-accent)/10 px-4 py-1 text-xs">
      <span className="min-w-0 flex-1 truncate" data-testid="filter-banner">
        {`Showing ${count} message${count === 1 ? '' : 's'} with ${FILTER_WORDS[props.filter]}`}
      </span>
      <button type="button" onClick={props.onClear} className="font-medium text-(--vlm-accent)">
        Show all messages
      </button>
    </div>
  );
}

export function ConversationPane(props: ConversationPaneProps) {
  const { messages, scrollTarget, loading = false } = props;
  const [messageWindow, setMessageWindow] = useState(WINDOW_STEP);
  // After "Load earlier" the reader has moved on: the target is not centred again.
  const [targetCentred, setTargetCentred] = useState(false);
  // Another hit opened in the same conversation is a new target to centre.
  useEffect(() => setTargetCentred(false), [scrollTarget]);
  const [revealed, setRevealed] = useState(false);
  const listRef = useRef<HTMLDivElement>(null);
  const anchor = useRef<{ height: number; top: number } | null>(null);

  // The filter belongs to the conversation it was chosen in; opening another one empties it.
  const chatId = props.conversation?.id ?? null;
  const [chosenFilter, setChosenFilter] = useState<{
    chatId: number | null;
    key: AttachmentFilter;
  }>({ chatId: null, key: '' });
  const filter = chosenFilter.chatId === chatId ? chosenFilter.key : '';
  const setFilter = useCallback(
    (key: AttachmentFilter) => setChosenFilter({ chatId, key }),
    [chatId],
  );

  const reactions = useMemo(() => reactionsByTarget(messages), [messages]);
  const visible = useMemo(
    () => visibleMessages(messages).filter((m) => matchesAttachmentFilter(m.attachments, filter)),
    [messages, filter],
  );
  const targetIndex = scrollTarget
    ? visible.findIndex((message) => message.id === scrollTarget.messageId)
    : -1;
  const count = drawnCount(visible.length, messageWindow, targetIndex);
  const drawn = useMemo(() => visible.slice(visible.length - count), [visible, count]);
  const rows = useMemo(() => layoutRows(drawn, props.isGroup), [drawn, props.isGroup]);
  const hasEarlier = count < visible.length;

  // The gate: media and previews settle as their views report; until those views exist every
  // drawn item counts as settled, and a silent one holds the list back no longer than the cap.
  const mediaTotal = useMemo(
    () =>
      drawn.reduce((n, m) => n + settlingMediaPaths(dropDuplicate3gpp(m.attachments)).length, 0),
    [drawn],
  );
  const [pendingMedia, setPendingMedia] = useState(mediaTotal);
  useLayoutEffect(() => setPendingMedia(mediaTotal), [drawn, mediaTotal]);
  const onMediaSettled = useCallback(() => setPendingMedia((n) => Math.max(0, n - 1)), []);
  const [lightbox, setLightbox] = useState<string | null>(null);
  const closeLightbox = useCallback(() => setLightbox(null), []);
  const linkTotal = useMemo(() => drawn.filter((m) => messageLinkUrl(m) !== null).length, [drawn]);
  const [pendingLinks, setPendingLinks] = useState(linkTotal);
  useLayoutEffect(() => setPendingLinks(linkTotal), [drawn, linkTotal]);
  const onLinkSettled = useCallback(() => setPendingLinks((n) => Math.max(0, n - 1)), []);
  const gateOpen = !loading && pendingMedia === 0 && pendingLinks === 0;
  useEffect(() => {
    if (loading) setRevealed(false);
    else if (gateOpen) setRevealed(true);
  }, [loading, gateOpen]);
  useEffect(() => {
    if (gateOpen || revealed) return;
    console.debug(
      `[reveal-gate] loading=${String(loading)} pendingMedia=${pendingMedia}/${mediaTotal} pendingLinks=${pendingLinks}/${linkTotal}`,
    );
  }, [gateOpen, revealed, loading, pendingMedia, mediaTotal, pendingLinks, linkTotal]);
  // A silent element cannot hide the conversation: the list shows at most 3 s after loading.
  useEffect(() => {
    if (loading) return;
    const cap = window.setTimeout(() => setRevealed(true), REVEAL_CAP_MS);
    return () => window.clearTimeout(cap);
  }, [loading]);

  // Scroll to the target's middle, else to the bottom, once revealed.
  useLayoutEffect(() => {
    const list = listRef.current;
    if (!list || !revealed || anchor.current) return;
    if (scrollTarget && !targetCentred) {
      const element = list.querySelector<HTMLElement>(
        `[data-message-id="${scrollTarget.messageId}"]`,
      );
      if (!element) return;
      const box = element.getBoundingClientRect();
      const view = list.getBoundingClientRect();
      list.scrollTop += box.top - view.top - view.height / 2 + box.height / 2;
      return;
    }
    if (!scrollTarget) list.scrollTop = list.scrollHeight;
  }, [revealed, scrollTarget, targetCentred, visible]);

  // The messages in view before "Load earlier" stay where they were.
  useLayoutEffect(() => {
    const list = listRef.current;
    const saved = anchor.current;
    if (!list || !saved) return;
    list.scrollTop = list.scrollHeight - saved.height + saved.top;
    anchor.current = null;
  }, [count]);

  const loadEarlier = () => {
    const list = listRef.current;
    if (list) anchor.current = { height: list.scrollHeight, top: list.scrollTop };
    setMessageWindow(windowAfterLoadEarlier(count));
    setTargetCentred(true);
  };

  return (
    <div className="relative flex min-h-0 flex-1 flex-col">
      {props.conversation && (
        <ConversationDetailsHeader
          key={`${props.backupId}:${props.conversation.id}`}
          backupId={props.backupId}
          conversation={props.conversation}
          messages={messages}
          contacts={props.contacts}
          onOpenContact={props.onOpenContact ?? (() => undefined)}
          onFilterAttachments={setFilter}
          onSummarize={props.onSummarize}
          summarizeTitle={props.summarizeTitle}
        />
      )}
      {filter !== '' && (
        <FilterBanner count={visible.length} filter={filter} onClear={() => setFilter('')} />
      )}
      {props.deletedOnly && (
        <div className="shrink-0 bg-amber-100 px-4 py-1 text-xs text-amber-900 dark:bg-amber-900/40 dark:text-amber-100">
          🗑 Showing messages deleted on device, kept in this archive
        </div>
      )}
      <div
        ref={listRef}
        data-testid="message-list"
        className={`min-h-0 flex-1 overflow-y-auto p-4 ${revealed ? '' : 'invisible'}`}
      >
        <div className="flex min-h-full flex-col justify-end">
          {hasEarlier && (
            <button
              type="button"
              onClick={loadEarlier}
              title="Show older messages in this conversation"
              className="mx-auto mb-3 rounded-full border border-gray-300 px-3 py-1 text-xs hover:bg-gray-50 dark:border-gray-600 dark:hover:bg-gray-800"
            >
              Load earlier messages
            </button>
          )}
          {deletedRuns(rows).map((run) => {
            const bubbles = run.rows.map((row) => {
              const date = row.message.date_ms;
              const parts = row.separator && date !== null ? separatorDateParts(date) : null;
              return (
                <div key={row.message.id} style={{ marginTop: row.gap }}>
                  {parts && (
                    <div
                      className="my-2 text-center text-[11px] text-gray-500"
                      data-testid="separator"
                    >
                      <span className="font-semibold">{parts.day}</span> {parts.time}
                    </div>
                  )}
                  <DrawnBubble
                    backupId={props.backupId}
                    message={row.message}
                    contacts={props.contacts}
                    isGroup={props.isGroup}
                    showSenderName={row.showSenderName}
                    isFirstInBatch={row.isFirstInBatch}
                    isLastInBatch={row.isLastInBatch}
                    reactions={reactions.get(row.message.guid) ?? NO_REACTIONS}
                    highlightQuery={scrollTarget?.query ?? null}
                    onLinkSettled={onLinkSettled}
                    onMediaSettled={onMediaSettled}
                    onOpenLightbox={setLightbox}
                  />
                </div>
              );
            });
            if (!run.deleted) return <Fragment key={run.key}>{bubbles}</Fragment>;
            return (
              <div
                key={run.key}
                data-testid="deleted-box"
                className="my-3 rounded-r-lg border-l-2 border-amber-500 bg-amber-50 py-2 pr-2 pl-3 dark:bg-amber-900/20"
              >
                {bubbles}
                <div
                  className="mt-1 text-[11px] font-medium text-amber-600"
                  title="Deleted on the device, but kept here. iOS keeps a deleted message recoverable for 30-40 days, and this archive caught it."
                >
                  Deleted on iPhone
                </div>
              </div>
            );
          })}
        </div>
      </div>
      {!revealed && (
        <div className="absolute inset-0 flex items-center justify-center text-sm text-gray-500">
          Loading messages…
        </div>
      )}
      {lightbox !== null && <ImageViewer src={lightbox} onClose={closeLightbox} />}
    </div>
  );
}
