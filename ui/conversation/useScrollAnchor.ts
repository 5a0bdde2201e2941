// Where the message list's view is held while bubbles above or around it change height: at the
// bottom, on the target's middle, or (once the reader scrolls or loads more) on the message at the
// top of the view.
import { useCallback, useEffect, useLayoutEffect, useRef, type RefObject } from 'react';

/** The message a search hit opens the pane at, with the words to mark in it. */
export interface PaneScrollTarget {
  messageId: number;
  query: string;
}

export interface ScrollAnchorInputs {
  /** The scrolling list, its bubbles marked with `data-message-id`. */
  listRef: RefObject<HTMLDivElement | null>;
  /** The column inside it, which grows as media fill in. */
  columnRef: RefObject<HTMLDivElement | null>;
  scrollTarget: PaneScrollTarget | null;
  chatId: number | null;
  revealed: boolean;
  /** What is drawn and put in: the view is held again after each change of either. */
  drawn: unknown;
  withMedia: unknown;
}

export interface ScrollAnchor {
  /**
   * Before more messages are drawn: the view keeps the message now at its top, or the one
   * `replacement` names for it (a message the longer list drops) at the top of the view.
   */
  beforeLoad: (replacement: (anchorId: number) => number | null) => void;
  /** Holds the view at the bottom, as when the conversation opened. */
  holdBottom: () => void;
}

export function useScrollAnchor(inputs: ScrollAnchorInputs): ScrollAnchor {
  const { listRef, columnRef, scrollTarget, chatId, revealed, drawn, withMedia } = inputs;
  const targetId = scrollTarget?.messageId ?? null;
  // `anchor` is the message at the top of the view and its distance from the top of the viewport.
  const hold = useRef<'bottom' | 'target' | 'reader'>(scrollTarget ? 'target' : 'bottom');
  const anchor = useRef<{ element: Element | null; id: number; offset: number } | null>(null);
  // Set by a load until the longer list is laid out: the anchor is where the view goes, whatever
  // the scroll position says meanwhile (dropping messages can clamp it).
  const loadPending = useRef(false);
  // The position the pane itself last scrolled to: its own scroll events say nothing of where the
  // reader is, and one arriving after a picture above has grown would move the anchor with it.
  const placedAt = useRef<number | null>(null);
  // Each opened hit (the same one again included) is held anew.
  useLayoutEffect(() => {
    hold.current = scrollTarget ? 'target' : 'bottom';
  }, [scrollTarget, chatId]);

  const rememberTopMessage = useCallback(() => {
    const list = listRef.current;
    if (!list) return;
    const top = list.getBoundingClientRect().top;
    const bubbles = list.querySelectorAll('[data-message-id]');
    // The first bubble whose bottom is below the top of the viewport, found by halving.
    let low = 0;
    let high = bubbles.length - 1;
    let found: Element | null = null;
    while (low <= high) {
      const middle = (low + high) >> 1;
      const element = bubbles[middle];
      if (!element) break;
      if (element.getBoundingClientRect().bottom > top) {
        found = element;
        high = middle - 1;
      } else low = middle + 1;
    }
    anchor.current = found
      ? {
          element: found,
          id: Number((found as HTMLElement).dataset.messageId),
          offset: found.getBoundingClientRect().top - top,
        }
      : null;
  }, [listRef]);

  const holdView = useCallback(() => {
    const list = listRef.current;
    if (!list) return;
    if (hold.current === 'target' && targetId !== null) {
      const element = list.querySelector<HTMLElement>(`[data-message-id="${targetId}"]`);
      if (element) {
        const box = element.getBoundingClientRect();
        const view = list.getBoundingClientRect();
        list.scrollTop += box.top - view.top - view.height / 2 + box.height / 2;
      }
    } else if (hold.current === 'bottom') {
      list.scrollTop = list.scrollHeight;
    } else if (list.scrollTop !== placedAt.current && !loadPending.current) {
      // The reader scrolled since the pane last placed the view, and its scroll event is not in
      // yet: where the reader is now is what to keep.
      rememberTopMessage();
    } else {
      const saved = anchor.current;
      if (saved && !saved.element?.isConnected) {
        saved.element = list.querySelector(`[data-message-id="${saved.id}"]`);
      }
      if (saved?.element) {
        const top = list.getBoundingClientRect().top;
        list.scrollTop += saved.element.getBoundingClientRect().top - top - saved.offset;
      }
    }
    loadPending.current = false;
    placedAt.current = list.scrollTop;
    if (hold.current !== 'reader') rememberTopMessage();
  }, [listRef, targetId, rememberTopMessage]);

  // After each change of what is drawn or put in, and whenever the column changes height as media
  // fill in.
  useLayoutEffect(() => {
    if (revealed) holdView();
  }, [revealed, drawn, withMedia, holdView]);
  useEffect(() => {
    const column = columnRef.current;
    if (!column || !revealed || typeof ResizeObserver === 'undefined') return;
    const observer = new ResizeObserver(() => holdView());
    observer.observe(column);
    return () => observer.disconnect();
  }, [columnRef, revealed, holdView]);

  // The reader's own scrolling (wheel, keys, touch, the scroll bar) ends the hold on the bottom or
  // the target; from then on the message at the top of the view stays put. So does a scroll that
  // came from elsewhere (a focused link brought into view, find in page): the view stays where it
  // was taken. Only the list's own clamp at its end leaves the hold on the bottom.
  useEffect(() => {
    const list = listRef.current;
    if (!list) return;
    const release = () => {
      hold.current = 'reader';
    };
    const scrolled = () => {
      if (list.scrollTop === placedAt.current) return;
      const atBottom = list.scrollTop + list.clientHeight >= list.scrollHeight - 2;
      if (!(hold.current === 'bottom' && atBottom)) release();
      rememberTopMessage();
      placedAt.current = list.scrollTop;
    };
    const events = ['wheel', 'keydown', 'touchstart', 'pointerdown'] as const;
    for (const name of events) list.addEventListener(name, release, { passive: true });
    list.addEventListener('scroll', scrolled, { passive: true });
    return () => {
      for (const name of events) list.removeEventListener(name, release);
      list.removeEventListener('scroll', scrolled);
    };
  }, [listRef, rememberTopMessage]);

  const beforeLoad = (replacement: (anchorId: number) => number | null) => {
    rememberTopMessage();
    placedAt.current = listRef.current?.scrollTop ?? null;
    hold.current = 'reader';
    const saved = anchor.current;
    if (saved) {
      const id = replacement(saved.id);
      if (id !== null) anchor.current = { element: null, id, offset: 0 };
    }
    loadPending.current = true;
  };

  const holdBottom = () => {
    hold.current = 'bottom';
  };

  return { beforeLoad, holdBottom };
}
