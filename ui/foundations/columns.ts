// How the columns share a narrow window: the lists give up width before the open conversation
// does, so at the smallest window nothing has to scroll sideways. The widths stored for the lists
// stay as they are; only what is drawn narrows.
import { useEffect, useState, type CSSProperties } from 'react';

/** The least width the main pane keeps beside the sidebar: a narrowed list and a conversation. */
export const MAIN_PANE_LEAST = 580;
/** The least width the open conversation keeps beside a list column. */
export const READING_PANE_LEAST = 380;
/** The narrowest a list column is drawn, whatever width is stored for it. */
export const LIST_NARROWEST = 200;

/** The drawn width of a list column of stored width `width` beside the open conversation. */
export function listColumnStyle(width: number): CSSProperties {
  return {
    width,
    maxWidth: `calc(100% - ${READING_PANE_LEAST}px)`,
    minWidth: LIST_NARROWEST,
  };
}

/** The drawn width of the sidebar of stored width `width`. */
export function sidebarStyle(width: number): CSSProperties {
  return {
    width,
    maxWidth: `calc(100vw - ${MAIN_PANE_LEAST}px)`,
    minWidth: LIST_NARROWEST,
  };
}

/**
 * Below the sidebar's and the main pane's least widths together (a small window, or the page
 * zoomed to 200 % and more) the columns are shown one at a time, each with a way back.
 */
export const ONE_PANE_QUERY = `(max-width: ${MAIN_PANE_LEAST + LIST_NARROWEST - 1}px)`;

function onePaneNow(): boolean {
  return typeof window.matchMedia === 'function' && window.matchMedia(ONE_PANE_QUERY).matches;
}

/** Whether the page is too narrow for its columns side by side; follows resizes and zooming. */
export function useOnePane(): boolean {
  const [onePane, setOnePane] = useState(() => onePaneNow());
  useEffect(() => {
    if (typeof window.matchMedia !== 'function') return;
    const query = window.matchMedia(ONE_PANE_QUERY);
    const changed = () => setOnePane(query.matches);
    changed();
    query.addEventListener('change', changed);
    return () => query.removeEventListener('change', changed);
  }, []);
  return onePane;
}
