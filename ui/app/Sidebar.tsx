// The sidebar: its empty texts, one block per device entry, the groups, and the two footers.
import type { ReactNode } from 'react';
import { sidebarStyle } from '../foundations';
import { type DeviceEntry, useRootState } from '../state';
import { ImportArchiveBar } from '../archives';
import { GroupsSection } from '../groups';
import { StorageFooter } from '../storage';
import { DeviceBlock } from './DeviceBlock';

/** `children`: the grip on its border, inside the sidebar's landmark with the rest of it. */
export function Sidebar({
  width,
  entries,
  children,
  shown = 'beside',
}: {
  width: number;
  entries: DeviceEntry[];
  children?: ReactNode;
  /** Beside the main pane, or alone (or not at all) where the window shows one at a time. */
  shown?: 'beside' | 'alone' | 'hidden';
}) {
  const { initialLoadDone, storageInfo, groups } = useRootState();
  return (
    <aside
      aria-label="Backups"
      style={shown === 'beside' ? sidebarStyle(width) : undefined}
      className={`relative flex-col border-(--vlm-side-border) bg-(--vlm-side-bg) ${
        shown === 'beside'
          ? 'flex shrink-0 border-r'
          : shown === 'alone'
            ? 'flex min-w-0 flex-1'
            : 'hidden'
      }`}
    >
      <div className="min-h-0 flex-1 overflow-y-auto p-3">
        {initialLoadDone && entries.length === 0 && (
          <SidebarEmpty missing={!!storageInfo?.missing} />
        )}
        {entries.map((entry) => (
          <DeviceBlock key={entry.udid} entry={entry} />
        ))}
        {groups.length > 0 && <GroupsSection groups={groups} />}
      </div>
      <ImportArchiveBar />
      <StorageFooter />
      {shown === 'beside' && children}
    </aside>
  );
}

function SidebarEmpty({ missing }: { missing: boolean }) {
  const [heading, text] = missing
    ? [
        'Archive drive not connected',
        "Your archives live on a drive that isn't available right now.",
      ]
    : ['No Velmarinth Archives', 'Click on Back Up & Archive.'];
  return (
    <div className="px-1 py-2 text-sm">
      <h2 className="font-semibold">{heading}</h2>
      <p className="mt-1 text-gray-500 dark:text-gray-400">{text}</p>
    </div>
  );
}
