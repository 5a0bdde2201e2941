// Every piece of state that more than one view reads. Views receive it and change it only through
// the root's operations and the setters of the fields their own area owns.
import { readStored } from '../foundations';
import type {
  ArchiveInfo,
  StrayArchive,
  BackupError,
  BackupHint,
  BackupProgress,
  DeleteProgress,
  DeviceInfo,
  DeviceTarget,
  Group,
  KnownBackup,
  LocationStatus,
  StorageInfo,
  UpdateInfo,
  UpdateProgress,
  VerifyProgress,
} from '../records';

export const ONBOARDED_KEY = 'vlm.onboarded';
export const DRIVER_GATE_KEY = 'vlm.driverGate';

export interface RootState {
  devices: DeviceInfo[];
  scanning: boolean;
  errorText: string | null;
  successText: string | null;
  storageInfo: StorageInfo | null;
  archives: ArchiveInfo[];
  /** Folders beside the archives that name another archive (a copied folder): removable. */
  strayArchives: StrayArchive[];
  knownBackups: KnownBackup[];
  locations: LocationStatus[];
  deviceLocations: Record<string, string>;
  groups: Group[];

  selectedBackupId: string | null;
  selectedGroupId: string | null;
  /**
   * How many times a backup or a group was chosen in the sidebar: choosing the open one again
   * brings it back into view where the window shows one pane at a time.
   */
  selectionCount: number;
  editingGroup: Group | null;

  backingUpUdid: string | null;
  /** Set while `archivingUdids` is not empty (to one of them): "an archive is being made". */
  archivingUdid: string | null;
  /** Every device whose live backup "Archive now" is archiving; several can run at once. */
  archivingUdids: ReadonlySet<string>;
  lastBackupUdid: string | null;
  cancellingBackup: boolean;
  backupProgress: BackupProgress | null;
  backupNote: string | null;
  archivingPhase: boolean;
  backupHint: BackupHint | null;
  backupFailure: BackupError | null;

  deletingArchiveId: string | null;
  exportingArchiveId: string | null;
  verifyingArchiveId: string | null;
  verifyProgress: VerifyProgress | null;
  /** A deleted archive whose files are still being removed, or whose removal stopped. */
  deleteProgress: DeleteProgress | null;
  importingArchive: boolean;
  lastEncryptedArchiveId: string | null;

  preBackupTarget: DeviceTarget | null;
  preBackupDialogKey: number;
  encryptionReturnTarget: DeviceTarget | null;
  encryptionDialogTarget: DeviceTarget | null;
  saveEncryptedTarget: DeviceTarget | null;

  encryptionByDevice: Record<string, boolean>;
  wifiByDevice: Record<string, boolean>;
  trustState: string;

  onboarded: boolean;
  initialLoadDone: boolean;
  welcomeForced: boolean;
  driverMissing: boolean;
  driverGateDismissed: boolean;
  aiSettingsOpen: boolean;
  locationsDialogOpen: boolean;

  availableUpdate: UpdateInfo | null;
  installingUpdate: boolean;
  showUpdateNotes: boolean;
  updateProgress: UpdateProgress | null;
  dismissedReminders: ReadonlySet<string>;
}

/** The state at page load: empty lists, and the few values kept in local storage. */
export function initialRootState(): RootState {
  return {
    devices: [],
    scanning: false,
    errorText: null,
    successText: null,
    storageInfo: null,
    archives: [],
    strayArchives: [],
    knownBackups: [],
    locations: [],
    deviceLocations: {},
    groups: [],
    selectedBackupId: null,
    selectedGroupId: null,
    selectionCount: 0,
    editingGroup: null,
    backingUpUdid: null,
    archivingUdid: null,
    archivingUdids: new Set(),
    lastBackupUdid: null,
    cancellingBackup: false,
    backupProgress: null,
    backupNote: null,
    archivingPhase: false,
    backupHint: null,
    backupFailure: null,
    deletingArchiveId: null,
    exportingArchiveId: null,
    verifyingArchiveId: null,
    verifyProgress: null,
    deleteProgress: null,
    importingArchive: false,
    lastEncryptedArchiveId: null,
    preBackupTarget: null,
    preBackupDialogKey: 0,
    encryptionReturnTarget: null,
    encryptionDialogTarget: null,
    saveEncryptedTarget: null,
    encryptionByDevice: {},
    wifiByDevice: {},
    trustState: 'unknown',
    onboarded: readStored(ONBOARDED_KEY) === '1',
    initialLoadDone: false,
    welcomeForced: false,
    driverMissing: false,
    driverGateDismissed: readStored(DRIVER_GATE_KEY) === 'dismissed',
    aiSettingsOpen: false,
    locationsDialogOpen: false,
    availableUpdate: null,
    installingUpdate: false,
    showUpdateNotes: false,
    updateProgress: null,
    dismissedReminders: new Set(),
  };
}
