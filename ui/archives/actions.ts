// What the archive list's buttons do: archive a live backup now, delete, export, verify and
// import. Each clears the notices, marks itself busy, reports in a notice and clears its mark
// however it ends.
import {
  askConfirm,
  closeBusy,
  ENCRYPTED_LOCKED,
  errorTextOf,
  formatBytes,
  invokeCommand,
  locationLabel,
  openFileDialog,
  saveFileDialog,
  showBusy,
  showBusyDone,
} from '../foundations';
import { recordedDeviceName, type RootStore } from '../state';
import { type ArchiveInfo, archiveCopyId, archiveCountsText, type StrayArchive } from '../records';
import { exportFileName, verifyReportNotice, type VerifyReport } from './archiveText';

const BUNDLE_FILTER = { name: 'Velmarinth Archive', extensions: ['velmarinth'] };
const IMPORT_FILTER = { name: 'Velmarinth Archive', extensions: ['velmarinth', 'zip'] };

export const DELETE_QUESTION = "Delete this archive? This can't be undone.";
export const DELETE_LAST_QUESTION =
  "Delete this archive?\n\nThis is the only archive for this device, so its working backup will also be removed. The next backup will be a full one. This can't be undone.";
export const DELETED = 'Archive deleted.';
export const DELETED_WITH_LIVE_BACKUP =
  "Archive deleted, along with the device's working backup (it was the last archive).";
export const EXPORTED =
  'Archive exported. You can copy that file to another computer and import it there.';

const clearNotices = { errorText: null, successText: null };

export async function archiveNow(store: RootStore, udid: string): Promise<void> {
  store.markArchiving(udid, true);
  store.update(clearNotices);
  try {
    const archive = await invokeCommand<ArchiveInfo>('archive_backup', { udid });
    store.update({
      successText: `Archived ${archiveCountsText(archive)} (${formatBytes(archive.total_bytes)}). This snapshot is kept even after future re-syncs.`,
      ...(archive.encrypted && { lastEncryptedArchiveId: archiveCopyId(archive) }),
      selectedBackupId: archiveCopyId(archive),
    });
    void store.loadArchives();
    void store.loadKnownBackups();
  } catch (failure) {
    const text = errorTextOf(failure);
    if (text === ENCRYPTED_LOCKED) {
      store.update({
        saveEncryptedTarget: { udid, name: recordedDeviceName(store.getState(), udid) },
      });
    } else {
      store.update({ errorText: text });
    }
  } finally {
    store.markArchiving(udid, false);
  }
}

/**
 * `lastOnLocation`: no other archive of the device is in the archive's location, so the back end
 * removes the working backup with it.
 */
export async function deleteArchiveAfterConfirm(
  store: RootStore,
  archive: ArchiveInfo,
  lastOnLocation: boolean,
): Promise<void> {
  const confirmed = await askConfirm(lastOnLocation ? DELETE_LAST_QUESTION : DELETE_QUESTION, {
    title: 'Delete Archive',
    kind: 'warning',
    okLabel: 'Delete',
    cancelLabel: 'Cancel',
    destructive: true,
  });
  if (!confirmed) return;
  const copyId = archiveCopyId(archive);
  store.update({ deletingArchiveId: copyId, ...clearNotices });
  showBusy('Deleting archive…');
  try {
    // The copy of this row only: the same archive in another location stays.
    const result = await invokeCommand<{ removed_live_backup?: boolean } | null>('delete_archive', {
      id: copyId,
    });
    const removedLive = result?.removed_live_backup === true;
    store.update((state) => ({
      successText: removedLive ? DELETED_WITH_LIVE_BACKUP : DELETED,
      // The live backup went too, so a browser open on it would show a folder that is gone.
      ...((state.selectedBackupId === copyId ||
        (removedLive && state.selectedBackupId === archive.udid)) && { selectedBackupId: null }),
    }));
    await Promise.all([store.loadArchives(), store.loadKnownBackups()]);
  } catch (failure) {
    store.update({ errorText: errorTextOf(failure) });
  } finally {
    store.update({ deletingArchiveId: null });
    closeBusy();
  }
}

