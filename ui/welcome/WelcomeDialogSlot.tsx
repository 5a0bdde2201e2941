// The welcome dialog as the root mounts it. The folder choice is the storage area's flow; a backup
// waits while an archive is being made; the driver gate, while shown, takes the keyboard.
import { showDriverGate, useRootState, useRootStore } from '../state';
import { chooseStorageFolder } from '../storage';
import { type ConnectedWelcomeDialogProps, WelcomeDialog } from './WelcomeDialog';

export function ConnectedWelcomeDialog(props: ConnectedWelcomeDialogProps) {
  const store = useRootStore();
  const state = useRootState();
  return (
    <WelcomeDialog
      {...props}
      archiving={state.archivingUdid !== null}
      covered={showDriverGate(state)}
      onRefresh={() => store.refresh()}
      onChooseStorage={() => void chooseStorageFolder(store)}
    />
  );
}
