// The scrolling list of the group view, in the first of its cases that holds.
import { ConversationAvatar } from '../../conversation';
import { SearchHitRow, TitleText } from '../../browser';
import { EmptyGroupNote } from './EmptyGroupNote';
import {
  sameEntry,
  titlePartsOf,
  type ContactsByBackup,
  type GroupEntry,
  type GroupHit,
} from './model';

interface GroupListProps {
  loading: boolean;
  locked: boolean;
  conversations: readonly GroupEntry[];
  matching: readonly GroupEntry[];
  query: string;
  hits: readonly GroupHit[];
  searching: boolean;
  contacts: ContactsByBackup;
  selected: GroupEntry | null;
  onSelect: (entry: GroupEntry) => void;
  onHit: (hit: GroupHit) => void;
  /** The group holds at least one conversation, found or not. */
  hasMembers: boolean;
  /** After "Archive now" from the empty list. */
  onArchived: () => void;
}

const note = 'p-3 text-sm text-gray-500 dark:text-gray-400';
const heading =
  'px-3 pt-2 pb-1 text-[11px] font-semibold tracking-wider text-gray-500 uppercase dark:text-gray-400';

export function GroupList(props: GroupListProps) {
  const { conversations, matching, contacts } = props;
  const trimmed = props.query.trim();
  if (props.loading) return <p className={note}>Loading…</p>;
  if (props.locked) {
    return (
      <div className="flex flex-col items-center gap-2 p-6 text-sm text-gray-500">
        <span aria-hidden="true" className="text-[32px] leading-none">
          🔒
        </span>
        Locked
      </div>
    );
  }
  if (conversations.length === 0) {
    return <EmptyGroupNote hasMembers={props.hasMembers} onArchived={props.onArchived} />;
  }
  const searchShown = trimmed !== '' && (props.searching || props.hits.length > 0);
  if (trimmed !== '' && matching.length === 0 && !searchShown) {
    return <p className={note}>No matches for &quot;{trimmed}&quot; in this group.</p>;
  }
  return (
    <div>
      {trimmed !== '' && matching.length > 0 && <h3 className={heading}>Conversations</h3>}
      {matching.map((entry) => {
        const selected = props.selected !== null && sameEntry(entry, props.selected);
        return (
          <button
            key={`${entry.backup_id}/${entry.chat.id}`}
            type="button"
            title="Read this conversation here"
            aria-current={selected ? 'true' : undefined}
            onClick={() => props.onSelect(entry)}
            className={`flex w-full items-center gap-2.5 px-3 py-2 text-left ${
              selected
                ? 'bg-(--vlm-select-bg) text-(--vlm-on-select)'
                : 'hover:bg-gray-100 dark:hover:bg-gray-800'
            }`}
          >
            <ConversationAvatar
              backupId={entry.backup_id}
              conversation={entry.chat}
              contacts={contacts[entry.backup_id] ?? {}}
              size={36}
            />
            <span className="min-w-0 flex-1">
              <TitleText
                parts={titlePartsOf(entry, contacts)}
                className="block truncate text-sm font-medium"
              />
              {entry.chat.last_message_preview && (
                <span className="block truncate text-xs opacity-75">
                  {entry.chat.last_message_preview}
                </span>
              )}
            </span>
          </button>
        );
      })}
      {searchShown && (
        <>
          <h3 className={heading}>Messages</h3>
          {props.searching ? (
            <p className={note}>Searching…</p>
          ) : (
            props.hits.map((hit) => (
              <SearchHitRow
                key={`${hit.backup_id}/${hit.message_id}`}
                backupId={hit.backup_id}
                hit={hit}
                query={trimmed}
                conversation={
                  conversations.find(
                    (entry) => entry.backup_id === hit.backup_id && entry.chat.id === hit.chat_id,
                  )?.chat
                }
                contacts={contacts[hit.backup_id] ?? {}}
                onOpen={() => props.onHit(hit)}
              />
            ))
          )}
        </>
      )}
    </div>
  );
}
