// The records the root receives from the back end, as the commands send them.
import type { BackupError } from '../foundations';

export interface DeviceInfo {
  udid: string;
  connection: 'usb' | 'network';
  name: string | null;
  product_type: string | null;
  product_version: string | null;
  paired: boolean;
}

export interface StorageInfo {
  path: string;
  missing: boolean;
  free_bytes: number | null;
}

export interface ArchiveInfo {
  id: string;
  udid: string;
  timestamp: string;
  created_ms: number;
  message_count: number;
  conversation_count: number | null;
  visible_message_count: number | null;
  total_bytes: number;
  encrypted: boolean;
  location: string;
  connected: boolean;
  /** The device's name from the archived Info.plist; absent when it names none. */
  device_name?: string | null;
  /**
   * The id of this copy where it lies: one archive may be kept in several locations, and each copy
   * is opened, verified, exported and deleted by this id. Absent where no location is known.
   */
  copy_id?: string;
}

/** A folder below an archives folder whose archive.json names another archive: no archive. */
export interface StrayArchive {
  location: string;
  /** The device folder's name as shown: a byte that is not UTF-8 reads "\xNN". */
  udid: string;
  /** The folder's name as shown, escaped the same way. */
  folder: string;
  named_id: string;
  /** The names' bytes in hexadecimal, sent back to remove the folder. */
  udid_handle: string;
  folder_handle: string;
}

export interface KnownBackup {
  udid: string;
  device_name: string | null;
  last_backup_date_ms: number | null;
  encrypted: boolean;
  connected?: boolean;
  /** The backup id that names it: the UDID, or "<udid>@@<location key>" for an older one. */
  id?: string;
  location?: string | null;
  /** A live backup the device left on another location than the one its backups go to now. */
  older?: boolean;
  /** Its last backup run did not finish; `last_finished_ms` is when the last one that did. */
  unfinished?: boolean;
  last_finished_ms?: number | null;
}

export interface LocationStatus {
  root: string;
  connected: boolean;
  is_default: boolean;
  free_bytes: number | null;
}

export interface Group {
  id: string;
  name: string;
  color: string;
  icon: string | null;
  note: string | null;
  handles: string[];
  group_guids: string[];
  device_udids: string[];
}

export interface UpdateInfo {
  version: string;
  notes: string | null;
  date: string | null;
}

export interface UpdateProgress {
  downloaded: number;
  total: number | null;
}

export interface BackupProgress {
  percent: number | null;
  eta_seconds: number | null;
  elapsed_seconds: number | null;
}

export interface VerifyProgress {
  id: string;
  done: number;
  total: number;
}

/** A deleted archive's files being removed after the deletion answered. */
export interface DeleteProgress {
  id: string;
  removed_files: number;
  done: boolean;
  error: string | null;
}

/** A device a dialog is open for. */
export interface DeviceTarget {
  udid: string;
  name: string;
}

/** Shown beside the backup progress: a first backup's size, or the follow-up marker. */
export type BackupHint =
  { kind: 'first'; bytes: number; network: boolean } | { kind: 'incremental' };

export type { BackupError };
