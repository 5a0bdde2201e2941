// Which rows a device entry shows and when their buttons can be pressed, from the root state alone.
import type { DeviceEntry, RootState } from '../state';
import { archiveCopyId, type ArchiveInfo, type KnownBackup } from '../records';

/**
 * The live backup is listed as "Latest sync" until an archive at least as new exists; one whose
 * last backup did not finish always, so the user sees that it did not.
 */
export function showsLatestSync(entry: Pick<DeviceEntry, 'known' | 'archives'>): boolean {
  if (!entry.known) return false;
  if (entry.known.unfinished) return true;
  const newest = entry.archives[0];
  if (!newest) return true;
  return (entry.known.last_backup_date_ms ?? 0) > newest.created_ms;
}

/**
 * Whether deleting `archive` also takes the device's working backup: the back end removes it when
 * no other archive of the device is left in the same location.
 */
export function isLastArchiveOnLocation(
  entry: Pick<DeviceEntry, 'archives'>,
  archive: ArchiveInfo,
) {
  return !entry.archives.some(
    (other) =>
      archiveCopyId(other) !== archiveCopyId(archive) && other.location === archive.location,
  );
}

type ButtonState = Pick<
  RootState,
  | 'backingUpUdid'
  | 'archivingUdids'
  | 'storageInfo'
  | 'exportingArchiveId'
  | 'verifyingArchiveId'
  | 'deletingArchiveId'
>;

export interface IconButton {
  disabled: boolean;
  tooltip: string;
  busy: boolean;
}

/** The text under "Latest sync": whether it is archived, or that its last backup did not finish. */
export function latestSyncNote(
  known: Pick<KnownBackup, 'unfinished' | 'last_finished_ms'>,
  dateText: (ms: number) => string,
): string {
  if (!known.unfinished) return 'Not archived yet';
  const finished = known.last_finished_ms;
  return finished === null || finished === undefined
    ? 'Last backup did not finish'
    : `Last backup did not finish · last finished ${dateText(finished)}`;
}

export function archiveNowDisabled(state: ButtonState, udid: string, unfinished = false): boolean {
  return (
    unfinished ||
    state.archivingUdids.has(udid) ||
    state.backingUpUdid !== null ||
    state.storageInfo?.missing === true
  );
}

/** Export, Verify and Delete of one archive row. */
export function archiveButtons(
  state: ButtonState,
  archive: Pick<ArchiveInfo, 'id' | 'copy_id' | 'connected'>,
): { export: IconButton; verify: IconButton; delete: IconButton } {
  const backupRuns = state.backingUpUdid !== null;
  const offline = !archive.connected;
  const tooltip = (verb: string, idle: string) =>
    backupRuns ? `Can't ${verb} while a backup is running` : idle;
  const copyId = archiveCopyId(archive);
  const exporting = state.exportingArchiveId === copyId;
  const verifying = state.verifyingArchiveId === copyId;
  const deleting = state.deletingArchiveId === copyId;
  return {
    export: {
      busy: exporting,
      disabled: exporting || backupRuns || offline,
      tooltip: tooltip('export', 'Export this archive as a portable file'),
    },
    verify: {
      busy: verifying,
      // One verification at a time: the page keeps a single progress value.
      disabled: state.verifyingArchiveId !== null || backupRuns || offline,
      tooltip: tooltip('verify', 'Check this archive for corruption (bit-rot)'),
    },
    delete: {
      busy: deleting,
      disabled: deleting || backupRuns || offline,
      tooltip: tooltip('delete', 'Delete this archive'),
    },
  };
}
