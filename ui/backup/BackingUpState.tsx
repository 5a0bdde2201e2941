// The main pane's centre while a backup runs and nothing is open.
import { useRootState } from '../state';
import { backingUpPaneText } from './backupText';

export function BackingUpState() {
  const { backupHint, backingUpUdid } = useRootState();
  if (backingUpUdid === null) return null;
  return (
    <>
      <h2 className="mt-4 text-lg font-semibold">Backing Up…</h2>
      <p className="mt-2 max-w-md text-sm text-gray-500 dark:text-gray-400">
        {backingUpPaneText(backupHint)}
      </p>
      <p className="mt-2 max-w-md text-sm text-gray-500 dark:text-gray-400">
        A timestamped archive of your messages will be saved and opened automatically when it
        finishes.
      </p>
    </>
  );
}
