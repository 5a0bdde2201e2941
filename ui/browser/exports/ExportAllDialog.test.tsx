import { afterEach, describe, expect, it } from 'vitest';
import { getButton, render, settle, type Rendered } from '../../testing';
import type { ConversationSummary } from '../../records';
import { ExportAll } from './ExportAllDialog';

let view: Rendered | null = null;
afterEach(() => {
  view?.unmount();
  view = null;
});

const chat: ConversationSummary = {
  id: 1,
  guid: 'c1',
  display_name: 'Book Club',
  is_group: true,
  participants: ['+15550001111', '+15550002222'],
  last_message_date_ms: null,
  last_message_preview: null,
  deleted_count: 0,
  has_live_messages: true,
};

const opener = () => getButton(view!.container, 'Export all conversations…', 'exact');
const dialog = () => document.querySelector('[role=dialog][aria-label="Export all conversations"]');

describe('Export all conversations…', () => {
  it.each([
    ['an empty backup: disabled', [], true],
    ['a backup with a conversation: enabled', [chat], false],
  ])('%s, with its title', async (_, conversations, disabled) => {
    view = render(<ExportAll backupId="u1" conversations={conversations} contacts={{}} />);
    expect(opener().title).toBe('Export every conversation to a folder of files');
    expect(opener().disabled).toBe(disabled);
    await settle(() => opener().click());
    expect(dialog() !== null).toBe(!disabled);
  });
});
