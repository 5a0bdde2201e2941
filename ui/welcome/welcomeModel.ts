// What the welcome dialog shows, derived from the device list, the chosen device and the estimate.
import { formatBytes } from '../foundations';
import { type DeviceInfo, firstBackupDurationText } from '../records';

export const STEP_NAMES = ['Connect', 'Trust', 'Back up'] as const;
export type Step = 1 | 2 | 3;

export interface StorageEstimate {
  first_backup: boolean;
  device_used_bytes: number;
}

export const FALLBACK_STEP3_TEXT =
  'Click Back Up & Archive below. The first backup can take a while; every one after it is incremental and quick.';

/** The chosen paired device, else the first paired one, else none. */
export function selectedDevice(
  devices: readonly DeviceInfo[],
  chosenUdid: string | null,
): DeviceInfo | null {
  const paired = devices.filter((device) => device.paired);
  return paired.find((device) => device.udid === chosenUdid) ?? paired[0] ?? null;
}

export function currentStep(devices: readonly DeviceInfo[], selected: DeviceInfo | null): Step {
  if (selected) return 3;
  return devices.length > 0 ? 2 : 1;
}

export function deviceOptionLabel(device: DeviceInfo): string {
  return `${device.name || 'iOS device'}${device.connection === 'network' ? ' (Wi-Fi)' : ''}`;
}

/** The paragraph under "… is connected and ready.": the first backup's size and time when known. */
export function step3Text(estimate: StorageEstimate | null, device: DeviceInfo): string {
  if (!estimate?.first_backup || !(estimate.device_used_bytes > 0)) return FALLBACK_STEP3_TEXT;
  const bytes = estimate.device_used_bytes;
  const duration = firstBackupDurationText(bytes, device.connection === 'network');
  return `Click Back Up & Archive below. ${device.name || 'Your device'} holds about ${formatBytes(bytes)}, so the first backup takes ${duration}. Every backup after it copies only what changed, in a fraction of the time.`;
}
