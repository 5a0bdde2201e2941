import { memo, useCallback, useEffect, useRef, useState } from 'react';
import { ConversationAvatar } from '../conversation';
import {
  conversationTitle,
  listDateText,
  type Contacts,
  type ConversationSummary,
} from '../records';
import { nextActiveRow, rowAfterKey } from './derived';

interface ConversationListProps {
  backupId: string;
  listed: ConversationSummary[];
  contacts: Contacts;
  selectedChatId: number | null;
  onSelect: (id: number) => void;
}

// Memoised as a whole: a search answer or a "Searching…" change re-renders the browser, and
// walking thousands of listed rows again for it held up the drawn hits.
export const ConversationList = memo(function ConversationList({
  backupId,
  listed,
  contacts,
  selectedChatId,
  onSelect,
}: ConversationListProps) {
  const [activeRowId, setActiveRowId] = useState<number | null>(null);
  const rows = useRef(new Map<number, HTMLButtonElement>());

  // Keyboard focus stays on a row that is still listed.
  useEffect(() => {
    setActiveRowId((active) => nextActiveRow(listed, active, selectedChatId));
    // The selection only breaks the tie when the list changes.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [listed]);

  const onKeyDown = (event: React.KeyboardEvent) => {
    const next = rowAfterKey(listed, activeRowId, event.key);
    if (next === null) return;
    event.preventDefault();
    setActiveRowId(next);
    rows.current.get(next)?.focus();
  };

  if (listed.length === 0) return null;
  return (
    <div role="listbox" aria-label="Conversations" onKeyDown={onKeyDown}>
      {listed.map((conversation) => (
        <ConversationRow
          key={conversation.id}
          backupId={backupId}
          conversation={conversation}
          contacts={contacts}
          selected={conversation.id === selectedChatId}
          active={conversation.id === activeRowId}
          rows={rows}
          onSelect={onSelect}
          onActive={setActiveRowId}
        />
      ))}
    </div>
  );
});

interface ConversationRowProps {
  backupId: string;
  conversation: ConversationSummary;
  contacts: Contacts;
  selected: boolean;
  active: boolean;
  rows: React.RefObject<Map<number, HTMLButtonElement>>;
  onSelect: (id: number) => void;
  onActive: (id: number) => void;
}

// Memoised: the list re-renders with every change of the browser (search answers, keyboard
// focus), and thousands of rows drawn again for nothing held up the page. Rows out of view are
// not laid out (content-visibility), so narrowing thousands of rows on a keystroke stays cheap.
const ConversationRow = memo(function ConversationRow({
  backupId,
  conversation,
  contacts,
  selected,
  active,
  rows,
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
    },
    [rows, id],
  );
  return (
    <button
      ref={register}
      type="button"
      role="option"
      aria-selected={selected}
      tabIndex={active ? 0 : -1}
      title={`Open the conversation with ${title}`}
      onClick={() => onSelect(id)}
      onFocus={() => onActive(id)}
      className={`flex w-full gap-2.5 border-b border-gray-100 px-3 py-2 text-left [contain-intrinsic-size:auto_64px] [content-visibility:auto] dark:border-gray-800 ${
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
          <span dir="auto" className="min-w-0 flex-1 truncate font-medium">
            {title}
          </span>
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
