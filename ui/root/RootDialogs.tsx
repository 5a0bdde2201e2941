// The application-wide dialogs, mounted in this fixed order so later ones stack above earlier ones.
import { BusyOverlay, type PaletteKey, type ThemeMode } from '../foundations';
import { writeStored } from '../foundations/storage';
import { type DeviceEntry, deviceDisplayName, showWelcome } from './derived';
import { platform } from './platform';
import { useRootState, useRootStore } from './RootContext';
import { DRIVER_GATE_KEY } from './rootState';
import type { RootStore } from './rootStore';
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

export const ENCRYPTION_ON_TEXT =
  'Backup encryption turned on. Your next backup will be encrypted and Velmarinth will ask for this password to open it.';
export const ENCRYPTION_OFF_TEXT =
  "Backup encryption turned off. Your next backup won't be encrypted.";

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
    onBackup: (udid) => {
      store.finishOnboarding();
      const device = store.getState().devices.find((candidate) => candidate.udid === udid);
      store.openPreBackup(udid, deviceDisplayName(device));
    },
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
      {platform().isWindows && state.driverMissing && !state.driverGateDismissed && (
        <DriverGateSlot
          onDetected={() => store.update({ driverMissing: false })}
          onDismiss={() => {
            writeStored(DRIVER_GATE_KEY, 'dismissed');
            store.update({ driverGateDismissed: true });
          }}
        />
      )}
      {preBackupTarget && (
        <PreBackupDialogSlot
          key={state.preBackupDialogKey}
          udid={preBackupTarget.udid}
          name={preBackupTarget.name}
          knownEncrypted={state.encryptionByDevice[preBackupTarget.udid]}
          onEncryption={(encrypted) => setEncryption(store, preBackupTarget.udid, encrypted)}
          onCancel={() => store.update({ preBackupTarget: null })}
          onBackup={() => {
            store.update({ preBackupTarget: null });
            startBackup(store, preBackupTarget.udid);
          }}
          onEditEncryption={() =>
            store.update({
              encryptionReturnTarget: preBackupTarget,
              preBackupTarget: null,
              encryptionDialogTarget: preBackupTarget,
            })
          }
        />
      )}
      {encryptionDialogTarget && (
        <BackupEncryptionDialogSlot
          udid={encryptionDialogTarget.udid}
          name={encryptionDialogTarget.name}
          onClose={() => closeEncryptionDialog(store)}
          onChanged={(encrypted) => {
            setEncryption(store, encryptionDialogTarget.udid, encrypted);
            store.update({ successText: encrypted ? ENCRYPTION_ON_TEXT : ENCRYPTION_OFF_TEXT });
            void store.loadKnownBackups();
            closeEncryptionDialog(store);
          }}
        />
      )}
      {saveEncryptedTarget && (
        <SaveEncryptedArchiveDialogSlot
          udid={saveEncryptedTarget.udid}
          name={saveEncryptedTarget.name}
          onCancel={() => store.update({ saveEncryptedTarget: null })}
          onDone={(archiveId) => {
            store.update({
              saveEncryptedTarget: null,
              successText: 'Encrypted archive saved.',
              lastEncryptedArchiveId: archiveId,
              selectedBackupId: archiveId,
            });
            void store.loadArchives();
            void store.loadKnownBackups();
          }}
        />
      )}
      {editingGroup && (
        <GroupEditorSlot
          group={editingGroup}
          onClose={() => store.update({ editingGroup: null })}
          onSaved={() => {
            store.update({ editingGroup: null });
            void store.reloadGroups();
          }}
        />
      )}
    </>
  );
}

function setEncryption(store: RootStore, udid: string, encrypted: boolean): void {
  store.update((state) => ({
    encryptionByDevice: { ...state.encryptionByDevice, [udid]: encrypted },
  }));
}

/** Closes the encryption dialog and reopens the pre-backup dialog it was opened from, if any. */
function closeEncryptionDialog(store: RootStore): void {
  store.update((state) => ({
    encryptionDialogTarget: null,
    ...(state.encryptionReturnTarget && {
      preBackupTarget: state.encryptionReturnTarget,
      preBackupDialogKey: state.preBackupDialogKey + 1,
      encryptionReturnTarget: null,
    }),
  }));
}
