// One open backup's state and loads as plain TypeScript: the conversation list, stats, contacts,
// groups, the selection's messages and the unlock. ArchiveBrowser reads it through a subscription.
import { ENCRYPTED_LOCKED, errorLineText, errorTextOf, invokeCommand } from '../foundations';
import type { BackupStats, ChatMessage, Contacts, ConversationSummary, Group } from '../records';
import { loadSavedSummaries } from '../summaries';

export interface ScrollTarget {
  messageId: number;
  query: string;
}

export interface BrowserState {
  conversations: ConversationSummary[];
  listLoading: boolean;
  listError: string | null;
  listLoadedOnce: boolean;
  locked: boolean;
  stats: BackupStats | null;
  contacts: Contacts;
  groups: Group[];
  selectedChatId: number | null;
  messages: ChatMessage[];
  /** False while `messages` is only a part of the conversation and the rest is coming. */
  messagesComplete: boolean;
  /** False while that part is a window around a search hit, which may end before the newest. */
  messagesReachNewest: boolean;
  loadedChatId: number | null;
  messagesError: string | null;
  groupFilterId: string | null;
  deletedOnly: boolean;
  password: string;
  unlocking: boolean;
  unlockError: string | null;
  openingOverlay: boolean;
  scrollTarget: ScrollTarget | null;
  contactCardId: number | null;
}

export interface BrowserStart {
  soloChatId: number | null;
  initialOpening: boolean;
  initialScrollTarget: ScrollTarget | null;
}

/**
 * How many records a conversation's opening asks for first: its newest screen and a few "Load
 * earlier messages" beyond it (or, for a search hit, the window around its message), drawn while
 * the rest, asked for once they are on screen, is read, handed over and parsed. An answer of fewer
 * is the whole conversation.
 */
export const NEWEST_FIRST = 1500;

/** After the next frame is drawn; a timer as well, since a hidden window draws no frames. */
function afterPaint(run: () => void): void {
  let ran = false;
  const once = () => {
    if (ran) return;
    ran = true;
    run();
  };
  requestAnimationFrame(() => window.setTimeout(once, 0));
  window.setTimeout(once, 100);
}

type Patch = Partial<BrowserState> | ((state: BrowserState) => Partial<BrowserState>);

export function initialBrowserState(start: BrowserStart): BrowserState {
  return {
    conversations: [],
    listLoading: true,
    listError: null,
    listLoadedOnce: false,
    locked: false,
    stats: null,
    contacts: {},
    groups: [],
    selectedChatId: start.soloChatId,
    messages: [],
    messagesComplete: true,
    messagesReachNewest: true,
    loadedChatId: null,
    messagesError: null,
    groupFilterId: null,
    deletedOnly: false,
    password: '',
    unlocking: false,
    unlockError: null,
    openingOverlay: start.initialOpening,
    scrollTarget: start.initialScrollTarget,
    contactCardId: null,
  };
}

export class BrowserStore {
  private state: BrowserState;
  private readonly listeners = new Set<() => void>();
  // Answers arriving after the view is gone are dropped.
  private open = true;
  private messagesRequest = 0;

  constructor(
    readonly backupId: string,
    start: BrowserStart,
  ) {
    this.state = initialBrowserState(start);
  }

  getState = (): BrowserState => this.state;

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  update = (patch: Patch): void => {
    const changes = typeof patch === 'function' ? patch(this.state) : patch;
    this.state = { ...this.state, ...changes };
    for (const listener of this.listeners) listener();
  };

  /** The view mounts (again, under StrictMode) and its answers apply. */
  attach = (): void => {
    this.open = true;
  };

  detach = (): void => {
    this.open = false;
  };

  private apply(patch: Patch): void {
    if (this.open) this.update(patch);
  }

  // --- the loads ---

  loadStats = (): void => {
    invokeCommand<BackupStats>('backup_stats', { udid: this.backupId }).then(
      (answer) => this.apply({ stats: answer }),
      () => undefined,
    );
  };

  loadContacts = (emptyOnFailure: boolean): void => {
    invokeCommand<Contacts>('list_contacts', { udid: this.backupId }).then(
      (answer) => this.apply({ contacts: answer ?? {} }),
      () => emptyOnFailure && this.apply({ contacts: {} }),
    );
  };

