// The public face of state/: the root store, its state and what is derived from it.
export { RootContext, useRootState, useRootStore } from './RootContext';
export { onBackupNote, onBackupPhase, onBackupProgress } from './backupEvents';
export {
  deviceDisplayName,
  deviceEntries,
  type DeviceEntry,
  firstPairedDevice,
  recordedDeviceName,
  showDriverGate,
  showWelcome,
  UNNAMED_DEVICE,
} from './derived';
export { DRIVER_GATE_KEY, initialRootState, type RootState } from './rootState';
export { RootStore } from './rootStore';
