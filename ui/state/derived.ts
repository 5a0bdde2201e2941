// Values the views read that follow from the root state alone.
import { platform } from '../foundations';
import type { RootState } from './rootState';
import type { ArchiveInfo, DeviceInfo, KnownBackup } from '../records';

export const UNKNOWN_DEVICE = 'Unknown device';
export const UNNAMED_DEVICE = 'iOS device';

/** One sidebar entry per UDID. */
export interface DeviceEntry {
  udid: string;
  name: string;
  device: DeviceInfo | null;
  known: KnownBackup | null;
  /** The live backups the device left on other locations, each listed where it lies. */
  olderLive: KnownBackup[];
  /** Newest first. */
  archives: ArchiveInfo[];
}

/**
 * Merges the connected devices, the known live backups and the archives into one entry per
 * UDID, in the order the UDIDs are first met: connected devices, then live backups, then archives.
 */
export function deviceEntries(
  devices: readonly DeviceInfo[],
  knownBackups: readonly KnownBackup[],
  archives: readonly ArchiveInfo[],
): DeviceEntry[] {
  const entries = new Map<string, DeviceEntry>();
  const entryOf = (udid: string): DeviceEntry => {
    let entry = entries.get(udid);
    if (!entry) {
      entry = {
        udid,
        name: UNKNOWN_DEVICE,
        device: null,
        known: null,
        olderLive: [],
        archives: [],
      };
      entries.set(udid, entry);
    }
    return entry;
  };
  for (const device of devices) {
    const entry = entryOf(device.udid);
    entry.device = device;
    if (device.name) entry.name = device.name;
  }
  for (const known of knownBackups) {
    const entry = entryOf(known.udid);
    // Only the folder the device's backups go to is its live backup ("Latest sync").
    if (known.older) entry.olderLive.push(known);
    else entry.known = known;
  }
  for (const archive of archives) entryOf(archive.udid).archives.push(archive);
  for (const entry of entries.values()) {
    // Array.prototype.sort is stable, so equal times keep their listed order.
    entry.archives.sort((a, b) => b.created_ms - a.created_ms);
    entry.name = recordedName(entry.device, entry.known, entry.archives) ?? UNKNOWN_DEVICE;
  }
  return [...entries.values()];
}

/**
 * A device's name as the records know it: the connected device's own, else its live backup's,
 * else that of its newest archive that names it (an archive keeps its backup's Info.plist).
 */
function recordedName(
  device: DeviceInfo | null,
  known: KnownBackup | null,
  archivesNewestFirst: readonly ArchiveInfo[],
): string | null {
  return (
    device?.name ||
    known?.device_name ||
    archivesNewestFirst.find((archive) => archive.device_name)?.device_name ||
    null
  );
}

/** The name a dialog calls a device by that may not be connected any more. */
export function recordedDeviceName(
  state: Pick<RootState, 'devices' | 'knownBackups' | 'archives'>,
  udid: string,
): string {
  const newestFirst = state.archives
    .filter((archive) => archive.udid === udid)
    .sort((a, b) => b.created_ms - a.created_ms);
  const device = state.devices.find((candidate) => candidate.udid === udid) ?? null;
  const known =
    state.knownBackups.find((candidate) => candidate.udid === udid && !candidate.older) ?? null;
  return recordedName(device, known, newestFirst) ?? UNNAMED_DEVICE;
}

export function firstPairedDevice(devices: readonly DeviceInfo[]): DeviceInfo | null {
  return devices.find((device) => device.paired) ?? null;
}

/** The name a dialog or a line of text calls a device by. */
export function deviceDisplayName(device: Pick<DeviceInfo, 'name'> | null | undefined): string {
  return device?.name || UNNAMED_DEVICE;
}

export function showWelcome(state: RootState): boolean {
  if (state.welcomeForced) return true;
  return (
    !state.onboarded &&
    state.initialLoadDone &&
    state.archives.length === 0 &&
    state.knownBackups.length === 0 &&
    state.storageInfo?.missing !== true
  );
}

/** The Apple driver gate: Windows only, while the driver is missing and the gate not dismissed. */
export function showDriverGate(state: RootState): boolean {
  return platform().isWindows && state.driverMissing && !state.driverGateDismissed;
}

/** The paired UDIDs in `devices` order, as one key: the device settings loader restarts on change. */
export function pairedKey(devices: readonly DeviceInfo[]): string {
  return JSON.stringify(devices.filter((device) => device.paired).map((device) => device.udid));
}

/** Whether a backup or an "Archive now" runs. */
export function backupRuns(state: RootState): boolean {
  return state.backingUpUdid !== null;
}
