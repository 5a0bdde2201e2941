// The main pane's centre while "Archive now" runs and nothing is open (a backup shows its own).
import { useRootState } from '../state';

export function ArchivingState() {
  const { archivingUdid, backingUpUdid } = useRootState();
  if (archivingUdid === null || backingUpUdid !== null) return null;
  return (
    <>
      <h2 className="mt-4 text-lg font-semibold">Archiving…</h2>
      <p className="mt-2 max-w-md text-sm text-gray-500 dark:text-gray-400">
        Saving a permanent, timestamped snapshot of this backup. It will open automatically when
        it&apos;s ready.
      </p>
    </>
  );
}
