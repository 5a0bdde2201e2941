// The records of the backup commands, as the back end sends them.
import type { ArchiveInfo } from './types';

export interface StorageEstimate {
  device_used_bytes: number;
  free_bytes: number;
  first_backup: boolean;
}

export interface BackupResult {
  backup_path: string;
  udid: string;
  archive: ArchiveInfo | null;
  archive_error: string | null;
}
