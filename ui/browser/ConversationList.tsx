import { memo, useCallback, useEffect, useLayoutEffect, useRef, useState } from 'react';
import { defaultRangeExtractor, useVirtualizer, type Range } from '@tanstack/react-virtual';
import { ConversationAvatar } from '../conversation';
import {
  conversationTitle,
  conversationTitleParts,
  listDateText,
  type Contacts,
  type ConversationSummary,
} from '../records';
import { nextActiveRow, rowAfterKey } from './derived';
import { TitleText } from './TitleText';

/** A row's height before it is measured: a title line and two of preview. */
export const ROW_ESTIMATE_PX = 64;
/** Rows drawn beyond each edge of the view, so a scroll shows drawn rows. */
const OVERSCAN_ROWS = 8;

interface ConversationListProps {
  backupId: string;
  listed: ConversationSummary[];
  contacts: Contacts;
  selectedChatId: number | null;
  onSelect: (id: number) => void;
  /** The column's scrolling area, which holds the list among the search's sections. */
  scrollRef: React.RefObject<HTMLElement | null>;
}

// Only the rows near the view are drawn: a backup of thousands of conversations drew them all,
// which froze the page for seconds when it opened and made every scroll frame slow. The active and
// the selected rows are always drawn as well, so the list keeps its tab stop and the way back to the
// selection, wherever it is scrolled.
export const ConversationList = memo(function ConversationList({
  backupId,
  listed,
  contacts,
  selectedChatId,
  onSelect,
  scrollRef,
}: ConversationListProps) {
  const [activeRowId, setActiveRowId] = useState<number | null>(null);
  const rows = useRef(new Map<number, HTMLButtonElement>());
  const listRef = useRef<HTMLDivElement>(null);
  // Where the list starts in the scrolling area: below the "Loading…" line or the search's header.
  const [scrollMargin, setScrollMargin] = useState(0);
  // After every render: what stands above the list is none of its inputs. Set only on a change,
  // so the render it causes ends there.
  // eslint-disable-next-line react-hooks/exhaustive-deps
  useLayoutEffect(() => {
    const offset = listRef.current?.offsetTop ?? 0;
    if (offset !== scrollMargin) setScrollMargin(offset);
  });

  const activeIndex = listed.findIndex((conversation) => conversation.id === activeRowId);
  const selectedIndex = listed.findIndex((conversation) => conversation.id === selectedChatId);
  // A new function when either moves: the virtualizer works its rows out again only then.
  const rangeExtractor = useCallback(
    (range: Range) => {
      const drawn = defaultRangeExtractor(range);
      const extra = [activeIndex, selectedIndex].filter(
        (index, i, both) =>
          index >= 0 && index < range.count && !drawn.includes(index) && both.indexOf(index) === i,
      );
      return extra.length === 0 ? drawn : [...drawn, ...extra].sort((a, b) => a - b);
    },
    [activeIndex, selectedIndex],
  );
  const virtualizer = useVirtualizer({
    count: listed.length,
    getScrollElement: () => scrollRef.current,
    estimateSize: () => ROW_ESTIMATE_PX,
    overscan: OVERSCAN_ROWS,
    // Until the scrolling area is measured, after the first render: a window's height, so that the
    // list's first paint already has its rows (and a focus asked for them finds them).
    initialRect: { width: 0, height: window.innerHeight },
    scrollMargin,
    rangeExtractor,
    getItemKey: (index) => listed[index]?.id ?? index,
  });

  // Keyboard focus stays on a row that is still listed.
  useEffect(() => {
    setActiveRowId((active) => nextActiveRow(listed, active, selectedChatId));
    // The selection only breaks the tie when the list changes.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [listed]);

  // A row moved to by key may not be drawn yet: it is focused once it is (which scrolls it into
  // view).
  const focusWanted = useRef<number | null>(null);
  useLayoutEffect(() => {
    const wanted = focusWanted.current;
    if (wanted === null) return;
    const row = rows.current.get(wanted);
    if (!row) return;
    focusWanted.current = null;
    row.focus();
  });

  const onKeyDown = (event: React.KeyboardEvent) => {
    const next = rowAfterKey(listed, activeRowId, event.key);
    if (next === null) return;
    event.preventDefault();
    setActiveRowId(next);
    const row = rows.current.get(next);
    if (row) row.focus();
    else focusWanted.current = next;
  };

  if (listed.length === 0) return null;
  const measure = virtualizer.measureElement;
  return (
    <div
      ref={listRef}
      role="listbox"
      aria-label="Conversations"
      onKeyDown={onKeyDown}
      className="relative w-full"
      style={{ height: virtualizer.getTotalSize() }}
    >
      {virtualizer.getVirtualItems().map((item) => {
        const conversation = listed[item.index];
        if (!conversation) return null;
        return (
          <ConversationRow
            key={conversation.id}
            backupId={backupId}
            conversation={conversation}
            contacts={contacts}
            selected={conversation.id === selectedChatId}
            active={conversation.id === activeRowId}
            index={item.index}
            count={listed.length}
            top={item.start - scrollMargin}
            rows={rows}
            measure={measure}
            onSelect={onSelect}
            onActive={setActiveRowId}
          />
        );
      })}
    </div>
  );
});

interface ConversationRowProps {
  backupId: string;
  conversation: ConversationSummary;
  contacts: Contacts;
  selected: boolean;
  active: boolean;
  index: number;
  count: number;
  /** Pixels from the list's top. */
  top: number;
  rows: React.RefObject<Map<number, HTMLButtonElement>>;
  measure: (element: HTMLElement | null) => void;
  onSelect: (id: number) => void;
  onActive: (id: number) => void;
}

// Memoised: the list re-renders with every change of the browser (search answers, keyboard
// focus, scrolling), and rows drawn again for nothing held up the page.
const ConversationRow = memo(function ConversationRow({
  backupId,
  conversation,
  contacts,
  selected,
  active,
  index,
  count,
  top,
  rows,
  measure,
  onSelect,
  onActive,
}: ConversationRowProps) {
  const title = conversationTitle(conversation, contacts);
  const preview = conversation.last_message_preview ?? (conversation.is_group ? 'Group chat' : '');
  const id = conversation.id;
  const register = useCallback(
    (element: HTMLButtonElement | null) => {
      if (element) rows.current.set(id, element);
      else rows.current.delete(id);
      measure(element);
    },
    [rows, id, measure],
  );
  return (
    <button
      ref={register}
      type="button"
      role="option"
      aria-selected={selected}
      aria-setsize={count}
      aria-posinset={index + 1}
      data-index={index}
      tabIndex={active ? 0 : -1}
      title={`Open the conversation with ${title}`}
      onClick={() => onSelect(id)}
      onFocus={() => onActive(id)}
      style={{ transform: `translateY(${top}px)` }}
      className={`absolute top-0 left-0 flex w-full gap-2.5 border-b border-gray-100 px-3 py-2 text-left dark:border-gray-800 ${
        selected
          ? 'bg-(--vlm-select-bg) text-(--vlm-on-select)'
          : 'hover:bg-gray-50 dark:hover:bg-gray-800'
      }`}
    >
      <ConversationAvatar
        backupId={backupId}
        conversation={conversation}
        contacts={contacts}
        size={36}
      />
      <span className="min-w-0 flex-1">
        <span className="flex items-baseline gap-2">
          <TitleText
            parts={conversationTitleParts(conversation, contacts)}
            className="min-w-0 flex-1 truncate font-medium"
          />
          {/* Said, not shown: the name, date and preview would otherwise run into one word. */}
          <span className="sr-only">, </span>
          <span
            className={`shrink-0 text-[11px] ${selected ? 'text-(--vlm-on-select-dim)' : 'text-gray-500'}`}
          >
            {listDateText(conversation.last_message_date_ms)}
          </span>
        </span>
        <span className="sr-only">: </span>
        <span
          dir="auto"
          className={`line-clamp-2 text-xs wrap-anywhere ${selected ? 'text-(--vlm-on-select-dim)' : 'text-gray-500'}`}
        >
          {preview}
        </span>
      </span>
    </button>
  );
});
