// Keeps keyboard focus inside an open page dialog and hands it back when the dialog closes.

const FOCUSABLE = [
  'a[href]',
  'button:not([disabled])',
  'input:not([disabled])',
  'select:not([disabled])',
  'textarea:not([disabled])',
  '[tabindex]:not([tabindex="-1"])',
].join(',');

function isRendered(element: HTMLElement): boolean {
  return element === document.activeElement || element.getClientRects().length > 0;
}

export function focusableElements(root: HTMLElement): HTMLElement[] {
  return [...root.querySelectorAll<HTMLElement>(FOCUSABLE)].filter(isRendered);
}

/**
 * Traps the focus in `root` until the returned release function is called. `close` is asked for
 * on every Escape, so a caller may hand in a function that reads its latest close action.
 */
export function dialogFocusTrap(root: HTMLElement, close: () => void): () => void {
  const opener = document.activeElement instanceof HTMLElement ? document.activeElement : null;

  const first =
    root.querySelector<HTMLElement>('[data-autofocus]') ?? focusableElements(root)[0] ?? root;
  // The root itself can only take the focus with a tabindex.
  if (first === root && !root.hasAttribute('tabindex')) root.tabIndex = -1;
  first.focus();

  const onKeyDown = (event: KeyboardEvent) => {
    if (event.key === 'Escape') {
      event.preventDefault();
      close();
      return;
    }
    if (event.key !== 'Tab') return;
    const items = focusableElements(root);
    const firstItem = items[0];
    const lastItem = items.at(-1);
    if (!firstItem || !lastItem) {
      event.preventDefault();
      return;
    }
    const active = document.activeElement;
    const inside = active !== null && root.contains(active);
    if (event.shiftKey) {
      if (active === firstItem || !inside) {
        event.preventDefault();
        lastItem.focus();
      }
    } else if (active === lastItem) {
      event.preventDefault();
      firstItem.focus();
    }
  };
  document.addEventListener('keydown', onKeyDown, true);

  return () => {
    document.removeEventListener('keydown', onKeyDown, true);
    if (opener?.isConnected) opener.focus();
  };
}
