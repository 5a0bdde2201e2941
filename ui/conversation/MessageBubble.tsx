import { useEffect, useState } from 'react';
import { openUrl } from '../foundations';
import { cachedLinkPreview, isUsablePreview, type LinkPreview } from './caches';
import { ContactAvatar } from './Avatar';
import { LinkPreviewCard } from './LinkPreviewCard';
import { AttachmentView } from './attachments/AttachmentView';
import {
  attachmentSpokenText,
  dropDuplicate3gpp,
  formatPhone,
  groupEventParts,
  isEmojiOnly,
  messageAccessibleName,
  messageLinkUrl,
  reactionChipText,
  reactionWords,
  scheduledText,
  shownTextOf,
  splitLinks,
  type ChatMessage,
  type Contacts,
} from '../records';
import { highlightMatches } from './highlight';
import type { TargetedReaction } from './paneModel';

interface MessageBubbleProps {
  backupId: string;
  message: ChatMessage;
  contacts: Contacts;
  isGroup: boolean;
  showSenderName: boolean;
  isFirstInBatch: boolean;
  isLastInBatch: boolean;
  reactions: TargetedReaction[];
  highlightQuery: string | null;
  /** False while the list holds its attachments back: a plain box stands in for each. */
  mediaShown?: boolean;
  onOpenLightbox?: (dataUrl: string) => void;
}

function LinkifiedText({
  text,
  query,
  mine,
}: {
  text: string;
  query: string | null;
  mine: boolean;
}) {
  const runs = splitLinks(text);
  if (!query && runs.length === 1 && runs[0] !== undefined && 'text' in runs[0]) return <>{text}</>;
  return (
    <>
      {runs.map((run, i) =>
        'url' in run ? (
          <a
            key={i}
            href={run.url}
            onClick={(event) => {
              event.preventDefault();
              void openUrl(run.url).catch(() => undefined);
            }}
            className={`underline underline-offset-2 ${mine ? 'text-(--vlm-on-sent)' : 'text-(--vlm-link)'}`}
          >
            {run.url}
          </a>
        ) : (
          <span key={i}>{highlightMatches(run.text, query)}</span>
        ),
      )}
    </>
  );
}

/** A group event: a centred line, as the phone shows it, never a bubble. */
function GroupEventLine({ message, contacts }: { message: ChatMessage; contacts: Contacts }) {
  return (
    <div
      className="my-1 text-center text-[12px] text-gray-500"
      data-message-id={message.id}
      data-testid="group-event"
      role="article"
      tabIndex={-1}
      aria-label={messageAccessibleName(message, contacts, { attachments: [], reactions: [] })}
    >
      {groupEventParts(message, contacts).map((part, i) =>
        typeof part === 'string' ? part : <bdi key={i}>{part.name}</bdi>,
      )}
    </div>
  );
}

export function MessageBubble(props: MessageBubbleProps) {
  if (props.message.event)
    return <GroupEventLine message={props.message} contacts={props.contacts} />;
  return <Bubble {...props} />;
}

