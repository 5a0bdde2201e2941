// The backup's two blocks at the end of the notice area: the last run's failure and the progress
// of the running one.
import { ReservedWidthLabel, DismissButton, NOTICE_TINTS } from '../foundations';
import { useRootState, useRootStore } from '../state';
import { CANCEL_LABELS, progressBlockView } from './backupText';
import { backupBlocked, cancelRunningBackup, startBackup } from './flow';

const boxBase = 'rounded-md border px-3 py-2 text-[13px]';

export function BackupNotices() {
  return (
    <>
      <FailureBlock />
      <ProgressBlock />
    </>
  );
}

function FailureBlock() {
  const store = useRootStore();
  const state = useRootState();
  const failure = state.backupFailure;
  if (!failure) return null;
  const retry = state.lastBackupUdid;
  return (
    <div
      role="alert"
      data-notice="backup-failure"
      className={`${boxBase} flex items-start gap-3 ${NOTICE_TINTS.error}`}
    >
      <p className="min-w-0 flex-1 break-words whitespace-pre-wrap">{failure.message}</p>
      {failure.retryable && state.backingUpUdid === null && (
        <button
          type="button"
          title="Run the backup again"
          className="shrink-0 rounded bg-red-600 px-2.5 py-1 text-[12px] font-medium text-white hover:enabled:bg-red-700 disabled:opacity-50"
          disabled={backupBlocked(state)}
          onClick={() => {
            if (retry !== null) void startBackup(store, retry);
          }}
        >
          Try again
        </button>
      )}
      <DismissButton
        tooltip="Dismiss this message"
        onClick={() => store.update({ backupFailure: null })}
      />
    </div>
  );
}

function ProgressBlock() {
  const store = useRootStore();
  const state = useRootState();
  if (state.backingUpUdid === null) return null;
  const view = progressBlockView(state);
  return (
    <div
      data-notice="backup-progress"
      aria-label="Backup progress"
      role="group"
      className={`${boxBase} border-(--vlm-side-border)`}
    >
      <div className="flex items-center justify-between gap-3">
        <p data-part="heading" className="min-w-0 truncate font-semibold">
          {view.heading}
        </p>
        {view.cancel && (
          <button
            type="button"
            title="Stop this backup. Your previous archives are untouched"
            className="shrink-0 rounded border border-(--vlm-side-border) px-2.5 py-0.5 text-[12px] disabled:opacity-50"
            disabled={view.cancel.disabled}
            onClick={() => void cancelRunningBackup(store)}
          >
            <ReservedWidthLabel alternatives={CANCEL_LABELS} text={view.cancel.label} />
          </button>
        )}
      </div>
      <div className="mt-2 h-2 w-full overflow-hidden rounded-full bg-gray-200 dark:bg-gray-700">
        {view.barPercent === null ? (
          <div data-part="bar-striped" className="vlm-progress-indeterminate h-full w-full" />
        ) : (
          <div
            data-part="bar-fill"
            className="h-full rounded-full bg-(--vlm-accent) transition-[width] duration-300"
            style={{ width: `${view.barPercent}%` }}
          />
        )}
      </div>
      {view.timeLine && (
        <p
          data-part="time-line"
          className="mt-1 flex justify-between text-[11px] text-gray-500 dark:text-gray-400"
        >
          <span>{view.timeLine.left}</span>
          <span>{view.timeLine.right}</span>
        </p>
      )}
      {view.note !== null && (
        <p data-part="note" className={`mt-2 rounded border px-2 py-1 ${NOTICE_TINTS.reminder}`}>
          {view.note}
        </p>
      )}
      {view.hintText !== null && (
        <p
          data-part="hint"
          className="mt-2 rounded border border-gray-200 bg-gray-50 px-2 py-1 text-gray-700 dark:border-gray-700 dark:bg-gray-800 dark:text-gray-300"
        >
          {view.hintText}
        </p>
      )}
    </div>
  );
}
