// The records of one backup's conversations, as list_chats, list_messages and friends send them.

export interface ConversationSummary {
  id: number;
  guid: string;
  display_name: string | null;
  is_group: boolean;
  participants: string[];
  last_message_date_ms: number | null;
  last_message_preview: string | null;
  deleted_count: number;
  has_live_messages: boolean;
}

export interface Reaction {
  kind: string;
  emoji: string | null;
  is_removal: boolean;
  target_message_guid: string | null;
}

export interface MessageAttachment {
  filename: string | null;
  mime_type: string | null;
  path: string | null;
  total_bytes: number | null;
}

/** A row shown as a line of its own: a change to a group, location sharing, a kept audio message, SharePlay. */
export interface GroupEvent {
  kind:
    | 'added'
    | 'removed'
    | 'renamed'
    | 'left'
    | 'photo_changed'
    | 'photo_removed'
    | 'location_started'
    | 'location_stopped'
    | 'audio_kept'
    | 'shareplay';
  member: string | null;
  title: string | null;
}

/** A message sent from an app inside Messages. */
export interface AppMessage {
  bundle_id: string;
  name: string;
  caption: string | null;
  subcaption?: string | null;
}

export interface ChatMessage {
  id: number;
  guid: string;
  text: string | null;
  is_from_me: boolean;
  date_ms: number | null;
  sender: string | null;
  reaction: Reaction | null;
  attachments: MessageAttachment[];
  was_removed: boolean;
  is_deleted: boolean;
  was_edited: boolean;
  /** Absent in records made before events were read: no event. */
  event?: GroupEvent | null;
  app?: AppMessage | null;
  /** Some of its parts were unsent; the others remain. */
  partly_unsent?: boolean;
  /** "Send Later", not sent yet: date_ms is when it will be. */
  is_scheduled?: boolean;
}

export interface ContactSummary {
  id: number;
  display_name: string | null;
}

export type Contacts = Record<string, ContactSummary>;

export interface BackupStats {
  chat_count: number;
  message_count: number;
  attachment_count: number;
  earliest_ms: number | null;
  latest_ms: number | null;
}

export interface LabeledValue {
  label: string | null;
  value: string;
}

export interface ContactDetail {
  id: number;
  display_name: string;
  organization: string | null;
  job_title: string | null;
  nickname: string | null;
  birthday: string | null;
  note: string | null;
  phones: LabeledValue[];
  emails: LabeledValue[];
  addresses: LabeledValue[];
  other: LabeledValue[];
}
