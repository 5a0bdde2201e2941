// The message list of one conversation: the newest messages, or a window around a search target,
// growing by 300 on request at either end up to a bound; shown as soon as its bubbles are laid out.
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
  matchesAttachmentFilter,
  type AttachmentFilter,
  separatorDateParts,
  type ChatMessage,
  type Contacts,
  type ConversationSummary,
} from '../records';
import {
  carriedRange,
  deletedRuns,
  firstRange,
  keptIndex,
  layoutRows,
  newestRange,
  rangeAfterLoad,
  reactionsByTarget,
  visibleMessages,
  WINDOW_STEP,
  type DrawnRange,
  type WaitingAsk,
} from './paneModel';
import { type PaneScrollTarget, useScrollAnchor } from './useScrollAnchor';
import { usePaneSummary } from '../summaries';

// Bubbles already drawn are not drawn again when "Load earlier" or "Load later" adds 300 beside them.
// Nothing here may make a press slower: the drawn range alone decides what is laid out.
const DrawnBubble = memo(MessageBubble);
const NO_REACTIONS: never[] = [];
/**
 * Bubbles whose pictures, videos, voice messages and files are put in per frame once the list is
 * drawn, nearest to where the reader looks first: each starts a read or a media player, and all at
 * once held the first frame back.
 */
export const MEDIA_PER_FRAME = 4;
const MEDIA_FRAME_MS = 16;

