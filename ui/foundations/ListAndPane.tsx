// The two-column layout of a browsing view: a list column of remembered, draggable width, a
// divider, and the open conversation beside it; overlays and dialogs follow the pane.
import type { ReactNode } from 'react';
import { listColumnStyle, useOnePane } from './columns';
import { useColumnDrag } from './columnDrag';
import { usePersistedNumber } from './persistedNumber';

export interface ColumnWidth {
  fallback: number;
  min: number;
  max: number;
}

export interface ListAndPaneProps {
  /** Where the list column's width is remembered. */
  widthKey: string;
  width: ColumnWidth;
  clamp: (width: number) => number;
  columnTestId: string;
  separatorLabel: string;
  column: ReactNode;
  pane: ReactNode;
  children?: ReactNode;
  /** Which of the two a window too narrow for both shows: the list, or the pane. */
  onePaneShows?: 'column' | 'pane';
}

export function ListAndPane(props: ListAndPaneProps) {
  const { min, max, fallback } = props.width;
  const [width, setWidth] = usePersistedNumber(props.widthKey, fallback, min, max);
  // The divider drag: window-wide listeners live only while the mouse is held.
  const { rootRef, startDrag } = useColumnDrag(props.clamp, setWidth);
  const onePane = useOnePane();
  const shows = onePane ? (props.onePaneShows ?? 'column') : null;
  return (
    <div ref={rootRef} className="flex h-full min-h-0 flex-1">
      <div
        className={`relative h-full flex-col border-gray-200 dark:border-gray-700 ${
          shows === null
            ? 'flex shrink-0 border-r'
            : shows === 'column'
              ? 'flex min-w-0 flex-1'
              : 'hidden'
        }`}
        style={shows === null ? listColumnStyle(width) : undefined}
        data-testid={props.columnTestId}
      >
        {props.column}
        {shows === null && (
          <div
            role="separator"
            aria-orientation="vertical"
            aria-label={props.separatorLabel}
            onMouseDown={startDrag}
            className="absolute inset-y-0 -right-1.5 z-10 w-3 cursor-col-resize hover:bg-(--vlm-select-bg)/30"
          />
        )}
      </div>
      <div
        className={`min-w-0 flex-1 flex-col bg-white dark:bg-gray-950 ${shows === 'column' ? 'hidden' : 'flex'}`}
      >
        {props.pane}
      </div>
      {props.children}
    </div>
  );
}
