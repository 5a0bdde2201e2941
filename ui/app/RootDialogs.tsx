// The application-wide dialogs, mounted in this fixed order so later ones stack above earlier ones.
import { BusyOverlay, type PaletteKey, type ThemeMode } from '../foundations';
import {
  type DeviceEntry,
  showDriverGate,
  showWelcome,
  useRootState,
  useRootStore,
} from '../state';
import {
  backupFromWelcome,
  closeEncryptionDialog,
  dismissDriverGate,
  editEncryptionBeforeBackup,
  encryptedArchiveSaved,
  encryptionChanged,
  groupSaved,
  setDeviceEncryption,
} from './dialogFlows';
import {
  BackupEncryptionDialog,
  ConnectedPreBackupDialog,
  SaveEncryptedArchiveDialog,
  startBackup,
} from '../backup';
import { AppleDriverGate } from '../devices';
import { GroupEditor } from '../groups';
import { ConnectedLocationsDialog } from '../storage';
import { AiSummarySettingsDialog } from '../summaries';
import { ConnectedWelcomeDialog, type ConnectedWelcomeDialogProps } from '../welcome';

interface RootDialogsProps {
  entries: DeviceEntry[];
  theme: ThemeMode;
  onSetTheme: (mode: ThemeMode) => void;
  palette: PaletteKey;
  onSetPalette: (key: PaletteKey) => void;
}

export function RootDialogs({ entries, ...appearance }: RootDialogsProps) {
  const store = useRootStore();
  const state = useRootState();
  const { preBackupTarget, encryptionDialogTarget, saveEncryptedTarget, editingGroup } = state;

  const welcome: ConnectedWelcomeDialogProps = {
    devices: state.devices,
    storage: state.storageInfo,
    backingUp: state.backingUpUdid !== null,
    ...appearance,
    driverMissing: state.driverMissing,
    trustState: state.trustState,
    onRefresh: () => void store.refresh(),
    onBackup: (udid) => backupFromWelcome(store, udid),
    onCancel: store.finishOnboarding,
  };

  return (
    <>
      {state.locationsDialogOpen && (
        <ConnectedLocationsDialog
          locations={state.locations}
          devices={entries.map((entry) => ({ udid: entry.udid, name: entry.name }))}
          deviceLocations={state.deviceLocations}
          onClose={() => store.update({ locationsDialogOpen: false })}
        />
      )}
      {state.aiSettingsOpen && (
        <AiSummarySettingsDialog open onClose={() => store.update({ aiSettingsOpen: false })} />
      )}
      <BusyOverlay />
      {showWelcome(state) && <ConnectedWelcomeDialog {...welcome} />}
      {showDriverGate(state) && (
        <AppleDriverGate
          onDetected={() => store.update({ driverMissing: false })}
          onDismiss={() => dismissDriverGate(store)}
        />
      )}
      {preBackupTarget && (
        <ConnectedPreBackupDialog
          key={state.preBackupDialogKey}
          udid={preBackupTarget.udid}
          name={preBackupTarget.name}
          knownEncrypted={state.encryptionByDevice[preBackupTarget.udid]}
          onEncryption={(encrypted) => setDeviceEncryption(store, preBackupTarget.udid, encrypted)}
          onCancel={() => store.update({ preBackupTarget: null })}
          onBackup={() => {
            store.update({ preBackupTarget: null });
            void startBackup(store, preBackupTarget.udid);
          }}
          onEditEncryption={() => editEncryptionBeforeBackup(store)}
        />
      )}
      {encryptionDialogTarget && (
        <BackupEncryptionDialog
          key={encryptionDialogTarget.udid}
          udid={encryptionDialogTarget.udid}
          name={encryptionDialogTarget.name}
          onClose={() => closeEncryptionDialog(store, encryptionDialogTarget)}
          onChanged={(encrypted) => encryptionChanged(store, encryptionDialogTarget, encrypted)}
        />
      )}
      {saveEncryptedTarget && (
        <SaveEncryptedArchiveDialog
          key={saveEncryptedTarget.udid}
          udid={saveEncryptedTarget.udid}
          name={saveEncryptedTarget.name}
          onCancel={() => store.update({ saveEncryptedTarget: null })}
          onDone={(archiveId) => encryptedArchiveSaved(store, saveEncryptedTarget, archiveId)}
        />
      )}
      {editingGroup && (
        <GroupEditor
          group={editingGroup}
          onClose={() => store.update({ editingGroup: null })}
          onSaved={() => groupSaved(store)}
        />
      )}
    </>
  );
}
