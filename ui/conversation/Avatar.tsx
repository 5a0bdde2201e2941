import { avatarColor, conversationTitle, initialsOf } from './text';
import type { Contacts, ConversationSummary } from './types';

const LETTER = /\p{L}/u;

/** A coloured circle with the initials of `name`, or a silhouette when it holds no letter. */
export function InitialsAvatar({ name, size }: { name: string; size: number }) {
  return (
    <span
      aria-hidden="true"
      className="inline-flex shrink-0 items-center justify-center overflow-hidden rounded-full font-medium text-white"
      style={{
        width: size,
        height: size,
        backgroundColor: avatarColor(name),
        fontSize: size * 0.38,
      }}
    >
      {LETTER.test(name) ? (
        initialsOf(name)
      ) : (
        <svg
          viewBox="0 0 24 24"
          style={{ height: size * 0.72, marginTop: size * 0.14 }}
          className="self-start opacity-90"
          fill="currentColor"
        >
          <circle cx="12" cy="8" r="5" />
          <path d="M2 24c0-6 4.5-9 10-9s10 3 10 9z" />
        </svg>
      )}
    </span>
  );
}

interface ConversationAvatarProps {
  backupId: string;
  conversation: ConversationSummary;
  contacts: Contacts;
  size: number;
}

export function ConversationAvatar({ conversation, contacts, size }: ConversationAvatarProps) {
  return <InitialsAvatar name={conversationTitle(conversation, contacts)} size={size} />;
}
