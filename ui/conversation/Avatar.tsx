import { useEffect, useState } from 'react';
import { cachedContactPicture } from './caches';
import {
  avatarColor,
  initialsOf,
  type ContactSummary,
  type Contacts,
  type ConversationSummary,
} from '../records';

const LETTER = /\p{L}/u;

/** A coloured circle with the initials of `name`, or a silhouette when it holds no letter. */
export function InitialsAvatar({ name, size }: { name: string; size: number }) {
  return (
    <span
      aria-hidden="true"
      dir="auto"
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

export interface ContactAvatarProps {
  backupId: string;
  contact: ContactSummary | null | undefined;
  label: string;
  size?: number;
}

/** The contact's picture from the backup, else the initials circle. */
export function ContactAvatar({ backupId, contact, label, size = 32 }: ContactAvatarProps) {
  const name = contact?.display_name || label;
  const contactId = contact?.id ?? null;
  const [picture, setPicture] = useState<{ key: string; url: string | null } | null>(null);
  const key = contactId === null ? null : `${backupId}:${contactId}`;
  useEffect(() => {
    if (contactId === null) return;
    let wanted = true;
    void cachedContactPicture(backupId, contactId).then((url) => {
      if (wanted) setPicture({ key: `${backupId}:${contactId}`, url });
    });
    return () => {
      wanted = false;
    };
  }, [backupId, contactId]);
  // A picture fetched for another contact is never shown while this one's is on its way.
  const url = picture !== null && picture.key === key ? picture.url : null;
  if (url) {
    return (
      <img
        src={url}
        alt={name}
        className="shrink-0 rounded-full object-cover"
        style={{ width: size, height: size }}
      />
    );
  }
  return <InitialsAvatar name={name} size={size} />;
}

interface ConversationAvatarProps {
  backupId: string;
  conversation: ConversationSummary | null;
  contacts: Contacts;
  size?: number;
}

export function ConversationAvatar({
  backupId,
  conversation,
  contacts,
  size = 36,
}: ConversationAvatarProps) {
  if (conversation?.is_group) {
    return (
      <span
        aria-hidden="true"
        className="inline-flex shrink-0 items-center justify-center rounded-full bg-gray-300 font-medium text-gray-700 dark:bg-gray-600 dark:text-gray-100"
        style={{ width: size, height: size, fontSize: size * 0.38 }}
      >
        {conversation.participants.length}
      </span>
    );
  }
  const handle = conversation?.participants[0];
  return (
    <ContactAvatar
      backupId={backupId}
      contact={handle === undefined ? null : contacts[handle]}
      label={handle ?? '?'}
      size={size}
    />
  );
}
