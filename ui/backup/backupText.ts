// The backup flow's texts that depend on figures: the progress block and the "Backing Up…" pane,
// as plain functions of the root state.
import { formatBytes, formatDuration } from '../foundations';
import type { RootState } from '../state';
import { firstBackupDurationText, type BackupHint } from '../records';

// --- the progress block ---

export interface ProgressBlockView {
  heading: string;
  /** Absent while the sync finishes or the archive is made: there is nothing left to stop. */
  cancel: { label: string; disabled: boolean } | null;
  /** The accent fill's width in per cent, or null for the striped bar. */
  barPercent: number | null;
  timeLine: { left: string | null; right: string } | null;
  note: string | null;
  hintText: string | null;
}

type ProgressState = Pick<
  RootState,
  | 'devices'
  | 'backingUpUdid'
  | 'cancellingBackup'
  | 'backupProgress'
  | 'backupNote'
  | 'archivingPhase'
  | 'backupHint'
>;

export const CANCEL_LABELS = ['Cancel', 'Cancelling…'] as const;

export function progressBlockView(state: ProgressState): ProgressBlockView {
  const { backupProgress: progress, backupNote: note, archivingPhase: archiving } = state;
  const percent = progress?.percent ?? null;
  const finishing = percent !== null && percent >= 100;
  const counting = percent !== null && note === null;
  const device = state.devices.find((candidate) => candidate.udid === state.backingUpUdid);
  const name = device?.name || 'device';

  let heading: string;
  if (archiving) heading = 'Archiving…';
  else if (finishing) heading = 'Finishing the sync…';
  else heading = `Syncing from ${name}${counting ? `: ${Math.round(percent)}%` : '…'}`;

  let timeLine: ProgressBlockView['timeLine'] = null;
  if (progress) {
    let right: string;
    if (archiving) right = 'saving the snapshot…';
    else if (finishing) right = 'finishing up…';
    else if (progress.eta_seconds !== null) right = `~${formatDuration(progress.eta_seconds)} left`;
    else right = 'estimating…';
    const left =
      progress.elapsed_seconds === null
        ? null
        : `Elapsed ${formatDuration(progress.elapsed_seconds)}`;
    timeLine = { left, right };
  }

  const quiet = archiving || finishing || note !== null;
  return {
    heading,
    cancel:
      finishing || archiving
        ? null
        : {
            label: state.cancellingBackup ? CANCEL_LABELS[1] : CANCEL_LABELS[0],
            disabled: state.cancellingBackup,
          },
    barPercent: counting ? Math.min(100, Math.max(0, percent)) : null,
    timeLine,
    note,
    hintText: state.backupHint && !quiet ? hintText(state.backupHint) : null,
  };
}

function hintText(hint: BackupHint): string {
  if (hint.kind === 'incremental') {
    return 'Follow-up backup: copying only what changed since last time. Usually much quicker than the first.';
  }
  return (
    `First backup: about ${formatBytes(hint.bytes)} to copy${hint.network ? ' over Wi-Fi' : ''}, ` +
    `usually ${firstBackupDurationText(hint.bytes, hint.network)}. ` +
    'Only this first one is slow; later backups copy just what changed.'
  );
}

/** The first paragraph of the "Backing Up…" pane. */
export function backingUpPaneText(hint: BackupHint | null): string {
  if (hint?.kind === 'first') {
    return (
      `Velmarinth is copying about ${formatBytes(hint.bytes)} from your device` +
      `${hint.network ? ' over Wi-Fi' : ''}. This first backup usually takes ` +
      `${firstBackupDurationText(hint.bytes, hint.network)}; later backups copy only what changed. ` +
      'You can keep using the app.'
    );
  }
  if (hint?.kind === 'incremental') {
    return 'Velmarinth is copying only what changed since your last backup. Follow-up backups are usually much quicker than the first. You can keep using the app.';
  }
  return "Velmarinth is copying your device's data. A first backup can take a while. You can keep using the app.";
}
