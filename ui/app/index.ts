// The public face of root/: what other areas of the page may use.
export { DeviceBlock } from './DeviceBlock';
export { DismissButton } from './DismissButton';
export { EmptyState } from './EmptyState';
export { RootContext, useRootState, useRootStore } from './RootContext';
export { RootDialogs } from './RootDialogs';
export { RootView } from './RootView';
export { deviceEntries, type DeviceEntry, recordedDeviceName, showDriverGate } from './derived';
export { ENCRYPTED_ARCHIVE_SAVED, ENCRYPTION_ON_TEXT } from './dialogFlows';
export { NOTICE_TINTS } from './noticeTints';
export { errorNoticeText } from './notices';
export { isLinux, isWindows, platform, setPlatformForTests } from './platform';
export { initialRootState, type RootState } from './rootState';
export { isList, isRecord, RootStore } from './rootStore';
export type {
  BackupEncryptionDialogSlotProps,
  LocationsDialogSlotProps,
  PreBackupDialogSlotProps,
  SaveEncryptedArchiveDialogSlotProps,
  WelcomeDialogSlotProps,
} from './slots';
export type {
  ArchiveInfo,
  BackupHint,
  BackupProgress,
  DeviceInfo,
  DeviceTarget,
  Group,
  KnownBackup,
  LocationStatus,
  StorageInfo,
} from './types';
