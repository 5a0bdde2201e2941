// The last block of the sidebar: where new archives go, how much is kept, and the way to change it.
import { PathLabel, ReservedWidthLabel } from '../foundations';
import { useRootState, useRootStore } from '../state';
import { chooseStorageFolder } from './flows';
import { deletionLine, footerSummary } from './storageText';

const BUTTON_LABELS = ['Locations…', 'Choose…'] as const;

export function NotConnectedBadge() {
  return (
    <span className="shrink-0 rounded bg-amber-500/20 px-1 text-[10px] font-semibold text-amber-700 uppercase dark:text-amber-300">
      Not connected
    </span>
  );
}

export function StorageFooter() {
  const store = useRootStore();
  const { storageInfo, archives, deleteProgress } = useRootState();
  const summary = footerSummary(archives, storageInfo);
  return (
    <div
      aria-label="Storage"
      role="region"
      className="border-t border-(--vlm-side-border) px-3 py-2"
    >
      <div className="flex items-baseline justify-between gap-2">
        <span className="text-[10px] font-semibold text-gray-500 uppercase">
          Archives stored in
        </span>
        {summary !== null && (
          <span data-testid="storage-summary" className="truncate text-[10px] text-gray-500">
            {summary}
          </span>
        )}
      </div>
      <div className="mt-1 flex items-center gap-2">
        <div className="flex min-w-0 flex-1 items-center gap-1">
          {storageInfo ? (
            <>
              <PathLabel
                testId="storage-path"
                className="font-mono text-[11px]"
                path={storageInfo.path}
              />
              {storageInfo.missing && <NotConnectedBadge />}
            </>
          ) : (
            <span className="text-[11px] font-medium text-amber-600">No folder chosen yet</span>
          )}
        </div>
        <button
          type="button"
          className="min-h-6 shrink-0 rounded border border-(--vlm-side-border) px-2 py-0.5 text-[11px]"
          title={
            storageInfo
              ? 'Manage where your archives are stored'
              : 'Pick the folder where your archives are stored'
          }
          onClick={() =>
            storageInfo
              ? store.update({ locationsDialogOpen: true })
              : void chooseStorageFolder(store)
          }
        >
          <ReservedWidthLabel
            alternatives={BUTTON_LABELS}
            text={storageInfo ? BUTTON_LABELS[0] : BUTTON_LABELS[1]}
          />
        </button>
      </div>
      {deleteProgress && (
        <div
          role="status"
          data-testid="deletion-progress"
          className="mt-1 text-[10px] text-gray-500"
        >
          {deletionLine(deleteProgress)}
        </div>
      )}
    </div>
  );
}
