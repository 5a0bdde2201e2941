// What the application-wide dialogs' callbacks do to the root state; RootDialogs forwards to these.
import { writeStored } from '../foundations';
import { deviceDisplayName, DRIVER_GATE_KEY, type RootStore } from '../state';
import type { DeviceTarget } from '../records';

export const ENCRYPTION_ON_TEXT =
  'Backup encryption turned on. Your next backup will be encrypted and Velmarinth will ask for this password to open it.';
export const ENCRYPTION_OFF_TEXT =
  "Backup encryption turned off. Your next backup won't be encrypted.";
export const ENCRYPTED_ARCHIVE_SAVED = 'Encrypted archive saved.';

export function setDeviceEncryption(store: RootStore, udid: string, encrypted: boolean): void {
  store.update((state) => ({
    encryptionByDevice: { ...state.encryptionByDevice, [udid]: encrypted },
  }));
}

/** The welcome dialog's Back Up: onboarding ends and the device's pre-backup dialog opens. */
export function backupFromWelcome(store: RootStore, udid: string): void {
  store.finishOnboarding();
  const device = store.getState().devices.find((candidate) => candidate.udid === udid);
  store.openPreBackup(udid, deviceDisplayName(device));
}

export function dismissDriverGate(store: RootStore): void {
  writeStored(DRIVER_GATE_KEY, 'dismissed');
  store.update({ driverGateDismissed: true });
}

/** The pre-backup dialog hands over to the encryption dialog, to come back when that closes. */
export function editEncryptionBeforeBackup(store: RootStore): void {
  store.update((state) => ({
    encryptionReturnTarget: state.preBackupTarget,
    preBackupTarget: null,
    encryptionDialogTarget: state.preBackupTarget,
  }));
}

/**
 * Closes the encryption dialog opened for `target` and reopens, afresh, the pre-backup dialog it
 * came from. A dialog opened since (for this device or another) is left alone: callbacks of a
 * dialog closed by Escape still arrive once its command ends.
 */
export function closeEncryptionDialog(store: RootStore, target: DeviceTarget): void {
  store.update((state) => {
    if (state.encryptionDialogTarget !== target) return {};
    return {
      encryptionDialogTarget: null,
      ...(state.encryptionReturnTarget && {
        preBackupTarget: state.encryptionReturnTarget,
        preBackupDialogKey: state.preBackupDialogKey + 1,
        encryptionReturnTarget: null,
      }),
    };
  });
}

/** The setting changed on the device the dialog was opened for (`target`). */
export function encryptionChanged(
  store: RootStore,
  target: DeviceTarget,
  encrypted: boolean,
): void {
  setDeviceEncryption(store, target.udid, encrypted);
  store.update({ successText: encrypted ? ENCRYPTION_ON_TEXT : ENCRYPTION_OFF_TEXT });
  void store.loadKnownBackups();
  closeEncryptionDialog(store, target);
}

/** The encrypted archive was saved: it becomes the selection, opened expecting its password. */
export function encryptedArchiveSaved(
  store: RootStore,
  target: DeviceTarget,
  archiveId: string,
): void {
  store.update((state) => ({
    ...(state.saveEncryptedTarget === target && { saveEncryptedTarget: null }),
    successText: ENCRYPTED_ARCHIVE_SAVED,
    lastEncryptedArchiveId: archiveId,
    selectedBackupId: archiveId,
  }));
  void store.loadArchives();
  void store.loadKnownBackups();
}

export function groupSaved(store: RootStore): void {
  store.update({ editingGroup: null });
  void store.reloadGroups();
}
