// The public face of backup/: what other areas of the page may use.
export { BackingUpState } from './BackingUpState';
export { BackupEncryptionDialog } from './BackupEncryptionDialog';
export { BackupNotices } from './BackupNotices';
export { ConnectedPreBackupDialog } from './PreBackupDialog';
export { SaveEncryptedArchiveDialog } from './SaveEncryptedArchiveDialog';
export { startBackup } from './flow';
