// What the header bar and the notice area show, as plain functions of the root state, so the
// rules can be checked without rendering.
import { formatBytes, type Platform } from '../foundations';
import { firstPairedDevice, UNNAMED_DEVICE, type DeviceEntry, type RootState } from '../state';
import type { UpdateProgress } from '../records';

export const PRODUCT_NAME = 'Velmarinth';
export const REMINDER_DAYS = 30;
const DAY_MS = 24 * 60 * 60 * 1000;

// --- the header's backup button ---

export interface BackupButtonView {
  label: string;
  disabled: boolean;
  tooltip: string;
}

export function backupButtonView(
  state: Pick<RootState, 'devices' | 'storageInfo' | 'backingUpUdid' | 'archivingUdid'>,
): BackupButtonView {
  const paired = firstPairedDevice(state.devices);
  const running = state.backingUpUdid !== null;
  const label = running
    ? 'Backing up…'
    : paired?.name
      ? `Back Up & Archive: ${paired.name}`
      : 'Back Up & Archive';
  let tooltip: string;
  if (state.storageInfo === null) tooltip = 'Choose where archives are stored first (bottom left)';
  else if (state.storageInfo.missing)
    tooltip = "Your archive drive isn't connected. Reconnect it, then Refresh";
  else if (paired) tooltip = `Back up ${paired.name || UNNAMED_DEVICE} and save a new archive`;
  else tooltip = 'Connect your iOS device via USB and tap Trust on it';
  const disabled =
    !paired ||
    state.storageInfo === null ||
    state.storageInfo.missing ||
    running ||
    state.archivingUdid !== null;
  return { label, disabled, tooltip };
}

// --- backup reminders ---

export interface BackupReminder {
  udid: string;
  name: string;
  days: number;
}

/**
 * The devices whose newest archive is 30 days old or more. Reads the clock on every call: callers
 * recompute when the entries, the dismissed set, the storage or the running backup change.
 */
export function backupReminders(
  entries: readonly DeviceEntry[],
  state: Pick<RootState, 'storageInfo' | 'dismissedReminders' | 'backingUpUdid'>,
): BackupReminder[] {
  if (state.storageInfo?.missing) return [];
  const now = Date.now();
  const reminders: BackupReminder[] = [];
  for (const entry of entries) {
    if (!entry.device?.paired) continue;
    // Only archives count: a live backup that was never archived keeps no history.
    const newest = entry.archives.reduce<number | null>(
      (most, archive) => (most === null || archive.created_ms > most ? archive.created_ms : most),
      null,
    );
    if (newest === null || newest >= now - REMINDER_DAYS * DAY_MS) continue;
    if (state.dismissedReminders.has(entry.udid) || entry.udid === state.backingUpUdid) continue;
    reminders.push({
      udid: entry.udid,
      name: entry.name,
      days: Math.floor((now - newest) / DAY_MS),
    });
  }
  return reminders;
}

// --- the update notice ---

export interface UpdateProgressView {
  /** Width of the bar's fill, 0–100. */
  fillPercent: number;
  text: string;
}

/** A usable total gives a real percentage; without one the bar holds at a third of the way. */
export function updateProgressView(progress: UpdateProgress): UpdateProgressView {
  const { downloaded, total } = progress;
  if (!total) return { fillPercent: 35, text: `Downloading… ${formatBytes(downloaded)}` };
  const percent = Math.round((downloaded / total) * 100);
  return {
    fillPercent: Math.min(percent, 100),
    text: `Downloading… ${percent}% · ${formatBytes(downloaded)} of ${formatBytes(total)}`,
  };
}

// --- the problem report ---

export function platformName(platform: Platform): string {
  if (platform.isWindows) return 'Windows';
  if (platform.isMac) return 'macOS';
  return 'Linux';
}

/** The last error as stored: a locked-backup marker is reported as itself. */
export function lastErrorOf(state: Pick<RootState, 'errorText' | 'backupFailure'>): string | null {
  return state.errorText ?? state.backupFailure?.message ?? null;
}

export interface ProblemReport {
  subject: string;
  body: string;
}

export function problemReport(
  version: string | null,
  platform: string,
  lastError: string | null,
): ProblemReport {
  return {
    subject: `${PRODUCT_NAME} problem report (v${version ?? '?'}, ${platform})`,
    body: [
      'What happened:',
      '',
      '',
      'What I expected:',
      '',
      '',
      '---',
      `${PRODUCT_NAME} ${version ?? 'unknown'} on ${platform}`,
      `Last error shown: ${lastError ?? 'none'}`,
    ].join('\n'),
  };
}

/** encodeURIComponent leaves exactly the letters, digits and - _ . ! ~ * ' ( ) as they are. */
export function mailtoAddress(supportAddress: string, report: ProblemReport): string {
  return (
    `mailto:${supportAddress}?subject=${encodeURIComponent(report.subject)}` +
    `&body=${encodeURIComponent(report.body)}`
  );
}
