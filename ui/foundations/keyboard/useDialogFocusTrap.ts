import { useEffect, useRef, type RefObject } from 'react';
import { dialogFocusTrap } from './dialogFocusTrap';

/**
 * Attaches `dialogFocusTrap` to the element behind the returned ref while `open` is true.
 * Escape always calls the latest `close` given.
 */
export function useDialogFocusTrap<T extends HTMLElement>(
  close: () => void,
  open = true,
): RefObject<T | null> {
  const root = useRef<T>(null);
  const latestClose = useRef(close);
  useEffect(() => {
    latestClose.current = close;
  });
  useEffect(() => {
    const element = root.current;
    if (!open || !element) return;
    return dialogFocusTrap(element, () => latestClose.current());
  }, [open]);
  return root;
}
