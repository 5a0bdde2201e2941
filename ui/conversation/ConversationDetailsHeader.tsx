// The block above a conversation's messages: who is in it, how much was said, and buttons that
// narrow the list to one kind of attachment.
import { Fragment, useMemo, useState } from 'react';
import { ContactAvatar } from './Avatar';
import {
  type AttachmentFilter,
  formatPhone,
  fullDateText,
  groupedNumber,
  type ChatMessage,
  type Contacts,
  type ConversationSummary,
} from '../records';
import { headerCounts, type HeaderCounts } from './headerCounts';

export interface ConversationDetailsHeaderProps {
  backupId: string;
  conversation: ConversationSummary;
  messages: readonly ChatMessage[];
  /** Only the newest messages are in: the figures wait for the rest. */
  counting?: boolean;
  contacts: Contacts;
  onOpenContact: (contactId: number) => void;
  onFilterAttachments: (key: AttachmentFilter) => void;
  onSummarize?: () => void;
  summarizeTitle?: string;
}

const FILTER_ITEMS: {
  key: Exclude<AttachmentFilter, ''>;
  count: (c: HeaderCounts) => number;
  text: (n: number) => string;
  what: string;
}[] = [
  {
    key: 'attachments',
    count: (c) => c.attachments,
    text: (n) => `${n} attachment${n === 1 ? '' : 's'}`,
    what: 'every attachment',
  },
  {
    key: 'photos',
    count: (c) => c.photos,
    text: (n) => `${n} photo${n === 1 ? '' : 's'}`,
    what: 'only the photos',
  },
  {
    key: 'videos',
    count: (c) => c.videos,
    text: (n) => `${n} video${n === 1 ? '' : 's'}`,
    what: 'only the videos',
  },
  {
    key: 'audio',
    count: (c) => c.audio,
    text: (n) => `${n} audio`,
    what: 'only the audio messages',
  },
  { key: 'other', count: (c) => c.other, text: (n) => `${n} other`, what: 'only the other files' },
];

function SummarizeButton({ onClick, title }: { onClick: () => void; title?: string }) {
  return (
    <button
      type="button"
      onClick={onClick}
      title={title ?? 'Summarize this conversation'}
      className="inline-flex items-center gap-1 rounded-full border border-(--vlm-accent) bg-(--vlm-accent)/10 px-2.5 py-0.5 text-xs font-medium text-(--vlm-accent) hover:bg-(--vlm-accent) hover:text-white"
    >
      <svg viewBox="0 0 16 16" width="12" height="12" fill="currentColor" aria-hidden="true">
        <path d="M8 0l1.8 5.2L15 7l-5.2 1.8L8 14l-1.8-5.2L1 7l5.2-1.8z" />
      </svg>
      AI Summary
    </button>
  );
}

/** "▸" or "▾", a 24 px target. */
function FoldButton({ collapsed, onClick }: { collapsed: boolean; onClick: () => void }) {
  return (
    <button
      type="button"
      onClick={onClick}
      aria-label={collapsed ? 'Expand' : 'Collapse'}
      title={collapsed ? 'Show the conversation details' : 'Collapse the conversation details'}
      className="min-h-6 min-w-6 px-1 text-gray-500"
    >
      {collapsed ? '▸' : '▾'}
    </button>
  );
}

function dateRangeText(first: number | null, last: number | null): string | null {
  if (first === null || last === null) return null;
  if (first === last) return fullDateText(first);
  return `${fullDateText(first)} – ${fullDateText(last)}`;
}