  loadGroups = (): void => {
    invokeCommand<Group[]>('list_groups').then(
      (answer) => this.apply({ groups: answer ?? [] }),
      () => undefined,
    );
  };

  reloadConversationList = (): void => {
    this.update({ listLoading: true, listError: null });
    const settled = { listLoading: false, listLoadedOnce: true, openingOverlay: false };
    invokeCommand<ConversationSummary[]>('list_chats', { udid: this.backupId }).then(
      (answer) => {
        if (!this.open) return;
        this.update({ conversations: answer ?? [], locked: false, ...settled });
        void loadSavedSummaries(this.backupId);
      },
      (failure: unknown) => {
        const text = errorTextOf(failure);
        this.apply(
          text === ENCRYPTED_LOCKED
            ? { locked: true, ...settled }
            : { listError: text, ...settled },
        );
      },
    );
  };

  /** The search index starts warming with the opening and again after an unlock. */
  prewarm = (): void => {
    invokeCommand('prewarm_search_index', { udid: this.backupId }).catch(() => undefined);
  };

  /**
   * Messages of the selection: the newest first (for a search hit, the window around its message),
   * then, once they are drawn, the whole conversation; an answer for a selection since changed is
   * dropped.
   */
  loadMessages = (chatId: number | null): void => {
    const request = ++this.messagesRequest;
    if (chatId === null) return;
    this.update({
      messagesError: null,
      messages: [],
      messagesComplete: true,
      messagesReachNewest: true,
    });
    const current = () => this.open && request === this.messagesRequest;
    const failed = (failure: unknown) =>
      current() && this.update({ messagesError: errorLineText(failure) });
    const whole = () =>
      invokeCommand<ChatMessage[]>('list_messages', { udid: this.backupId, chatId }).then(
        (answer) =>
          current() &&
          this.update({
            messages: answer ?? [],
            messagesComplete: true,
            messagesReachNewest: true,
            loadedChatId: chatId,
          }),
        failed,
      );
    const target = this.state.scrollTarget;
    const window =
      target === null
        ? { newest: NEWEST_FIRST }
        : { around: target.messageId, count: NEWEST_FIRST };
    const args = { udid: this.backupId, chatId, ...window };
    invokeCommand<ChatMessage[]>('list_messages', args).then((answer) => {
      if (!current()) return;
      const part = answer ?? [];
      const complete = part.length < NEWEST_FIRST;
      this.update({
        messages: part,
        messagesComplete: complete,
        messagesReachNewest: complete || target === null,
        loadedChatId: chatId,
      });
      if (!complete) afterPaint(() => current() && void whole());
    }, failed);
  };

  unlock = (): void => {
    const { password, unlocking } = this.state;
    if (password === '' || unlocking) return;
    this.update({ unlocking: true, unlockError: null });
    invokeCommand('unlock_backup', { udid: this.backupId, password })
      .then(
        () => {
          if (!this.open) return;
          this.update({ password: '', openingOverlay: true });
          this.reloadConversationList();
          this.loadContacts(false);
          this.loadStats();
        },
        (failure: unknown) => this.apply({ unlockError: errorLineText(failure) }),
      )
      .finally(() => this.apply({ unlocking: false }));
  };

  // --- the selection and filters ---

  selectConversation = (id: number): void =>
    this.update({ selectedChatId: id, scrollTarget: null });

  openMessage = (chatId: number, target: ScrollTarget): void =>
    this.update({ selectedChatId: chatId, scrollTarget: target });

  toggleDeleted = (): void =>
    this.update((state) => {
      const on = !state.deletedOnly;
      const selected = state.conversations.find((c) => c.id === state.selectedChatId) ?? null;
      const keepsSelection = !on || (selected !== null && selected.deleted_count !== 0);
      return {
        deletedOnly: on,
        groupFilterId: null,
        ...(keepsSelection ? {} : { selectedChatId: null }),
      };
    });

  showAll = (): void => this.update({ groupFilterId: null, deletedOnly: false });

  toggleGroupFilter = (id: string): void =>
    this.update((state) => ({
      groupFilterId: state.groupFilterId === id ? null : id,
      deletedOnly: false,
    }));

  cancelOverlay = (): void => this.update({ unlocking: false, openingOverlay: false });
}
