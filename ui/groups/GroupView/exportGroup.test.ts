import { afterEach, beforeEach, expect, it, vi } from 'vitest';
import { FakeHost } from '../../foundations/bridge/fakeHost';
import type { ChatMessage } from '../../records';
import { conversation } from '../testGroups';
import { exportGroupConversations, type ComposeExport } from './exportGroup';
import type { GroupEntry } from './model';

const A = 'devA@2024-05-01_120000';
const B = 'devB@2024-06-01_090000';
const entry = (backup_id: string, id: number, display_name: string): GroupEntry => ({
  backup_id,
  chat: conversation({ id, display_name }),
});

let host: FakeHost;
beforeEach(() => {
  host = new FakeHost()
    .on('plugin:dialog|open', () => '/media/ann/USB')
    .on('plugin:dialog|message', () => 'Ok')
    .on('save_text_file', () => null)
    .on('list_messages', ({ chatId }) =>
      chatId === 3
        ? [{ id: 1, text: 'gone', is_deleted: true }]
        : [
            { id: 1, text: 'kept', is_deleted: false },
            { id: 2, text: 'gone', is_deleted: true },
          ],
    )
    .install();
});
afterEach(() => host.uninstall());

const compose: ComposeExport = (extension, _entry, messages) =>
  `${extension}:${messages.map((message: ChatMessage) => message.text).join(',')}`;

function run(conversations: GroupEntry[], onExporting = vi.fn()) {
  return exportGroupConversations({
    groupName: 'Family',
    conversations,
    contacts: {},
    extension: 'csv',
    compose,
    onExporting,
  });
}

it('writes one file per conversation, live messages only, names unique past case', async () => {
  const onExporting = vi.fn();
  await run(
    [entry(A, 1, 'Mom'), entry(B, 1, 'Mom'), entry(A, 3, 'MOM'), entry(B, 2, 'a/b: c')],
    onExporting,
  );
  expect(host.callsOf('list_messages')).toEqual([
    { udid: A, chatId: 1 },
    { udid: B, chatId: 1 },
    { udid: A, chatId: 3 },
    { udid: B, chatId: 2 },
  ]);
  expect(host.callsOf('save_text_file')).toEqual([
    { path: '/media/ann/USB/Mom.csv', contents: 'csv:kept' },
    { path: '/media/ann/USB/Mom (2).csv', contents: 'csv:kept' },
    // Every message deleted: the file is still written, from no messages.
    { path: '/media/ann/USB/MOM (3).csv', contents: 'csv:' },
    { path: '/media/ann/USB/a-b- c.csv', contents: 'csv:kept' },
  ]);
  expect(host.callsOf('plugin:dialog|message')).toEqual([
    expect.objectContaining({
      message: 'Exported 4 conversations for Family.',
      title: 'Export complete',
    }),
  ]);
  expect(onExporting.mock.calls).toEqual([[true], [false]]);
});

it('stops at the first failure and says so, keeping what was written', async () => {
  host.fail('save_text_file', "Couldn't save the file: No space left on device");
  await run([entry(A, 1, 'Mom'), entry(B, 1, 'Dad')]);
  expect(host.callsOf('save_text_file')).toHaveLength(1);
  expect(host.callsOf('plugin:dialog|message')).toEqual([
    expect.objectContaining({
      message: "Couldn't save the file: No space left on device",
      title: 'Export failed',
      kind: 'error',
    }),
  ]);
});

it('does nothing without conversations or without a folder', async () => {
  await run([]);
  expect(host.callsOf('plugin:dialog|open')).toEqual([]);
  host.on('plugin:dialog|open', () => null);
  const onExporting = vi.fn();
  await run([entry(A, 1, 'Mom')], onExporting);
  expect(host.callsOf('list_messages')).toEqual([]);
  expect(onExporting).not.toHaveBeenCalled();
});