export async function exportArchiveToFile(
  store: RootStore,
  archive: ArchiveInfo,
  deviceName: string,
): Promise<void> {
  const dest = await saveFileDialog({
    title: 'Export Archive',
    defaultPath: exportFileName(deviceName, archive.timestamp),
    filters: [BUNDLE_FILTER],
  });
  if (!dest) return;
  const copyId = archiveCopyId(archive);
  store.update({ exportingArchiveId: copyId, ...clearNotices });
  showBusy('Exporting archive…');
  try {
    await invokeCommand('export_archive', { id: copyId, dest });
    showBusyDone(EXPORTED);
  } catch (failure) {
    closeBusy();
    store.update({ errorText: errorTextOf(failure) });
  } finally {
    store.update({ exportingArchiveId: null });
  }
}

export async function verifyArchiveIntegrity(
  store: RootStore,
  archive: ArchiveInfo,
): Promise<void> {
  // The button is disabled meanwhile; a second start would share the one progress value.
  if (store.getState().verifyingArchiveId !== null) return;
  const copyId = archiveCopyId(archive);
  store.update({ verifyingArchiveId: copyId, verifyProgress: null, ...clearNotices });
  try {
    const report = await invokeCommand<VerifyReport>('verify_archive', { id: copyId });
    const notice = verifyReportNotice(report);
    store.update(notice.ok ? { successText: notice.text } : { errorText: notice.text });
  } catch (failure) {
    store.update({ errorText: errorTextOf(failure) });
  } finally {
    store.update({ verifyingArchiveId: null, verifyProgress: null });
  }
}

/** The import's answer: the record where it landed, and the locations that already kept it. */
export type ImportedArchive = ArchiveInfo & { also_in?: string[] };

export function importedText(archive: ImportedArchive): string {
  const others = (archive.also_in ?? []).map((root) => locationLabel(root));
  const kept =
    others.length > 0
      ? ` It is on ${locationLabel(archive.location)}; a copy is also kept on ${others.join(', ')}.`
      : '';
  return `Archive imported: ${archiveCountsText(archive)}. Select it on the left to view.${kept}`;
}

export async function importArchiveFromFile(store: RootStore): Promise<void> {
  const picked = await openFileDialog({
    title: 'Import Archive',
    multiple: false,
    filters: [IMPORT_FILTER],
  });
  const src = Array.isArray(picked) ? (picked.length === 1 ? picked[0] : null) : picked;
  if (!src) return;
  store.update({ importingArchive: true, ...clearNotices });
  try {
    const archive = await invokeCommand<ImportedArchive>('import_archive', { src });
    store.update({ successText: importedText(archive) });
    await Promise.all([store.loadArchives(), store.loadKnownBackups()]);
    store.update({ selectedBackupId: archiveCopyId(archive) });
  } catch (failure) {
    store.update({ errorText: errorTextOf(failure) });
  } finally {
    store.update({ importingArchive: false });
  }
}

export const REMOVE_STRAY_QUESTION =
  "Remove this folder? It is a copy of an archive folder under another name, not an archive of its own. The archive itself stays. This can't be undone.";
export const STRAY_REMOVED = 'Folder removed.';

export async function removeStrayAfterConfirm(
  store: RootStore,
  stray: StrayArchive,
): Promise<void> {
  const confirmed = await askConfirm(REMOVE_STRAY_QUESTION, {
    title: 'Remove Folder',
    kind: 'warning',
    okLabel: 'Remove',
    cancelLabel: 'Cancel',
  });
  if (!confirmed) return;
  store.update(clearNotices);
  try {
    await invokeCommand('remove_stray_archive', {
      location: stray.location,
      udid: stray.udid,
      folder: stray.folder,
      udid_handle: stray.udid_handle,
      folder_handle: stray.folder_handle,
    });
    store.update({ successText: STRAY_REMOVED });
  } catch (failure) {
    store.update({ errorText: errorTextOf(failure) });
  }
  await Promise.all([store.loadArchives(), store.loadStrayArchives()]);
}
