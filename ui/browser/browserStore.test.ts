import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ENCRYPTED_LOCKED } from '../foundations';
import { CommandFailure, FakeHost } from '../foundations/bridge/fakeHost';
import { deferred } from '../testing';
import { BrowserStore, NEWEST_FIRST } from './browserStore';

const flush = () => new Promise<void>((resolve) => setImmediate(resolve));
const START = { soloChatId: null, initialOpening: true, initialScrollTarget: null };
const chat = (id: number, deleted_count = 0) => ({ id, deleted_count }) as never;

let host: FakeHost;

beforeEach(() => {
  host = new FakeHost().install();
  host.on('list_chats', () => [chat(1), chat(2, 3)]);
  host.on('list_messages', ({ chatId }) => [{ id: Number(chatId) * 10 }]);
  host.on('list_saved_summaries', () => []);
});

afterEach(() => host.uninstall());

describe('the browser store', () => {
  it('lists the conversations and ends the opening; a locked backup shows the password form', async () => {
    const store = new BrowserStore('b', START);
    store.reloadConversationList();
    expect(store.getState()).toMatchObject({ listLoading: true, openingOverlay: true });
    await flush();
    expect(store.getState()).toMatchObject({
      listLoading: false,
      listLoadedOnce: true,
      openingOverlay: false,
      locked: false,
    });
    expect(store.getState().conversations.map((c) => c.id)).toEqual([1, 2]);

    host.fail('list_chats', ENCRYPTED_LOCKED);
    store.reloadConversationList();
    await flush();
    expect(store.getState()).toMatchObject({ locked: true, listError: null });
    host.fail('list_chats', 'disk gone');
    store.reloadConversationList();
    await flush();
    expect(store.getState().listError).toBe('disk gone');
  });

  it('applies only the answer for the latest selection, and none once detached', async () => {
    const slow = deferred();
    host.on('list_messages', ({ chatId }) => (chatId === 1 ? slow.promise : [{ id: 20 }]));
    const store = new BrowserStore('b', START);
    store.loadMessages(1);
    store.loadMessages(2);
    await flush();
    slow.resolve([{ id: 10 }]);
    await flush();
    expect(store.getState()).toMatchObject({ loadedChatId: 2, messages: [{ id: 20 }] });

    store.loadMessages(1);
    store.detach();
    await flush();
    expect(store.getState().loadedChatId).toBe(2);
  });

  describe('a conversation opens with its newest messages', () => {
    // The back end's answer: the last `newest` records, the `count` around the record `around`
    // (half of them before it, shifted inward at the ends), or all of them.
    const records = (count: number) => Array.from({ length: count }, (_, i) => ({ id: i + 1 }));
    const answering = (count: number) =>
      host.on('list_messages', ({ newest, around, count: asked }) => {
        const all = records(count);
        if (typeof newest === 'number') return all.slice(-newest);
        if (typeof around !== 'number' || typeof asked !== 'number') return all;
        if (asked >= all.length) return all;
        const centre = all.findIndex((record) => record.id === around);
        const begin = Math.min(Math.max(0, centre - Math.floor(asked / 2)), all.length - asked);
        return all.slice(begin, begin + asked);
      });
    afterEach(() => vi.useRealTimers());

    it('and, when that was all of it, asks nothing more', async () => {
      answering(NEWEST_FIRST - 1);
      const store = new BrowserStore('b', START);
      store.loadMessages(3);
      await flush();
      expect(store.getState()).toMatchObject({ loadedChatId: 3, messagesComplete: true });
      expect(store.getState().messages).toHaveLength(NEWEST_FIRST - 1);
      await new Promise((resolve) => setTimeout(resolve, 150));
      expect(host.callsOf('list_messages')).toEqual([
        { udid: 'b', chatId: 3, newest: NEWEST_FIRST },
      ]);
    });

    it('and asks for the whole once they are drawn', async () => {
      vi.useFakeTimers();
      answering(NEWEST_FIRST + 1);
      const store = new BrowserStore('b', START);
      store.loadMessages(3);
      await vi.advanceTimersByTimeAsync(0);
      expect(store.getState()).toMatchObject({ loadedChatId: 3, messagesComplete: false });
      expect(store.getState().messages[0]).toEqual({ id: 2 });
      expect(host.callsOf('list_messages')).toHaveLength(1);
      await vi.advanceTimersByTimeAsync(200);
      expect(host.callsOf('list_messages')).toEqual([
        { udid: 'b', chatId: 3, newest: NEWEST_FIRST },
        { udid: 'b', chatId: 3 },
      ]);
      expect(store.getState().messagesComplete).toBe(true);
      expect(store.getState().messages).toHaveLength(NEWEST_FIRST + 1);
    });

    it('but not when the selection moved on meanwhile', async () => {
      vi.useFakeTimers();
      answering(NEWEST_FIRST + 1);
      const store = new BrowserStore('b', START);
      store.loadMessages(3);
      await vi.advanceTimersByTimeAsync(0);
      store.loadMessages(null);
      await vi.advanceTimersByTimeAsync(200);
      expect(host.callsOf('list_messages')).toHaveLength(1);
    });

    it('the rest failing shows its error', async () => {
      vi.useFakeTimers();
      host.on('list_messages', ({ newest }) => {
        if (newest === undefined) throw new CommandFailure('disk gone');
        return records(NEWEST_FIRST);
      });
      const store = new BrowserStore('b', START);
      store.loadMessages(3);
      await vi.advanceTimersByTimeAsync(200);
      expect(store.getState().messagesError).toBe('disk gone');
    });

    it('and a search hit with the messages around its own, then the whole', async () => {
      vi.useFakeTimers();
      answering(3 * NEWEST_FIRST);
      const store = new BrowserStore('b', START);
      store.openMessage(3, { messageId: 10, query: 'x' });
      store.loadMessages(3);
      await vi.advanceTimersByTimeAsync(0);
      expect(host.callsOf('list_messages')).toEqual([
        { udid: 'b', chatId: 3, around: 10, count: NEWEST_FIRST },
      ]);
      // The oldest messages: nothing earlier is missing, but the later ones may be.
      expect(store.getState()).toMatchObject({
        loadedChatId: 3,
        messagesComplete: false,
        messagesReachNewest: false,
      });
      expect(store.getState().messages[0]).toEqual({ id: 1 });
      await vi.advanceTimersByTimeAsync(200);
      expect(host.callsOf('list_messages')).toHaveLength(2);
      expect(store.getState()).toMatchObject({
        messagesComplete: true,
        messagesReachNewest: true,
      });
      expect(store.getState().messages).toHaveLength(3 * NEWEST_FIRST);
    });

    it('a hit in a short conversation has it all at once', async () => {
      answering(NEWEST_FIRST - 1);
      const store = new BrowserStore('b', START);
      store.openMessage(3, { messageId: 1, query: 'x' });
      store.loadMessages(3);
      await flush();
      await new Promise((resolve) => setTimeout(resolve, 150));
      expect(host.callsOf('list_messages')).toHaveLength(1);
      expect(store.getState()).toMatchObject({
        loadedChatId: 3,
        messagesComplete: true,
        messagesReachNewest: true,
      });
    });
  });

  it('unlocks with the typed password, then loads the list, contacts and stats again', async () => {
    host.on('unlock_backup', () => null);
    host.on('list_contacts', () => ({}));
    host.on('backup_stats', () => ({}));
    const store = new BrowserStore('b', { ...START, initialOpening: false });
    store.unlock();
    expect(host.callsOf('unlock_backup')).toHaveLength(0);
    store.update({ password: 'secret' });
    store.unlock();
    store.unlock();
    expect(host.callsOf('unlock_backup')).toEqual([{ udid: 'b', password: 'secret' }]);
    await flush();
    expect(store.getState()).toMatchObject({ password: '', unlocking: false });
    expect(host.calls.map((call) => call.cmd)).toEqual(
      expect.arrayContaining(['list_chats', 'list_contacts', 'backup_stats']),
    );

    host.fail('unlock_backup', 'Wrong backup password.');
    store.update({ password: 'wrong' });
    store.unlock();
    await flush();
    expect(store.getState()).toMatchObject({
      unlockError: 'Wrong backup password.',
      unlocking: false,
      password: 'wrong',
    });
  });

  it.each([
    ['a conversation with deleted messages stays selected', 2, 2],
    ['one without them is let go', 1, null],
  ])('"Deleted" on: %s', async (_, selected, after) => {
    const store = new BrowserStore('b', START);
    store.reloadConversationList();
    await flush();
    store.update({ groupFilterId: 'g' });
    store.selectConversation(selected);
    store.toggleDeleted();
    expect(store.getState()).toMatchObject({
      deletedOnly: true,
      groupFilterId: null,
      selectedChatId: after,
    });
    store.toggleGroupFilter('g');
    expect(store.getState()).toMatchObject({ deletedOnly: false, groupFilterId: 'g' });
    store.toggleGroupFilter('g');
    expect(store.getState().groupFilterId).toBeNull();
  });
});
