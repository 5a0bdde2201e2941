import { useEffect, useRef } from 'react';

/** While a column splitter is dragged the page selects no text and shows the resize cursor. */
export function setColumnDragMode(on: boolean): void {
  const style = document.body.style;
  if (on) {
    style.setProperty('user-select', 'none');
    style.setProperty('-webkit-user-select', 'none');
    style.setProperty('cursor', 'col-resize');
  } else {
    style.removeProperty('user-select');
    style.removeProperty('-webkit-user-select');
    style.removeProperty('cursor');
  }
}

/**
 * A splitter drag that sets a column's width from the pointer's distance to the left edge of the
 * element under `rootRef`, clamped by `clamp`; a drag still running at unmount is ended.
 */
export function useColumnDrag(clamp: (width: number) => number, setWidth: (width: number) => void) {
  const rootRef = useRef<HTMLDivElement>(null);
  const dragCleanup = useRef<(() => void) | null>(null);
  useEffect(() => () => dragCleanup.current?.(), []);
  const startDrag = (event: React.MouseEvent) => {
    event.preventDefault();
    setColumnDragMode(true);
    const move = (moved: MouseEvent) => {
      const left = rootRef.current?.getBoundingClientRect().left ?? 0;
      setWidth(clamp(moved.clientX - left));
    };
    const stop = () => {
      window.removeEventListener('mousemove', move);
      window.removeEventListener('mouseup', stop);
      setColumnDragMode(false);
      dragCleanup.current = null;
    };
    window.addEventListener('mousemove', move);
    window.addEventListener('mouseup', stop);
    dragCleanup.current = stop;
  };
  return { rootRef, startDrag };
}
