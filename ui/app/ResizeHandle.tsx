// The grip on the sidebar's border: pressed, every mouse move in the window sets the width until
// the button is released anywhere.
import { useEffect, useRef } from 'react';
import { setColumnDragMode } from '../foundations';

interface ResizeHandleProps {
  /** Receives the pointer's horizontal position in the window. */
  onDrag: (clientX: number) => void;
}

export function ResizeHandle({ onDrag }: ResizeHandleProps) {
  const stop = useRef<(() => void) | null>(null);
  const latestDrag = useRef(onDrag);
  useEffect(() => {
    latestDrag.current = onDrag;
  }, [onDrag]);
  // A drag still running when the view goes ends with it.
  useEffect(() => () => stop.current?.(), []);

  const start = (event: React.MouseEvent) => {
    event.preventDefault();
    stop.current?.();
    const move = (moved: MouseEvent) => latestDrag.current(moved.clientX);
    const end = () => {
      window.removeEventListener('mousemove', move);
      window.removeEventListener('mouseup', end);
      setColumnDragMode(false);
      stop.current = null;
    };
    window.addEventListener('mousemove', move);
    window.addEventListener('mouseup', end);
    setColumnDragMode(true);
    stop.current = end;
  };

  return (
    <div className="absolute inset-y-0 right-0 w-0">
      <div
        role="separator"
        aria-orientation="vertical"
        aria-label="Resize the sidebar"
        onMouseDown={start}
        className="absolute inset-y-0 -left-1.5 z-10 w-3 cursor-col-resize hover:bg-(--vlm-select-bg)/30"
      />
    </div>
  );
}