export interface ConversationPaneProps {
  backupId: string;
  conversation: ConversationSummary | null;
  messages: ChatMessage[];
  /** False while `messages` is only a part of the conversation and the rest is coming. */
  complete?: boolean;
  /** False while that part is a window around the hit, which may end before the newest message. */
  reachesNewest?: boolean;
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

function LoadMoreButton(props: {
  onClick: () => void;
  title: string;
  className: string;
  children: string;
}) {
  return (
    <button
      type="button"
      onClick={props.onClick}
      title={props.title}
      className={`mx-auto ${props.className} rounded-full border border-gray-300 px-3 py-1 text-xs hover:bg-gray-50 dark:border-gray-600 dark:hover:bg-gray-800`}
    >
      {props.children}
    </button>
  );
}

export function ConversationPane(props: ConversationPaneProps) {
  const { messages, scrollTarget, loading = false, complete = true } = props;
  const laterComing = !complete && props.reachesNewest === false;
  const [revealed, setRevealed] = useState(false);
  const listRef = useRef<HTMLDivElement>(null);
  const columnRef = useRef<HTMLDivElement>(null);
  const summary = usePaneSummary(props.backupId, props.conversation?.id ?? null);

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
  const visible = useMemo(() => {
    const shown = visibleMessages(messages);
    return filter === ''
      ? shown
      : shown.filter((m) => matchesAttachmentFilter(m.attachments, filter));
  }, [messages, filter]);
  const targetId = scrollTarget?.messageId ?? null;
  // A search hit opened here takes the focus to its message, once that is drawn; each hit once.
  const focusedTarget = useRef<PaneScrollTarget | null>(null);
  useEffect(() => {
    if (!revealed || !scrollTarget || focusedTarget.current === scrollTarget) return;
    const row = listRef.current?.querySelector<HTMLElement>(
      `[data-message-id="${scrollTarget.messageId}"]`,
    );
    if (!row) return;
    focusedTarget.current = scrollTarget;
    row.focus({ preventScroll: true });
  });
  const targetIndex = useMemo(
    () => (targetId === null ? -1 : visible.findIndex((message) => message.id === targetId)),
    [visible, targetId],
  );
  // The range the reader loaded belongs to the list and the target it was loaded on: another
  // filter, message list or hit (the same one opened again included) starts from its first window.
  // Only the rest of the conversation arriving around the part drawn first keeps it, moved with it.
  const [loaded, setLoaded] = useState<{
    visible: ChatMessage[];
    target: PaneScrollTarget | null;
    range: DrawnRange;
    /** Loaded on a part of the conversation alone; `asked`: what waits for the rest. */
    partial: boolean;
    asked: WaitingAsk | null;
  } | null>(null);
  // Carrying a range over looks the part up in the whole list: once per list, not per render.
  const kept = useMemo(
    () =>
      loaded === null || loaded.target !== scrollTarget
        ? null
        : loaded.visible === visible
          ? loaded.range
          : loaded.partial
            ? carriedRange(loaded.visible, visible, loaded.range, loaded.asked)
            : null,
    [loaded, scrollTarget, visible],
  );
  const range = kept ?? firstRange(visible.length, targetIndex);
  const { start, end } = range;
  const drawn = useMemo(() => visible.slice(start, end), [visible, start, end]);
  const rows = useMemo(() => layoutRows(drawn, props.isGroup), [drawn, props.isGroup]);
  const hasEarlier = start > 0 || !complete;
  const hasLater = end < visible.length || laterComing;
  const [lightbox, setLightbox] = useState<string | null>(null);
  const closeLightbox = useCallback(() => setLightbox(null), []);

  // Messages whose attachments are put in; once in, they stay for the pane's life.
  const [withMedia, setWithMedia] = useState<ReadonlySet<number>>(() => new Set());
  const focus = targetIndex >= start && targetIndex < end ? targetIndex - start : drawn.length - 1;
  const mediaWaiting = useMemo(() => {
    const waiting: { id: number; distance: number }[] = [];
    drawn.forEach((message, i) => {
      if (message.attachments.length > 0 && !withMedia.has(message.id)) {
        waiting.push({ id: message.id, distance: Math.abs(i - focus) });
      }
    });
    return waiting.sort((a, b) => a.distance - b.distance).map((entry) => entry.id);
  }, [drawn, withMedia, focus]);

  // The list shows as soon as its bubbles are laid out; pictures, posters, voice messages and link
  // cards fill in afterwards while the view stays where it was put.
  // A hit beyond the newest messages shows once the rest has come.
  const waiting = !complete && targetId !== null && targetIndex < 0;
  useLayoutEffect(() => setRevealed(!loading && !waiting), [loading, waiting]);

  // The next few attachments go in a frame's time later, once what is drawn so far has shown. A
  // timer rather than an animation frame: a hidden window gets no frames, and its media would
  // never come.
  useEffect(() => {
    if (!revealed || mediaWaiting.length === 0) return;
    const timer = window.setTimeout(() => {
      setWithMedia((current) => new Set([...current, ...mediaWaiting.slice(0, MEDIA_PER_FRAME)]));
    }, MEDIA_FRAME_MS);
    return () => window.clearTimeout(timer);
  }, [revealed, mediaWaiting]);

  const scroll = useScrollAnchor({
    listRef,
    columnRef,
    scrollTarget,
    chatId,
    revealed,
    drawn,
    withMedia,
  });

  const load = (side: 'earlier' | 'later') => {
    const next = rangeAfterLoad(range, visible.length, side);
    const added = side === 'earlier' ? start - next.start : next.end - end;
    // The part that is in may hold fewer than a press draws at that end: the rest of the press is
    // answered when the rest of the conversation comes.
    const missing = side === 'earlier' ? !complete : laterComing;
    const asked = missing && added < WINDOW_STEP ? { side, count: WINDOW_STEP - added } : null;
    if (added === 0) {
      // Nothing that way is in yet: the press waits, the view kept.
      scroll.beforeLoad(() => null);
      setLoaded({ visible, target: scrollTarget, range, partial: true, asked });
      return;
    }
    // The message at the top of the view stays put; should it be dropped beyond the bound, the
    // nearest one that stays takes its place at the top.
    scroll.beforeLoad((id) => {
      const index = start + drawn.findIndex((message) => message.id === id);
      const kept = keptIndex(next, index);
      const keptMessage = visible[kept];
      return kept !== index && keptMessage ? keptMessage.id : null;
    });
    setLoaded({ visible, target: scrollTarget, range: next, partial: !complete, asked });
  };

  // Straight to the newest window, held at the bottom as when the conversation opened; from a
  // window around a hit, the newest of the whole once it comes.
  const jumpToNewest = () => {
    scroll.holdBottom();
    setLoaded({
      visible,
      target: scrollTarget,
      range: newestRange(visible.length),
      partial: !complete,
      asked: laterComing ? { side: 'newest' } : null,
    });
    // The button goes with the later messages: the reader's place is the list it scrolled.
    listRef.current?.focus({ preventScroll: true });
  };

  return (
    <div className="relative flex min-h-0 flex-1 flex-col">
      {props.conversation && (
        <ConversationDetailsHeader
          key={`${props.backupId}:${props.conversation.id}`}
          backupId={props.backupId}
          conversation={props.conversation}
          messages={messages}
          counting={!complete}
          contacts={props.contacts}
          onOpenContact={props.onOpenContact ?? (() => undefined)}
          onFilterAttachments={setFilter}
          onSummarize={props.onSummarize ?? summary.onSummarize}
          summarizeTitle={props.summarizeTitle ?? summary.summarizeTitle}
        />
      )}
      {summary.card}
      {filter !== '' && (
        <FilterBanner count={visible.length} filter={filter} onClear={() => setFilter('')} />
      )}
      {props.deletedOnly && (
        <div className="shrink-0 bg-amber-100 px-4 py-1 text-xs text-amber-900 dark:bg-amber-900/40 dark:text-amber-100">
          🗑 Showing messages deleted on device, kept in this archive
        </div>
      )}
      <div className="relative flex min-h-0 flex-1 flex-col">
        {/* A stop of its own in the tab order: the keys that scroll (Page Up and Down, the arrows,
          Home, End) then scroll the messages, with the focus ring drawn inside the edge. */}
        <div
          ref={listRef}
          data-testid="message-list"
          role="region"
          aria-label="Messages"
          tabIndex={0}
          data-revealed={revealed}
          className={`min-h-0 flex-1 overflow-y-auto p-4 focus-visible:outline-offset-[-2px] ${revealed ? '' : 'invisible'}`}
        >
          {/* Room below the last bubble for the jump button, which floats over the list's foot. */}
          <div
            ref={columnRef}
            className={`flex min-h-full flex-col justify-end ${hasLater ? 'pb-10' : ''}`}
          >
            {hasEarlier && (
              <LoadMoreButton
                onClick={() => load('earlier')}
                title="Show older messages in this conversation"
                className="mb-3"
              >
                Load earlier messages
              </LoadMoreButton>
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
                      mediaShown={withMedia.has(row.message.id)}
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
            {hasLater && (
              <LoadMoreButton
                onClick={() => load('later')}
                title="Show newer messages in this conversation"
                className="mt-3"
              >
                Load later messages
              </LoadMoreButton>
            )}
          </div>
        </div>
        {hasLater && revealed && (
          <button
            type="button"
            onClick={jumpToNewest}
            title="Show the newest messages of this conversation"
            className="absolute right-5 bottom-3 z-10 rounded-full bg-(--vlm-accent) px-3 py-1 text-xs font-medium text-(--vlm-on-grad) shadow-md hover:opacity-90"
          >
            Jump to newest messages
          </button>
        )}
      </div>
      {!revealed && (
        <div className="absolute inset-0 flex items-center justify-center text-sm text-gray-500">
          Loading messages…
        </div>
      )}
      {lightbox !== null && <ImageViewer src={lightbox} onClose={closeLightbox} />}
      {summary.dialog}
    </div>
  );
}
