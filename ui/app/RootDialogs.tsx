// The application-wide dialogs, mounted in this fixed order so later ones stack above earlier ones.
import { BusyOverlay, type PaletteKey, type ThemeMode } from '../foundations';
import { type DeviceEntry, showDriverGate, showWelcome } from './derived';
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
import { useRootState, useRootStore } from './RootContext';
import {
  AiSummarySettingsDialogSlot,
  BackupEncryptionDialogSlot,
  DriverGateSlot,
  GroupEditorSlot,
  LocationsDialogSlot,
  PreBackupDialogSlot,
  SaveEncryptedArchiveDialogSlot,
  startBackup,
  WelcomeDialogSlot,
  type WelcomeDialogSlotProps,
} from './slots';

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

  const welcome: WelcomeDialogSlotProps = {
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
        <LocationsDialogSlot
          locations={state.locations}
          devices={entries.map((entry) => ({ udid: entry.udid, name: entry.name }))}
          deviceLocations={state.deviceLocations}
          onClose={() => store.update({ locationsDialogOpen: false })}
        />
      )}
      {state.aiSettingsOpen && (
        <AiSummarySettingsDialogSlot open onClose={() => store.update({ aiSettingsOpen: false })} />
      )}
      <BusyOverlay />
      {showWelcome(state) && <WelcomeDialogSlot {...welcome} />}
      {showDriverGate(state) && (
        <DriverGateSlot
          onDetected={() => store.update({ driverMissing: false })}
          onDismiss={() => dismissDriverGate(store)}
        />
      )}
      {preBackupTarget && (
        <PreBackupDialogSlot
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
        <BackupEncryptionDialogSlot
          key={encryptionDialogTarget.udid}
          udid={encryptionDialogTarget.udid}
          name={encryptionDialogTarget.name}
          onClose={() => closeEncryptionDialog(store, encryptionDialogTarget)}
          onChanged={(encrypted) => encryptionChanged(store, encryptionDialogTarget, encrypted)}
        />
      )}
      {saveEncryptedTarget && (
        <SaveEncryptedArchiveDialogSlot
          key={saveEncryptedTarget.udid}
          udid={saveEncryptedTarget.udid}
          name={saveEncryptedTarget.name}
          onCancel={() => store.update({ saveEncryptedTarget: null })}
          onDone={(archiveId) => encryptedArchiveSaved(store, saveEncryptedTarget, archiveId)}
        />
      )}
      {editingGroup && (
        <GroupEditorSlot
          group={editingGroup}
          onClose={() => store.update({ editingGroup: null })}
          onSaved={() => groupSaved(store)}
        />
      )}
    </>
  );
}
