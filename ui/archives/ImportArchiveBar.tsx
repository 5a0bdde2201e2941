// The sidebar's import button, below the device entries and the groups.
import { ReservedWidthLabel } from '../foundations';
import { useRootState, useRootStore, type RootState } from '../state';
import { importArchiveFromFile } from './actions';
import { ImportIcon } from './icons';

export function importBarState(
  state: Pick<RootState, 'storageInfo' | 'importingArchive' | 'backingUpUdid'>,
): { disabled: boolean; tooltip: string } {
  const { storageInfo } = state;
  let tooltip = 'Import an archive exported from another computer';
  if (!storageInfo) tooltip = 'Choose a storage folder first';
  else if (storageInfo.missing) tooltip = "Your archive drive isn't connected";
  const disabled =
    !storageInfo || storageInfo.missing || state.importingArchive || state.backingUpUdid !== null;
  return { disabled, tooltip };
}

export function ImportArchiveBar() {
  const store = useRootStore();
  const state = useRootState();
  const { disabled, tooltip } = importBarState(state);
  return (
    <div className="border-t border-(--vlm-side-border) px-3 py-2">
      <button
        type="button"
        title={tooltip}
        disabled={disabled}
        onClick={() => void importArchiveFromFile(store)}
        className="flex w-full items-center justify-center gap-1.5 rounded border border-gray-300 bg-white px-2 py-1 text-xs font-medium text-gray-700 hover:enabled:bg-gray-100 disabled:cursor-default disabled:opacity-50 dark:border-gray-600 dark:bg-gray-800 dark:text-gray-200 dark:hover:enabled:bg-gray-700"
      >
        <ImportIcon />
        <ReservedWidthLabel
          alternatives={['Import Archive…', 'Importing…']}
          text={state.importingArchive ? 'Importing…' : 'Import Archive…'}
        />
      </button>
    </div>
  );
}
