// The application-menu items that the open archive browser answers; the root view takes the rest.
import type { MutableRefObject } from 'react';

export type BrowserMenuAction = 'print' | 'export-pdf' | 'export-csv' | 'export-txt' | 'find';

/** What the mounted parts of the browser (print, the exports, find) do for a menu item. */
export type BrowserMenuActions = MutableRefObject<Partial<Record<BrowserMenuAction, () => void>>>;

/** The action a menu item asks of the browser now, or none (no selection, solo mode, not ours). */
export function browserMenuAction(
  payload: unknown,
  hasSelection: boolean,
  solo: boolean,
): BrowserMenuAction | null {
  switch (payload) {
    case 'print':
    case 'export-pdf':
    case 'export-csv':
    case 'export-txt':
      return hasSelection ? payload : null;
    case 'find':
      return solo ? null : 'find';
    default:
      return null;
  }
}
