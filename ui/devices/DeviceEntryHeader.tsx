// The head of a device's entry in the sidebar: its name and connection, and under them either the
// encryption padlock, the Wi-Fi backups switch and Back up, or a chip saying what to do on the phone.
import { formatBytes, ReservedWidthLabel } from '../foundations';
import { type DeviceEntry, useRootState, useRootStore } from '../state';
import type { DeviceInfo } from '../records';
import { DownloadIcon, PadlockIcon, UsbBadgeIcon, WifiBadgeIcon, WifiSwitchIcon } from './icons';
import { pairingText, trustChipText } from './pairingText';
import { toggleWifiBackups } from './wifiSwitch';

export function nameTooltip(entry: DeviceEntry): string {
  const count = entry.archives.length;
  if (count === 0) return entry.name;
  const bytes = entry.archives.reduce((sum, archive) => sum + archive.total_bytes, 0);
  return `${entry.name}: ${count} archive${count === 1 ? '' : 's'}, ${formatBytes(bytes)} total`;
}

export function padlockTooltip(encrypted: boolean | undefined, backupRunning: boolean): string {
  if (backupRunning) return "Can't change encryption while a backup is running";
  if (encrypted === true) return 'Backups are encrypted. Click to manage';
  if (encrypted === false) return 'Backups are not encrypted. Click to turn on';
  return 'Backup encryption settings';
}

export function wifiSwitchState(
  allowed: boolean | undefined,
  connection: DeviceInfo['connection'],
  backupRunning: boolean,
): { disabled: boolean; tooltip: string } {
  const disabled = backupRunning || connection !== 'usb' || allowed === undefined;
  let tooltip: string;
  if (backupRunning) tooltip = "Can't change Wi-Fi backups while a backup is running";
  else if (connection !== 'usb') tooltip = 'Connect with a USB cable to change Wi-Fi backups';
  else if (allowed === true) tooltip = 'Wi-Fi backups are allowed. Click to turn off';
  else if (allowed === false) tooltip = 'Wi-Fi backups are off. Click to allow';
  else tooltip = 'Checking Wi-Fi backup setting…';
  return { disabled, tooltip };
}

export function ConnectionBadge({ connection }: { connection: DeviceInfo['connection'] }) {
  const label = connection === 'network' ? 'Connected over Wi-Fi' : 'Connected over USB';
  return (
    <span
      role="img"
      aria-label={label}
      title={label}
      className="inline-flex shrink-0 text-gray-400 dark:text-gray-500"
    >
      {connection === 'network' ? <WifiBadgeIcon /> : <UsbBadgeIcon />}
    </span>
  );
}

const squareButton =
  'inline-flex rounded border p-1 disabled:cursor-default disabled:opacity-50 dark:bg-gray-800';
const neutral =
  'border-gray-300 bg-white hover:enabled:bg-gray-100 dark:border-gray-700 dark:hover:enabled:bg-gray-700';

export function DeviceEntryHeader({ entry }: { entry: DeviceEntry }) {
  const { device } = entry;
  // The controls have a line of their own, so the name has the sidebar's whole width.
  return (
    <div className="px-1">
      <div className="flex min-w-0 items-center gap-1.5">
        <h2 className="truncate text-sm font-bold" title={nameTooltip(entry)}>
          {entry.name}
        </h2>
        {device && <ConnectionBadge connection={device.connection} />}
      </div>
      {device && (
        <div className="mt-1 flex justify-end">
          {device.paired ? <DeviceControls entry={entry} device={device} /> : <TrustChip />}
        </div>
      )}
    </div>
  );
}

function TrustChip() {
  const { trustState } = useRootState();
  return (
    <span
      title={pairingText(trustState).body}
      className="shrink-0 rounded bg-amber-100 px-1.5 py-0.5 text-[10px] font-medium tracking-wider text-amber-700 uppercase dark:bg-amber-900/40 dark:text-amber-300"
    >
      {trustChipText(trustState)}
    </span>
  );
}

function DeviceControls({ entry, device }: { entry: DeviceEntry; device: DeviceInfo }) {
  const store = useRootStore();
  const { encryptionByDevice, wifiByDevice, backingUpUdid, archivingUdid, storageInfo } =
    useRootState();
  const backupRunning = backingUpUdid !== null;
  const encrypted = encryptionByDevice[entry.udid];
  const allowed = wifiByDevice[entry.udid];
  const wifi = wifiSwitchState(allowed, device.connection, backupRunning);
  return (
    <div className="flex shrink-0 items-center gap-1">
      <button
        type="button"
        title={padlockTooltip(encrypted, backupRunning)}
        disabled={backupRunning}
        onClick={() =>
          store.update({ encryptionDialogTarget: { udid: entry.udid, name: entry.name } })
        }
        className={`${squareButton} ${
          encrypted === true
            ? 'border-green-300 bg-green-50 text-green-600 hover:enabled:bg-green-100 dark:border-green-800 dark:bg-green-950/40 dark:text-green-400'
            : `${neutral} text-gray-500 dark:text-gray-400`
        }`}
      >
        <PadlockIcon closed={encrypted === true} />
      </button>
      <button
        type="button"
        title={wifi.tooltip}
        disabled={wifi.disabled}
        onClick={() => void toggleWifiBackups(store, entry.udid, entry.name, allowed === true)}
        className={`${squareButton} ${
          allowed === true
            ? 'border-(--vlm-accent) bg-white text-(--vlm-accent) hover:enabled:bg-gray-100'
            : `${neutral} text-gray-400 dark:text-gray-500`
        }`}
      >
        <WifiSwitchIcon allowed={allowed === true} />
      </button>
      <button
        type="button"
        title={`Back up ${entry.name} and save a new archive`}
        disabled={backupRunning || archivingUdid !== null || storageInfo?.missing === true}
        onClick={() => store.openPreBackup(entry.udid, entry.name)}
        className="vlm-cta inline-flex items-center gap-1 rounded-md px-2.5 py-1 text-xs font-semibold text-white shadow-sm disabled:opacity-50"
      >
        <DownloadIcon />
        <ReservedWidthLabel
          alternatives={['Backing up…', 'Back up']}
          text={backingUpUdid === entry.udid ? 'Backing up…' : 'Back up'}
        />
      </button>
    </div>
  );
}