function Bubble(props: MessageBubbleProps) {
  const { message } = props;
  const mine = message.is_from_me;
  const shownText = shownTextOf(message.text);
  const link = messageLinkUrl(message);
  const [preview, setPreview] = useState<{ link: string; value: LinkPreview | null } | null>(null);
  useEffect(() => {
    if (!link) return;
    let current = true;
    void cachedLinkPreview(link).then((value) => {
      if (current) setPreview({ link, value });
    });
    return () => {
      current = false;
    };
  }, [link]);
  const usable = preview?.link === link && isUsablePreview(preview.value) ? preview.value : null;
  // With a card the URL itself need not be shown again.
  const text =
    usable && link
      ? shownText
          .replace(link, '')
          .replace(/[ \t]+/g, ' ')
          .trim()
      : shownText;
  const emojiOnly = text !== '' && isEmojiOnly(text);
  const senderContact = !mine && message.sender ? props.contacts[message.sender] : undefined;
  const senderLabel =
    !mine && message.sender ? (senderContact?.display_name ?? formatPhone(message.sender)) : '';
  const corner = props.isLastInBatch ? (mine ? 'rounded-br-md' : 'rounded-bl-md') : '';
  const withAvatar = props.isGroup && !mine;
  const attachments = dropDuplicate3gpp(message.attachments);
  const name = messageAccessibleName(message, props.contacts, {
    attachments: attachments.map(attachmentSpokenText),
    reactions: props.reactions.map((entry) => reactionWords(entry, props.contacts)),
  });
  return (
    <div
      className={`flex ${mine ? 'justify-end' : 'justify-start'} ${withAvatar ? 'items-end gap-2' : ''}`}
      data-message-id={message.id}
      role="article"
      tabIndex={-1}
      aria-label={name}
    >
      {withAvatar && (
        <div className="w-7 shrink-0" data-testid="avatar-column">
          {props.isFirstInBatch && (
            <ContactAvatar
              backupId={props.backupId}
              contact={senderContact}
              label={message.sender ?? '?'}
              size={28}
            />
          )}
        </div>
      )}
      {/* min-w-0: a word wider than the pane would otherwise widen the column past its 75 %. */}
      <div
        className={`flex min-w-0 max-w-[75%] flex-col gap-1 ${mine ? 'items-end' : 'items-start'}`}
      >
        {props.showSenderName && (
          <div dir="auto" className="ml-2 text-[11px] font-medium text-gray-500">
            {senderLabel}
          </div>
        )}
        {attachments.map((attachment, i) =>
          props.mediaShown === false ? (
            <div
              key={`${i}:${attachment.path ?? ''}`}
              className="h-28 w-28 rounded-xl bg-gray-100 dark:bg-gray-800"
              data-testid="attachment-waiting"
            />
          ) : (
            <AttachmentView
              key={`${i}:${attachment.path ?? ''}`}
              backupId={props.backupId}
              attachment={attachment}
              onOpenLightbox={props.onOpenLightbox}
            />
          ),
        )}
        {text !== '' &&
          (emojiOnly ? (
            <div dir="auto" className="text-4xl">
              {text}
            </div>
          ) : (
            <div
              data-testid="message-text"
              dir="auto"
              className={`rounded-(--vlm-bubble-radius) px-3.5 py-2 text-[15px] leading-snug whitespace-pre-wrap wrap-anywhere ${corner} ${
                mine
                  ? 'bg-(--vlm-sent-bg) text-(--vlm-on-sent)'
                  : 'bg-(--vlm-recv-bg) text-(--vlm-recv-fg)'
              }`}
            >
              <LinkifiedText text={text} query={props.highlightQuery} mine={mine} />
            </div>
          ))}
        {message.app && (
          <div
            data-testid="app-message"
            className={`rounded-(--vlm-bubble-radius) border border-gray-200 px-3.5 py-2 text-[15px] dark:border-gray-700 ${corner}`}
          >
            <div dir="auto" className="text-[11px] font-medium text-gray-500">
              {message.app.name}
            </div>
            {message.app.caption && <div dir="auto">{message.app.caption}</div>}
            {message.app.subcaption && (
              <div dir="auto" className="text-[13px] text-gray-500">
                {message.app.subcaption}
              </div>
            )}
          </div>
        )}
        {usable && <LinkPreviewCard preview={usable} />}
        {message.was_edited &&
          !message.was_removed &&
          (text !== '' || message.attachments.length > 0) && (
            <div className="mx-2 text-[11px] text-gray-500">Edited</div>
          )}
        {text === '' && message.was_removed && (
          <div className="text-[13px] text-gray-500 italic">This message was removed</div>
        )}
        {message.partly_unsent && !message.was_removed && (
          <div data-testid="unsent-part" className="mx-2 text-[11px] text-gray-500">
            {mine ? 'You' : senderLabel ? <bdi>{senderLabel}</bdi> : 'Someone'} unsent a message
          </div>
        )}
        {message.is_scheduled && (
          <div data-testid="scheduled" className="mx-2 text-[11px] text-gray-500">
            {scheduledText(message.date_ms)}
          </div>
        )}
        {props.reactions.length > 0 && (
          <div className="mt-1 flex flex-wrap gap-1">
            {props.reactions.map((entry, i) => (
              <span
                key={i}
                data-testid="reaction"
                role="img"
                aria-label={reactionWords(entry, props.contacts)}
                title={reactionWords(entry, props.contacts)}
                className="rounded-full bg-gray-200 px-1.5 py-0.5 text-xs dark:bg-gray-700"
              >
                {reactionChipText(entry.reaction)}
              </span>
            ))}
          </div>
        )}
      </div>
    </div>
  );
}
