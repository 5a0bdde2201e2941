// The places in the root view that later areas of the page fill. Each slot receives the inputs
// its area needs; the root state and operations are reachable through useRootState/useRootStore.
// Until an area lands its slot renders nothing (or, for the device blocks, a plain stand-in).
import { BackingUpState } from '../backup';
import { ArchiveBrowser } from '../browser';
import type { ThemeMode, PaletteKey } from '../foundations';
import type { DeviceEntry } from './derived';
import type { DeviceInfo, DeviceTarget, Group, LocationStatus, StorageInfo } from './types';

// --- the frame ---

export interface HeaderSlotProps {
  theme: ThemeMode;
  onSetTheme: (mode: ThemeMode) => void;
  palette: PaletteKey;
  onSetPalette: (key: PaletteKey) => void;
}
/** The header bar: brand, Back Up & Archive, palette, light/dark, Refresh. */
export { HeaderBar as HeaderSlot } from './HeaderBar';

/** The notice area: reminders, update, error and success notices, then the backup's blocks. */
export { NoticeArea as NoticesSlot } from './NoticeArea';

// --- the sidebar ---

export interface DeviceBlockSlotProps {
  entry: DeviceEntry;
}
/** A device's header (devices issue) and its live backup and archive rows (archive list issue). */
export { DeviceBlock as DeviceBlockSlot } from './DeviceBlock';

/** The import button below the list. */
export { ImportArchiveBar as ImportFooterSlot } from '../archives';

/** The storage footer: default location and free space. */
export { StorageFooter as StorageFooterSlot } from '../storage';

export interface GroupsSectionSlotProps {
  groups: Group[];
}
/** The groups below the device blocks. */
export { GroupsSection as GroupsSectionSlot } from '../groups';

// --- the main pane ---

export interface GroupViewSlotProps {
  group: Group;
  onEditColorName: () => void;
  onDeleted: () => void;
  onGroupsChanged: () => void;
}
/** The open group. */
export { GroupView as GroupViewSlot } from '../groups';

export interface ArchiveBrowserSlotProps {
  backupId: string;
  embedded: true;
  initialOpening: boolean;
  onGroupsChanged: () => void;
}
/** The open backup. */
export function ArchiveBrowserSlot(props: ArchiveBrowserSlotProps) {
  return (
    <ArchiveBrowser
      backupId={props.backupId}
      initialOpening={props.initialOpening}
      onGroupsChanged={props.onGroupsChanged}
    />
  );
}

/** The empty state while a backup runs or an archive is made (backup flow, archive list). */
export function BackingUpStateSlot() {
  return <BackingUpState />;
}

/** After the backing-up state: "Archiving…" while Archive now runs and no backup does. */
export { ArchivingState as ArchivingStateSlot } from '../archives';

export interface PairingPanelSlotProps {
  trustState: string;
}
/** Shown when devices are connected but none trusts the computer. */
export { PairingPanel as PairingPanelSlot } from '../devices';

/** Shown when no device is connected: where to look, usbmuxd and driver hints. */
export { DeviceSearchHintsSlot } from '../devices';

// --- the dialogs, in the order the root mounts them ---

export interface LocationsDialogSlotProps {
  locations: LocationStatus[];
  devices: DeviceTarget[];
  deviceLocations: Record<string, string>;
  onClose: () => void;
}
/** The "Storage locations" dialog, with the storage flows as its handlers. */
export { ConnectedLocationsDialog as LocationsDialogSlot } from '../storage';

export interface AiSummarySettingsDialogSlotProps {
  open: true;
  onClose: () => void;
}
/** "AI Summary" of the Settings menu: what the summaries send where. */
export { AiSummarySettingsDialog as AiSummarySettingsDialogSlot } from '../summaries';

export interface WelcomeDialogSlotProps {
  devices: DeviceInfo[];
  storage: StorageInfo | null;
  backingUp: boolean;
  theme: ThemeMode;
  onSetTheme: (mode: ThemeMode) => void;
  palette: PaletteKey;
  onSetPalette: (key: PaletteKey) => void;
  driverMissing: boolean;
  trustState: string;
  onRefresh: () => void;
  onBackup: (udid: string) => void;
  onCancel: () => void;
}
/** The first-run welcome, with the storage area's folder choice. */
export { ConnectedWelcomeDialog as WelcomeDialogSlot } from '../welcome';

export interface DriverGateSlotProps {
  onDetected: () => void;
  onDismiss: () => void;
}
/** Windows only. */
export { AppleDriverGate as DriverGateSlot } from '../devices';

export interface PreBackupDialogSlotProps {
  udid: string;
  name: string;
  knownEncrypted: boolean | undefined;
  onEncryption: (encrypted: boolean) => void;
  onCancel: () => void;
  onBackup: () => void;
  onEditEncryption: () => void;
}
export { ConnectedPreBackupDialog as PreBackupDialogSlot } from '../backup';

export interface BackupEncryptionDialogSlotProps {
  udid: string;
  name: string;
  onClose: () => void;
  onChanged: (encrypted: boolean) => void;
}
export { BackupEncryptionDialog as BackupEncryptionDialogSlot } from '../backup';

export interface SaveEncryptedArchiveDialogSlotProps {
  udid: string;
  name: string;
  onCancel: () => void;
  onDone: (archiveId: string) => void;
}
/** Opened by the backup flow and by "Archive now" when the back end answers the locked text. */
export { SaveEncryptedArchiveDialog as SaveEncryptedArchiveDialogSlot } from '../backup';

export interface GroupEditorSlotProps {
  group: Group;
  onClose: () => void;
  onSaved: () => void;
}
/** The "Edit group" dialog. */
export { GroupEditor as GroupEditorSlot } from '../groups';

// --- flows the dialogs hand on to ---

/** Picks the storage folder (the footer's "Choose…", the welcome dialog's "Change…"). */
export { chooseStorageFolder } from '../storage';

/** Starts the backup of a device once its pre-backup dialog confirms. */
export { startBackup } from '../backup';
