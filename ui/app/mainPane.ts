// Which of its contents the main pane shows, decided from the root state.
import type { RootState } from '../state';
import { archiveCopyId, type Group } from '../records';

export type MainPaneContent =
  | { kind: 'group'; group: Group }
  | { kind: 'blank' }
  | { kind: 'backup'; backupId: string; initialOpening: boolean }
  | { kind: 'driveMissing' }
  | { kind: 'backingUp' }
  | { kind: 'noBackup' }
  | { kind: 'noSelection' };

export function mainPaneContent(state: RootState): MainPaneContent {
  if (state.selectedGroupId !== null) {
    const group = state.groups.find((candidate) => candidate.id === state.selectedGroupId);
    return group ? { kind: 'group', group } : { kind: 'blank' };
  }
  if (state.selectedBackupId !== null) {
    return {
      kind: 'backup',
      backupId: state.selectedBackupId,
      initialOpening: initialOpening(state, state.selectedBackupId),
    };
  }
  const backupRuns = state.backingUpUdid !== null;
  if (state.storageInfo?.missing && !backupRuns) return { kind: 'driveMissing' };
  if (backupRuns || state.archivingUdid !== null) return { kind: 'backingUp' };
  if (state.archives.length === 0) return { kind: 'noBackup' };
  return { kind: 'noSelection' };
}

/** Whether the browser should open the backup expecting its password form. */
function initialOpening(state: RootState, backupId: string): boolean {
  if (backupId === state.lastEncryptedArchiveId) return true;
  const archive = state.archives.find((candidate) => archiveCopyId(candidate) === backupId);
  if (archive) return archive.encrypted;
  // A live backup is named by its id: the device's UDID, or an older one's "<udid>@@<key>".
  return (
    state.knownBackups.find((known) => (known.id ?? known.udid) === backupId)?.encrypted ?? false
  );
}
