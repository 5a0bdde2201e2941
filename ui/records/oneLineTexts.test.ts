// The one-line texts of group events and app messages against the table the back end's tests read
// too, so that bubbles, screen-reader names and transcripts say one thing.
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';
import { appMessageText, groupEventText, messageAccessibleName } from './conversationText';
import type { AppMessage, ChatMessage, GroupEvent } from './conversationTypes';

interface Table {
  events: { is_from_me: boolean; sender: string | null; event: GroupEvent; line: string }[];
  apps: { app: AppMessage; line: string }[];
}

const table = JSON.parse(
  readFileSync(
    join(dirname(fileURLToPath(import.meta.url)), '../../tests/messages/data/one-line-texts.json'),
    'utf8',
  ),
) as Table;

function messageWith(fields: Partial<ChatMessage>): ChatMessage {
  return {
    id: 1,
    guid: 'g',
    text: null,
    is_from_me: false,
    date_ms: null,
    sender: null,
    reaction: null,
    attachments: [],
    was_removed: false,
    is_deleted: false,
    was_edited: false,
    ...fields,
  };
}

const noParts = { attachments: [], reactions: [] };

describe('group events', () => {
  it.each(table.events)('$line', ({ is_from_me, sender, event, line }) => {
    const message = messageWith({ is_from_me, sender, event });
    expect(groupEventText(message, {})).toBe(line);
    expect(messageAccessibleName(message, {}, noParts)).toContain(`: ${line}`);
  });
});

describe('app messages', () => {
  it.each(table.apps)('$line', ({ app, line }) => {
    const message = messageWith({ text: '\ufffc', app });
    expect(appMessageText(message)).toBe(line);
    expect(messageAccessibleName(message, {}, noParts)).toBe(`Unknown sender: ${line}`);
  });
});
