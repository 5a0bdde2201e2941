// Keeps keyboard focus inside an open page dialog and hands it back when the dialog closes.
import { isTabKey } from './keys';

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

interface Trap {
  root: HTMLElement;
}

// Every trap that is in force. Dialogs can lie over one another (a dialog opened over the welcome,
// a confirmation over a list of locations); only the one on top may take keys.
const traps: Trap[] = [];
// Keys already taken by a trap: should the dialog on top close at once, the one beneath must not
// take the same key press as well.
const handled = new WeakSet<KeyboardEvent>();

/** The stacking level of the full-window layer that holds `element`. */
function layerLevel(element: HTMLElement): number {
  for (let node: HTMLElement | null = element; node; node = node.parentElement) {
    const style = getComputedStyle(node);
    if (style.position === 'fixed') {
      const level = Number.parseInt(style.zIndex, 10);
      return Number.isFinite(level) ? level : 0;
    }
  }
  return 0;
}

/** The trap drawn above the others: the higher layer, else the later one in the page. */
function topmostTrap(): Trap | undefined {
  let top: Trap | undefined;
  let topLevel = 0;
  for (const trap of traps) {
    if (!trap.root.isConnected) continue;
    const level = layerLevel(trap.root);
    const later =
      top !== undefined &&
      (top.root.compareDocumentPosition(trap.root) & Node.DOCUMENT_POSITION_FOLLOWING) !== 0;
    if (top === undefined || level > topLevel || (level === topLevel && later)) {
      top = trap;
      topLevel = level;
    }
  }
  return top;
}

function focusFirst(root: HTMLElement): void {
  const wanted = root.querySelector<HTMLElement>('[data-autofocus]');
  // A control asked for but not enabled yet cannot take the focus: the dialog itself holds it
  // until the control is enabled and focused by its owner.
  const first = wanted
    ? wanted.matches(':disabled')
      ? root
      : wanted
    : (focusableElements(root)[0] ?? root);
  // The root itself can only take the focus with a tabindex.
  if (first === root && !root.hasAttribute('tabindex')) root.tabIndex = -1;
  first.focus();
}

/**
 * Traps the focus in `root` until the returned release function is called. `close` is asked for
 * on every Escape, so a caller may hand in a function that reads its latest close action. While
 * another trapped dialog lies above this one, this one neither takes the focus nor any key.
 */
export function dialogFocusTrap(root: HTMLElement, close: () => void): () => void {
  const opener = document.activeElement instanceof HTMLElement ? document.activeElement : null;
  const trap: Trap = { root };
  traps.push(trap);
  if (topmostTrap() === trap) focusFirst(root);

  const onKeyDown = (event: KeyboardEvent) => {
    const escape = event.key === 'Escape';
    if (!escape && !isTabKey(event)) return;
    if (handled.has(event) || topmostTrap() !== trap) return;
    handled.add(event);
    if (escape) {
      event.preventDefault();
      close();
      return;
    }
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
    traps.splice(traps.indexOf(trap), 1);
    // The root may already be out of the page here, which drops the focus to the body. A dialog
    // closed beneath another leaves the focus where it is, in the one on top.
    const active = document.activeElement;
    const focusHere = active === null || active === document.body || root.contains(active);
    if (!focusHere) return;
    const below = topmostTrap();
    if (opener?.isConnected && (!below || below.root.contains(opener))) opener.focus();
    else if (below) focusFirst(below.root);
  };
}
