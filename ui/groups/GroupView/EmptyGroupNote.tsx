// What the group view says when it finds no conversation. It reads archives only, so a
// conversation that is so far only in a phone's latest sync is not found yet: then it says so and
// offers that phone's "Archive now" right here.
import { useContext, useMemo, useSyncExternalStore } from 'react';
import { ReservedWidthLabel } from '../../foundations';
import { archiveNow, archiveNowDisabled, showsLatestSync } from '../../archives';
import { deviceEntries, type DeviceEntry, RootContext, type RootStore } from '../../state';

const note = 'p-3 text-sm text-gray-500 dark:text-gray-400';

interface EmptyGroupNoteProps {
  /** The group holds at least one conversation (a handle or a group chat). */
  hasMembers: boolean;
  /** After an archive was made here: the group looks again. */
  onArchived: () => void;
}

export function EmptyGroupNote(props: EmptyGroupNoteProps) {
  const store = useContext(RootContext);
  if (props.hasMembers && store) return <UnarchivedNote store={store} {...props} />;
  return <NothingAddedNote />;
}

function NothingAddedNote() {
  return (
    <div className={note}>
      <p>No conversations yet.</p>
      <p className="mt-1 text-xs">
        Open a conversation and use the group chip in its header to add it here.
      </p>
    </div>
  );
}

/** The entries whose latest sync holds more than their newest archive. */
export function unarchivedEntries(entries: readonly DeviceEntry[]): DeviceEntry[] {
  return entries.filter(showsLatestSync);
}

function UnarchivedNote({ store, onArchived }: EmptyGroupNoteProps & { store: RootStore }) {
  const state = useSyncExternalStore(store.subscribe, store.getState);
  const { devices, knownBackups, archives } = state;
  const unarchived = useMemo(
    () => unarchivedEntries(deviceEntries(devices, knownBackups, archives)),
    [devices, knownBackups, archives],
  );
  if (unarchived.length === 0) return <NothingAddedNote />;
  const archive = async (udid: string) => {
    await archiveNow(store, udid);
    onArchived();
  };
  return (
    <div className={note} data-testid="group-not-archived">
      <p className="font-medium text-gray-700 dark:text-gray-200">No archived conversations yet</p>
      <p className="mt-1 text-xs">
        This group shows conversations from your phones&apos; archives. A conversation that is so
        far only in a phone&apos;s latest sync shows here once that phone has an archive.
      </p>
      <ul className="mt-2 space-y-1">
        {unarchived.map((entry) => (
          <li key={entry.udid} className="flex items-center gap-2 text-xs">
            <span className="min-w-0 flex-1">
              <span
                dir="auto"
                className="block truncate font-medium text-gray-700 dark:text-gray-200"
                title={entry.name}
              >
                {entry.name}
              </span>
              <span className="block truncate text-amber-600 dark:text-amber-400">
                Latest sync not archived yet
              </span>
            </span>
            <button
              type="button"
              title="Save this backup as a permanent archive"
              disabled={archiveNowDisabled(state, entry.udid)}
              onClick={() => void archive(entry.udid)}
              className="shrink-0 rounded border border-gray-300 bg-white px-1.5 py-0.5 text-[11px] font-medium text-gray-700 hover:enabled:bg-gray-100 disabled:cursor-default disabled:opacity-50 dark:border-gray-600 dark:bg-gray-800 dark:text-gray-200 dark:hover:enabled:bg-gray-700"
            >
              <ReservedWidthLabel
                alternatives={['Archive now', 'Archiving…']}
                text={state.archivingUdids.has(entry.udid) ? 'Archiving…' : 'Archive now'}
              />
            </button>
          </li>
        ))}
      </ul>
    </div>
  );
}
