// What the running backup's events and a new device list do to the root state. The store applies
// them itself, so they live beside it rather than in the backup flow that starts the run. The run's
// events carry no device: they belong to the running backup.
import type { BackupProgress } from '../records';
import type { RootState } from './rootState';

export function onBackupProgress(state: RootState, progress: BackupProgress): Partial<RootState> {
  return state.backingUpUdid === null ? {} : { backupProgress: progress };
}

export function onBackupNote(
  state: RootState,
  note: { message?: unknown } | null,
): Partial<RootState> {
  if (state.backingUpUdid === null) return {};
  const message = typeof note?.message === 'string' ? note.message : '';
  return message === '' ? { backupNote: null } : { backupNote: message, backupProgress: null };
}

export function onBackupPhase(state: RootState, phase: unknown): Partial<RootState> {
  return state.backingUpUdid === null ? {} : { archivingPhase: phase === 'archiving' };
}

/** A run's failure box speaks of a device; once a device list comes without it, the box goes. */
export function dropFailureOfGoneDevice(previous: RootState, next: RootState): RootState {
  if (next.backupFailure === null || next.devices === previous.devices) return next;
  const udid = next.lastBackupUdid;
  if (udid !== null && next.devices.some((device) => device.udid === udid)) return next;
  return { ...next, backupFailure: null };
}
