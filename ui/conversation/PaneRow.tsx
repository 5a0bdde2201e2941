// One row of the message list: the date separator above a message, when it opens a new stretch of
// time, and its bubble.
import { memo } from 'react';
import { MessageBubble } from './MessageBubble';
import type { TargetedReaction } from './paneModel';
import { separatorDateParts } from './text';
import type { ChatMessage, Contacts } from './types';

export interface PaneRowProps {
  backupId: string;
  message: ChatMessage;
  contacts: Contacts;
  isGroup: boolean;
  separator: boolean;
  /** Pixels above the row. */
  gap: number;
  showSenderName: boolean;
  isFirstInBatch: boolean;
  isLastInBatch: boolean;
  reactions: TargetedReaction[];
  highlightQuery: string | null;
  mediaShown: boolean;
  onOpenLightbox: (dataUrl: string) => void;
}

/**
 * Rows already drawn are not drawn again when the pane renders: "Load earlier" or "Load later"
 * adds 300 beside them, and each batch of attachments put in renders the pane once more; the
 * separator's date texts were formatted anew for every row each time.
 */
export const PaneRow = memo(function PaneRow(props: PaneRowProps) {
  const { message, separator } = props;
  const date = message.date_ms;
  const parts = separator && date !== null ? separatorDateParts(date) : null;
  return (
    <div style={{ marginTop: props.gap }}>
      {parts && (
        <div className="my-2 text-center text-[11px] text-gray-500" data-testid="separator">
          <span className="font-semibold">{parts.day}</span> {parts.time}
        </div>
      )}
      <MessageBubble
        backupId={props.backupId}
        message={message}
        contacts={props.contacts}
        isGroup={props.isGroup}
        showSenderName={props.showSenderName}
        isFirstInBatch={props.isFirstInBatch}
        isLastInBatch={props.isLastInBatch}
        reactions={props.reactions}
        highlightQuery={props.highlightQuery}
        mediaShown={props.mediaShown}
        onOpenLightbox={props.onOpenLightbox}
      />
    </div>
  );
});
