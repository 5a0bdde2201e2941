// The two-column layout of a browsing view: a list column of remembered, draggable width, a
// divider, and the open conversation beside it; overlays and dialogs follow the pane.
import type { ReactNode } from 'react';
import { listColumnStyle } from './columns';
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
}

export function ListAndPane(props: ListAndPaneProps) {
  const { min, max, fallback } = props.width;
  const [width, setWidth] = usePersistedNumber(props.widthKey, fallback, min, max);
  // The divider drag: window-wide listeners live only while the mouse is held.
  const { rootRef, startDrag } = useColumnDrag(props.clamp, setWidth);
  return (
    <div ref={rootRef} className="flex h-full min-h-0 flex-1">
      <div
        className="relative flex h-full shrink-0 flex-col border-r border-gray-200 dark:border-gray-700"
        style={listColumnStyle(width)}
        data-testid={props.columnTestId}
      >
        {props.column}
        <div
          role="separator"
          aria-orientation="vertical"
          aria-label={props.separatorLabel}
          onMouseDown={startDrag}
          className="absolute inset-y-0 -right-1.5 z-10 w-3 cursor-col-resize hover:bg-(--vlm-select-bg)/30"
        />
      </div>
      <div className="flex min-w-0 flex-1 flex-col bg-white dark:bg-gray-950">{props.pane}</div>
      {props.children}
    </div>
  );
}