export function ConversationDetailsHeader(props: ConversationDetailsHeaderProps) {
  const [collapsed, setCollapsed] = useState(false);
  const counts = useMemo(() => headerCounts(props.messages), [props.messages]);
  const counting = props.counting ?? false;
  const { onSummarize } = props;
  const summarize = onSummarize && (
    <SummarizeButton onClick={onSummarize} title={props.summarizeTitle} />
  );
  const frame =
    'relative w-full shrink-0 border-b border-gray-200 bg-gray-50 text-xs dark:border-gray-800 dark:bg-gray-950';

  if (collapsed) {
    return (
      <div className={`${frame} flex items-center gap-2 px-4 py-1.5`} data-testid="details-header">
        <button
          type="button"
          onClick={() => setCollapsed(false)}
          title="Show the conversation details"
          className="min-w-0 flex-1 truncate text-left text-gray-600 dark:text-gray-300"
        >
          {counting
            ? 'Conversation details: counting messages…'
            : `Conversation details: ${groupedNumber(counts.messages)} messages`}
          {!counting && counts.attachments > 0 && `, ${counts.attachments} attachments`}
        </button>
        {summarize}
        <FoldButton collapsed onClick={() => setCollapsed(false)} />
      </div>
    );
  }

  const range = dateRangeText(counts.first, counts.last);
  const filters = FILTER_ITEMS.filter((item) => item.count(counts) > 0);
  return (
    <div className={`${frame} px-4 py-3`} data-testid="details-header">
      {/* The actions keep the top right; where the line is full the chips wrap below them. */}
      <div className="flex flex-row-reverse flex-wrap items-start gap-2">
        <div className="flex shrink-0 items-center gap-2">
          {summarize}
          <FoldButton collapsed={false} onClick={() => setCollapsed(true)} />
        </div>
        <div className="flex min-w-0 flex-1 flex-wrap items-center gap-2">
          {props.conversation.participants.map((handle, i) => {
            const contact = props.contacts[handle];
            if (contact) {
              const name = contact.display_name ?? formatPhone(handle);
              return (
                <button
                  key={`${i}-${handle}`}
                  type="button"
                  onClick={() => props.onOpenContact(contact.id)}
                  title={`View ${name}'s contact card`}
                  className="inline-flex max-w-full min-w-0 items-center gap-1.5 rounded-full border border-(--vlm-accent)/40 bg-(--vlm-accent)/10 py-0.5 pr-2.5 pl-0.5 font-medium text-(--vlm-accent) hover:bg-(--vlm-accent)/20"
                >
                  <ContactAvatar
                    backupId={props.backupId}
                    contact={contact}
                    label={name}
                    size={20}
                  />
                  <span dir="auto" className="min-w-0 truncate">
                    {name}
                  </span>
                </button>
              );
            }
            const name = formatPhone(handle);
            return (
              <span
                key={`${i}-${handle}`}
                className="inline-flex max-w-full min-w-0 items-center gap-1.5 font-medium"
              >
                <ContactAvatar backupId={props.backupId} contact={null} label={name} size={20} />
                <span dir="auto" className="min-w-0 truncate">
                  {name}
                </span>
              </span>
            );
          })}
        </div>
      </div>
      {counting ? (
        <div className="mt-2 text-gray-600 dark:text-gray-300">Counting messages…</div>
      ) : (
        <div className="mt-2 flex flex-col gap-0.5 text-gray-600 dark:text-gray-300">
          <div>{`${counts.messages} messages, ${counts.sent} sent, ${counts.received} received`}</div>
          {range !== null && <div>{range}</div>}
          {counts.attachments > 0 && (
            <div>
              {filters.map((item, i) => (
                <Fragment key={item.key}>
                  {i > 0 && ', '}
                  <button
                    type="button"
                    onClick={() => props.onFilterAttachments(item.key)}
                    title={`Show ${item.what} in this conversation`}
                    className="text-(--vlm-accent) underline decoration-dotted underline-offset-2 hover:decoration-solid"
                  >
                    {item.text(item.count(counts))}
                  </button>
                </Fragment>
              ))}
            </div>
          )}
          {counts.edited > 0 && <div>{`${counts.edited} edited`}</div>}
        </div>
      )}
    </div>
  );
}
