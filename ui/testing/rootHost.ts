// A fake host that answers every command the root view sends at start, for the root's suites.
import { CommandFailure, FakeHost } from '../foundations/bridge/fakeHost';
import type { ArchiveInfo, DeviceInfo, KnownBackup, StorageInfo } from '../records';

export interface Deferred<T> {
  promise: Promise<T>;
  resolve(value: T): void;
  /** Answers with the failure `error`, as a failed command does. */
  fail(error: unknown): void;
}

export function deferred<T = unknown>(): Deferred<T> {
  let resolve!: (value: T) => void;
  let reject!: (reason: unknown) => void;
  const promise = new Promise<T>((done, failed) => {
    resolve = done;
    reject = failed;
  });
  return { promise, resolve, fail: (error) => reject(new CommandFailure(error)) };
}

export const STORAGE: StorageInfo = {
  path: '/home/ann/Documents/Velmarinth Backups',
  missing: false,
  free_bytes: 5e10,
};

/** The root's commands, each with an empty answer. */
export function rootHost(): FakeHost {
  return new FakeHost()
    .on('finish_splash', () => null)
    .on('list_groups', () => [])
    .on('list_devices', () => [])
    .on('get_storage_info', () => STORAGE)
    .on('list_locations', () => [])
    .on('list_device_locations', () => ({}))
    .on('list_known_backups', () => [])
    .on('list_archives', () => [])
    .on('check_for_update', () => null)
    .install();
}

/** The application's own commands sent so far, leaving out the event subscriptions. */
export function appCommands(host: FakeHost): string[] {
  return host.calls.map((call) => call.cmd).filter((cmd) => !cmd.startsWith('plugin:'));
}

export function device(udid: string, name: string | null, paired = true): DeviceInfo {
  return { udid, connection: 'usb', name, product_type: null, product_version: null, paired };
}

export function known(udid: string, deviceName: string | null, encrypted = false): KnownBackup {
  return { udid, device_name: deviceName, last_backup_date_ms: null, encrypted };
}

export function archive(udid: string, createdMs: number, timestamp = `t${createdMs}`): ArchiveInfo {
  return {
    id: `${udid}@${timestamp}`,
    udid,
    timestamp,
    created_ms: createdMs,
    message_count: 1,
    conversation_count: 1,
    visible_message_count: 1,
    total_bytes: 1,
    encrypted: false,
    location: STORAGE.path,
    connected: true,
  };
}
