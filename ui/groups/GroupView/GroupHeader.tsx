// The top of the group's list: its marker, name and state line, and Export all, Edit, Delete.
import { useRef, useState } from 'react';
import {
  MenuBackdrop,
  ReservedWidthLabel,
  focusFirstMenuItem,
  menuKeyNavigation,
  isLinux,
} from '../../foundations';
import type { Group } from '../../records';
import { GroupIcon } from '../GroupIcon';
import type { ExportExtension } from './exportGroup';

interface GroupHeaderProps {
  group: Group;
  line: string;
  exporting: boolean;
  canExport: boolean;
  somethingLocked: boolean;
  onExport: (extension: ExportExtension) => void;
  onEdit: () => void;
  onDelete: () => void;
}

const small =
  'rounded border border-gray-300 px-2 py-0.5 text-xs disabled:opacity-50 dark:border-gray-600';

export function GroupHeader(props: GroupHeaderProps) {
  const { group } = props;
  const [menuOpen, setMenuOpen] = useState(false);
  const trigger = useRef<HTMLButtonElement>(null);
  const close = () => setMenuOpen(false);
  const choose = (extension: ExportExtension) => {
    close();
    props.onExport(extension);
  };
  return (
    <div className="border-b border-gray-200 p-3 dark:border-gray-700">
      <div className="flex min-w-0 items-center gap-2">
        <GroupIcon icon={group.icon} color={group.color} size={15} />
        <div className="min-w-0">
          <h2 dir="auto" className="truncate text-sm font-semibold">
            {group.name}
          </h2>
          <p className="truncate text-xs text-gray-500 dark:text-gray-400">{props.line}</p>
        </div>
      </div>
      <div className="relative mt-2 flex gap-1.5">
        <button
          ref={trigger}
          type="button"
          aria-haspopup="menu"
          aria-expanded={menuOpen}
          disabled={props.exporting || !props.canExport || props.somethingLocked}
          title={
            props.somethingLocked
              ? 'Unlock every device first: exports never include a partial group'
              : 'Save every conversation in this group as files, one per conversation'
          }
          onClick={() => setMenuOpen((open) => !open)}
          className={small}
        >
          <ReservedWidthLabel
            alternatives={['Export all ▾', 'Exporting…']}
            text={props.exporting ? 'Exporting…' : 'Export all ▾'}
          />
        </button>
        <button
          type="button"
          title="Rename the group or change its color, emoji, or note"
          onClick={props.onEdit}
          className={small}
        >
          Edit
        </button>
        <button
          type="button"
          title="Delete this group and its tags. Conversations and archives are not touched"
          onClick={props.onDelete}
          className={`${small} text-red-600 dark:text-red-400`}
        >
          Delete
        </button>
        {menuOpen && (
          <>
            <MenuBackdrop onClose={close} />
            <div
              role="menu"
              aria-label="Export all conversations"
              ref={focusFirstMenuItem}
              onKeyDown={(event) => menuKeyNavigation(event, close, trigger.current)}
              className="absolute top-full left-0 z-50 mt-1 w-44 rounded-md border border-gray-200 bg-(--vlm-app-bg) py-1 text-(--vlm-app-fg) shadow-lg dark:border-gray-700"
            >
              <button
                type="button"
                role="menuitem"
                title={
                  isLinux()
                    ? 'Spreadsheet files: open in LibreOffice Calc or any spreadsheet app'
                    : 'Spreadsheet files: open in Excel or Numbers'
                }
                onClick={() => choose('csv')}
                className="block w-full px-3 py-1 text-left text-sm hover:bg-gray-100 focus:bg-gray-100 dark:hover:bg-gray-800 dark:focus:bg-gray-800"
              >
                CSV…
              </button>
              <button
                type="button"
                role="menuitem"
                title="Readable transcript files"
                onClick={() => choose('txt')}
                className="block w-full px-3 py-1 text-left text-sm hover:bg-gray-100 focus:bg-gray-100 dark:hover:bg-gray-800 dark:focus:bg-gray-800"
              >
                Plain text…
              </button>
            </div>
          </>
        )}
      </div>
    </div>
  );
}
