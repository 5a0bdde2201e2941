// The notices at the top of the main section: reminders, the update, the red and the green notice,
// then the backup's own blocks. Also takes the menu's "check-updates" and "report-problem".
import { useEffect, useMemo, type ReactNode } from 'react';
import { DismissButton, errorLineText, NOTICE_TINTS, ReservedWidthLabel } from '../foundations';
import { BackupNotices } from '../backup';
import { deviceEntries, useRootState, useRootStore } from '../state';
import { checkForUpdates, installUpdate, reportProblem } from './headerFlows';
import { backupReminders, PRODUCT_NAME, updateProgressView } from './notices';

const boxBase = 'flex items-start gap-3 rounded-md border px-3 py-2 text-[13px]';

export function NoticeArea() {
  const store = useRootStore();
  const state = useRootState();
  const { devices, knownBackups, archives, storageInfo, dismissedReminders, backingUpUdid } = state;

  useEffect(() => {
    const dropCheck = store.setMenuHandler('check-updates', () => void checkForUpdates(store));
    const dropReport = store.setMenuHandler('report-problem', () => void reportProblem(store));
    return () => {
      dropCheck();
      dropReport();
    };
  }, [store]);

  // The clock is read on each recomputation; there is deliberately no timer.
  const reminders = useMemo(
    () =>
      backupReminders(deviceEntries(devices, knownBackups, archives), {
        storageInfo,
        dismissedReminders,
        backingUpUdid,
      }),
    [devices, knownBackups, archives, storageInfo, dismissedReminders, backingUpUdid],
  );

  const backupRunning = backingUpUdid !== null;
  const shown =
    state.errorText !== null ||
    state.successText !== null ||
    state.backupFailure !== null ||
    state.backupNote !== null ||
    backupRunning ||
    state.availableUpdate !== null ||
    reminders.length > 0;
  if (!shown) return null;

  const update = state.availableUpdate;
  const notes = update?.notes ?? '';
  const progress =
    state.installingUpdate && state.updateProgress
      ? updateProgressView(state.updateProgress)
      : null;
  const ctaDisabled = backupRunning || state.archivingUdid !== null;

  return (
    <section
      aria-label="Notices"
      className="flex flex-col gap-2 border-b border-(--vlm-side-border) px-4 py-2.5"
    >
      {reminders.map((reminder) => (
        <div
          key={reminder.udid}
          data-notice="reminder"
          className={`${boxBase} ${NOTICE_TINTS.reminder}`}
        >
          <p className="min-w-0 flex-1">
            {"It's been "}
            {reminder.days}
            {' days since you last backed up '}
            <bdi className="font-medium">{reminder.name}</bdi>
            {'. Back up to keep its history current.'}
          </p>
          <button
            type="button"
            className="vlm-cta rounded px-2.5 py-1 text-[12px] disabled:opacity-40"
            title={`Back up ${reminder.name} and save a new archive`}
            disabled={ctaDisabled}
            onClick={() => store.openPreBackup(reminder.udid, reminder.name)}
          >
            Back up now
          </button>
          <DismissButton
            tooltip="Hide this reminder until next launch"
            onClick={() =>
              store.update((current) => ({
                dismissedReminders: new Set([...current.dismissedReminders, reminder.udid]),
              }))
            }
          />
        </div>
      ))}

      {update && (
        <div data-notice="update" className={`${boxBase} flex-col ${NOTICE_TINTS.update}`}>
          <div className="flex w-full items-start gap-3">
            <p className="min-w-0 flex-1">
              {`${PRODUCT_NAME} ${update.version} is available.`}
              {notes && (
                <>
                  {' '}
                  <button
                    type="button"
                    className="underline decoration-dotted"
                    onClick={() =>
                      store.update((current) => ({ showUpdateNotes: !current.showUpdateNotes }))
                    }
                  >
                    {state.showUpdateNotes ? 'Hide notes' : "What's new"}
                  </button>
                </>
              )}
            </p>
            <button
              type="button"
              className="vlm-cta rounded px-2.5 py-1 text-[12px] disabled:opacity-40"
              disabled={state.installingUpdate || backupRunning}
              title={
                backupRunning
                  ? 'Finish the backup first'
                  : 'Download the update, then restart into the new version'
              }
              onClick={() => void installUpdate(store)}
            >
              <ReservedWidthLabel
                alternatives={['Restart & Install', 'Installing…']}
                text={state.installingUpdate ? 'Installing…' : 'Restart & Install'}
              />
            </button>
            <DismissButton
              tooltip="Hide this update notice until next launch"
              disabled={state.installingUpdate}
              onClick={() => store.update({ availableUpdate: null })}
            />
          </div>
          {progress && (
            <div className="w-full">
              <div className="h-1.5 w-full overflow-hidden rounded-full bg-sky-200 dark:bg-sky-900">
                <div
                  data-part="update-fill"
                  className="h-full rounded-full bg-sky-600 transition-[width] duration-200"
                  style={{ width: `${progress.fillPercent}%` }}
                />
              </div>
              <p className="mt-1 text-[11px]">{progress.text}</p>
            </div>
          )}
          {state.showUpdateNotes && notes && (
            // Release notes come from the network: a text node, line breaks kept by pre-wrap.
            <pre
              data-part="update-notes"
              className="max-h-40 w-full overflow-auto rounded bg-white/60 p-2 font-sans text-[12px] whitespace-pre-wrap dark:bg-black/10"
            >
              {notes}
            </pre>
          )}
        </div>
      )}

      {state.errorText !== null && (
        <Notice kind="error" onDismiss={() => store.update({ errorText: null })}>
          {errorLineText(state.errorText)}
        </Notice>
      )}
      {state.successText !== null && (
        <Notice kind="success" onDismiss={() => store.update({ successText: null })}>
          {state.successText}
        </Notice>
      )}

      <BackupNotices />
    </section>
  );
}

function Notice({
  kind,
  children,
  onDismiss,
}: {
  kind: 'error' | 'success';
  children: ReactNode;
  onDismiss: () => void;
}) {
  const colours = NOTICE_TINTS[kind];
  return (
    <div
      role={kind === 'error' ? 'alert' : 'status'}
      data-notice={kind}
      className={`${boxBase} ${colours}`}
    >
      <p className="min-w-0 flex-1 break-words whitespace-pre-wrap">{children}</p>
      <DismissButton tooltip="Dismiss this message" onClick={onDismiss} />
    </div>
  );
}
