// Making a backup from the page: the questions before the run, the run itself with its events and
// cancel, and what the page does with the outcome. The state lives in the root store.
import {
  askConfirm,
  closeBusy,
  ENCRYPTED_LOCKED,
  errorTextOf,
  formatBytes,
  invokeCommand,
  isBackupError,
  showBusy,
} from '../foundations';
import { recordedDeviceName, type RootState } from '../state';
import {
  type ArchiveInfo,
  type BackupHint,
  archiveCountsText,
  isolated,
  type BackupResult,
  type StorageEstimate,
  archiveCopyId,
} from '../records';

/** What the flow needs of the root store (tests hand it a smaller stand-in). */
export interface BackupStore {
  getState(): RootState;
  update(patch: Partial<RootState> | ((state: RootState) => Partial<RootState>)): void;
  loadArchives(): Promise<void>;
  loadKnownBackups(): Promise<void>;
}

export const CANCELLED_TEXT = 'Backup cancelled. Partial files were removed.';

/**
 * No backup may start while one runs or an archive is being made: an archive copies the live
 * backup that a run rewrites, so it would hold files of two states under one set of checksums.
 */
export function backupBlocked(state: Pick<RootState, 'backingUpUdid' | 'archivingUdid'>): boolean {
  return state.backingUpUdid !== null || state.archivingUdid !== null;
}

export function wifiQuestion(name: string): string {
  return (
    `${name} is connected over Wi-Fi.\n\n` +
    'Wi-Fi backups are much slower and can drop partway through. For a faster, more reliable ' +
    'backup, connect the device with a USB cable.\n\n' +
    'Back up over Wi-Fi anyway?'
  );
}

export function fitQuestion(usedBytes: number, freeBytes: number): string {
  return (
    `Your device holds about ${formatBytes(usedBytes)}, but the archive location only has ` +
    `${formatBytes(freeBytes)} free. The first backup may not fit.\n\n` +
    'To make room:\n' +
    '• Plug in an external USB drive and choose it under Locations (bottom left). A roomy drive ' +
    'dedicated to your archives works best.\n' +
    '• Or free up space on this disk.\n\n' +
    'Back up anyway?'
  );
}

export function archiveSavedText(archive: ArchiveInfo): string {
  return `Backed up: saved a new archive (${archiveCountsText(archive)}, ${formatBytes(archive.total_bytes)}).`;
}

export function archiveStepFailedText(reason: string | null): string {
  return (
    `The device synced, but the archive couldn't be saved: ${reason ?? 'unknown error'}. ` +
    'Your previous archives are untouched. The next backup retries.'
  );
}

const IDLE = {
  backingUpUdid: null,
  archivingPhase: false,
  cancellingBackup: false,
  backupProgress: null,
  backupNote: null,
  backupHint: null,
} satisfies Partial<RootState>;

/**
 * Backs up one device: the Wi-Fi question, the space check and its fit question, then the run.
 * Called by the pre-backup dialog's "Back Up & Archive" and by "Try again".
 */
export async function startBackup(store: BackupStore, udid: string): Promise<void> {
  if (backupBlocked(store.getState())) return;
  const device = store.getState().devices.find((candidate) => candidate.udid === udid);
  const network = device?.connection === 'network';

  if (network) {
    const goOn = await askConfirm(
      wifiQuestion(device.name ? isolated(device.name) : 'This device'),
      {
        kind: 'warning',
        title: 'Backing Up Over Wi-Fi',
        okLabel: 'Back Up Over Wi-Fi',
        cancelLabel: 'Cancel',
      },
    ).catch(() => false);
    if (!goOn) return;
  }

  const hint = await checkSpace(store, udid, network);
  // Another run may have begun while the questions were open; this one then stands down.
  if (hint === 'declined' || backupBlocked(store.getState())) {
    if (!backupBlocked(store.getState())) store.update({ backupHint: null });
    return;
  }

  store.update((state) => ({
    backingUpUdid: udid,
    archivingPhase: false,
    lastBackupUdid: udid,
    ...(state.selectedBackupId === udid && { selectedBackupId: null }),
    cancellingBackup: false,
    backupProgress: null,
    backupNote: null,
    successText: null,
    errorText: null,
    backupFailure: null,
  }));

  try {
    const result = await invokeCommand<BackupResult | null>('run_backup', { udid });
    finishRun(store, udid, recordedDeviceName(store.getState(), udid), result);
  } catch (failure) {
    if (!isBackupError(failure)) store.update({ errorText: errorTextOf(failure) });
    else if (failure.kind === 'Cancelled') store.update({ successText: CANCELLED_TEXT });
    else store.update({ backupFailure: failure });
  } finally {
    store.update(IDLE);
  }
}

/** The space estimate and, for a first backup that may not fit, the question. */
async function checkSpace(
  store: BackupStore,
  udid: string,
  network: boolean,
): Promise<'declined' | BackupHint | null> {
  store.update({ backupHint: null });
  let estimate: StorageEstimate | null = null;
  showBusy('Checking available space…');
  try {
    const answer = await invokeCommand<unknown>('estimate_backup_space', { udid });
    if (isEstimate(answer)) estimate = answer;
  } catch {
    // Without an estimate the backup still runs, just without a hint.
  } finally {
    closeBusy();
  }
  if (!estimate) return null;

  let hint: BackupHint;
  if (!estimate.first_backup) hint = { kind: 'incremental' };
  else if (estimate.device_used_bytes > 0) {
    hint = { kind: 'first', bytes: estimate.device_used_bytes, network };
  } else return null;
  store.update({ backupHint: hint });

  if (estimate.first_backup && estimate.free_bytes < estimate.device_used_bytes) {
    const goOn = await askConfirm(fitQuestion(estimate.device_used_bytes, estimate.free_bytes), {
      kind: 'warning',
      title: 'Backup May Not Fit',
      okLabel: 'Back Up Anyway',
      cancelLabel: 'Cancel',
    }).catch(() => false);
    if (!goOn) return 'declined';
  }
  return hint;
}

function isEstimate(value: unknown): value is StorageEstimate {
  if (typeof value !== 'object' || value === null) return false;
  const record = value as Record<string, unknown>;
  return (
    typeof record.device_used_bytes === 'number' &&
    typeof record.free_bytes === 'number' &&
    typeof record.first_backup === 'boolean'
  );
}

function finishRun(
  store: BackupStore,
  udid: string,
  name: string,
  result: BackupResult | null,
): void {
  const archive = result?.archive ?? null;
  if (archive) {
    store.update({
      successText: archiveSavedText(archive),
      ...(archive.encrypted && { lastEncryptedArchiveId: archiveCopyId(archive) }),
      selectedBackupId: archiveCopyId(archive),
    });
  } else if (result?.archive_error === ENCRYPTED_LOCKED) {
    store.update({ saveEncryptedTarget: { udid, name } });
  } else {
    store.update({ errorText: archiveStepFailedText(result?.archive_error ?? null) });
  }
  void store.loadArchives();
  void store.loadKnownBackups();
}

/** The progress block's Cancel: the run then ends as "Cancelled". */
export async function cancelRunningBackup(store: BackupStore): Promise<void> {
  store.update({ cancellingBackup: true });
  try {
    await invokeCommand('cancel_backup');
  } catch (failure) {
    store.update({ errorText: errorTextOf(failure), cancellingBackup: false });
  }
}
