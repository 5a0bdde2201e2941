// Where the focus goes when the element holding it is about to go away (a deleted group, a
// dismissed notice): the first candidate still in the page and shown, tried after the next frame.
import { focusableElements } from './dialogFocusTrap';

export type FocusCandidate = Element | string | null | undefined;

function shown(element: Element | null | undefined): element is HTMLElement {
  return (
    element instanceof HTMLElement && element.isConnected && element.getClientRects().length > 0
  );
}

/** The first candidate (an element, or a selector) that is in the page, shown and focusable. */
export function firstFocusable(candidates: readonly FocusCandidate[]): HTMLElement | null {
  for (const candidate of candidates) {
    const element =
      typeof candidate === 'string' ? document.querySelector(candidate) : (candidate ?? null);
    if (!shown(element)) continue;
    if (element.matches(':disabled')) continue;
    if (element.tabIndex >= 0 || element.matches('button, input, select, textarea, a[href]'))
      return element;
    const inside = focusableElements(element)[0];
    if (inside) return inside;
  }
  return null;
}

/**
 * After the change that removes the focused element has been drawn, the focus goes to the first
 * candidate, unless something else took it meanwhile.
 */
export function moveFocusAfterRemoval(candidates: readonly FocusCandidate[]): void {
  requestAnimationFrame(() => {
    const now = document.activeElement;
    if (now && now !== document.body && shown(now)) return;
    firstFocusable(candidates)?.focus();
  });
}
