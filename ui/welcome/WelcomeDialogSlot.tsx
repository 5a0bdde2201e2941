// The welcome dialog as the root mounts it. The folder choice is the storage area's flow; a backup
// waits while an archive is being made; the driver gate, while shown, takes the keyboard.
import { showDriverGate, useRootState, useRootStore, type WelcomeDialogSlotProps } from '../root';
import { chooseStorageFolder } from '../storage';
import { WelcomeDialog } from './WelcomeDialog';

export function ConnectedWelcomeDialog(props: WelcomeDialogSlotProps) {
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
