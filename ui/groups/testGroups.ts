// Small fixtures for the group suites.
import type { ConversationSummary, Group } from '../records';

export function group(id: string, over: Partial<Group> = {}): Group {
  return {
    id,
    name: `Group ${id}`,
    color: '#34C759',
    icon: null,
    note: null,
    handles: [],
    group_guids: [],
    device_udids: [],
    ...over,
  };
}

export function conversation(over: Partial<ConversationSummary> = {}): ConversationSummary {
  return {
    id: 7,
    guid: 'iMessage;-;+15550001111',
    display_name: null,
    is_group: false,
    participants: ['+15550001111'],
    last_message_date_ms: null,
    last_message_preview: null,
    deleted_count: 0,
    has_live_messages: true,
    ...over,
  };
}
