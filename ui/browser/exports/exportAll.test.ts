import { afterEach, describe, expect, it } from 'vitest';
import { CommandFailure, FakeHost } from '../../foundations/bridge/fakeHost';
import { msg } from '../../conversation/testMessages';
import type { ConversationSummary } from '../../records';
import {
  exportAllConversations,
  exportAllDoneText,
  offersPdf,
  rangeOf,
  type ExportAllFormat,
} from './exportAll';

let host: FakeHost | null = null;
afterEach(() => host?.uninstall());

function chat(id: number, display_name: string): ConversationSummary {
  return {
    id,
    guid: `c${id}`,
    display_name,
    is_group: false,
    participants: [],
    last_message_date_ms: null,
    last_message_preview: null,
    deleted_count: 0,
    has_live_messages: true,
  };
}

const jan10 = new Date(2024, 0, 10, 8).getTime();
const jan20 = new Date(2024, 0, 20, 23, 59, 59, 999).getTime();

function run(format: ExportAllFormat, from = '', to = '') {
  const progress: number[] = [];
  const done = exportAllConversations({
    backupId: 'u1',
    conversations: [chat(1, 'Mom'), chat(2, 'Mom'), chat(3, 'MOM'), chat(4, 'a/b'), chat(5, '')],
    contacts: {},
    format,
    folder: '/out',
    range: rangeOf(from, to),
    onProgress: (n) => progress.push(n),
  });
  return { done, progress };
}

describe('exportAllConversations', () => {
  it('writes one file per conversation, names unique without case, deleted ones left out', async () => {
    host = new FakeHost()
      .on('list_messages', ({ chatId }) => [
        msg({ text: `in ${String(chatId)}`, date_ms: jan10 }),
        msg({ text: 'deleted', is_deleted: true, date_ms: jan10 }),
      ])
      .on('save_text_file', () => null)
      .install();
    const { done, progress } = run('txt');
    expect(await done).toBe(5);
    expect(progress).toEqual([0, 1, 2, 3, 4, 5]);
    const saved = host.callsOf('save_text_file');
    expect(saved.map((s) => s.path)).toEqual([
      '/out/Mom.txt',
      '/out/Mom (2).txt',
      '/out/MOM (3).txt',
      '/out/a-b.txt',
      '/out/Unknown.txt',
    ]);
    expect(saved.every((s) => !String(s.contents).includes('deleted'))).toBe(true);
  });

  it('keeps to the date range; undated messages are out once a bound is set', async () => {
    host = new FakeHost()
      .on('list_messages', ({ chatId }) =>
        chatId === 1
          ? [msg({ date_ms: null }), msg({ date_ms: jan10 - 86_400_000 * 30 })]
          : chatId === 2
            ? [msg({ text: 'last moment', date_ms: jan20 })]
            : [],
      )
      .on('save_text_file', () => null)
      .install();
    expect(await run('csv', '2024-01-10', '2024-01-20').done).toBe(1);
    expect(host.callsOf('save_text_file').map((s) => s.path)).toEqual(['/out/Mom.csv']);
    host.calls.length = 0;
    expect(await run('csv', '2025-01-01').done).toBe(0);
    expect(host.callsOf('save_text_file')).toEqual([]);
    expect(exportAllDoneText(0, 'csv')).toBe('No conversations had messages in that date range.');
    expect(exportAllDoneText(1, 'pdf')).toBe('Exported 1 conversation to a folder of PDF files.');
    expect(exportAllDoneText(3, 'txt')).toBe('Exported 3 conversations to a folder of text files.');
  });

  it('stops at the first failure, keeping the files already written', async () => {
    let saves = 0;
    host = new FakeHost()
      .on('list_messages', () => [msg({ date_ms: jan10 })])
      .on('save_text_file', () => {
        saves += 1;
        if (saves === 2) throw new CommandFailure("Couldn't save the file: Read-only file system");
        return null;
      })
      .install();
    await expect(run('csv').done).rejects.toBe("Couldn't save the file: Read-only file system");
    expect(host.callsOf('save_text_file')).toHaveLength(2);
    expect(host.callsOf('list_messages')).toHaveLength(2);
  });

  it('names files and senders as the contact map names them, Han, Kana and Hangul family name first', async () => {
    // The names as list_contacts gives them for cards First 太郎 Last 山田, さくら たなか, 민수 김.
    const people: Array<[string, string]> = [
      ['+819012345678', '\u5c71\u7530\u592a\u90ce'],
      ['+818012345678', '\u305f\u306a\u304b\u3055\u304f\u3089'],
      ['+821012345678', '\uae40\ubbfc\uc218'],
    ];
    host = new FakeHost()
      .on('list_messages', ({ chatId }) => [
        msg({ text: 'hello', date_ms: jan10, sender: people[Number(chatId) - 1]?.[0] ?? '' }),
      ])
      .on('save_text_file', () => null)
      .install();
    const done = exportAllConversations({
      backupId: 'u1',
      conversations: people.map(([handle], i) => ({ ...chat(i + 1, ''), participants: [handle] })),
      contacts: Object.fromEntries(
        people.map(([handle, display_name], i) => [handle, { id: i + 1, display_name }]),
      ),
      format: 'txt',
      folder: '/out',
      range: rangeOf('', ''),
      onProgress: () => undefined,
    });
    expect(await done).toBe(3);
    const saved = host.callsOf('save_text_file');
    expect(saved.map((s) => s.path)).toEqual(people.map(([, name]) => `/out/${name}.txt`));
    people.forEach(([handle, name], i) => {
      expect(String(saved[i]?.contents)).toContain(`${name}\u2069 (${handle}): hello`);
    });
  });

  it('offers PDF on the platforms the host writes PDFs on', () => {
    expect(
      offersPdf(
        'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/60.5 Safari/605.1.15',
      ),
    ).toBe(true);
    expect(offersPdf('Mozilla/5.0 (Windows NT 10.0; Win64; x64)')).toBe(true);
    expect(offersPdf('Mozilla/5.0 (X11; CrOS)')).toBe(false);
  });
});
