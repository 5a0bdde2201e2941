// The welcome dialog as the root mounts it. The folder choice is the storage area's flow; a backup
// waits while an archive is being made; the driver gate, while shown, takes the keyboard.
import { showDriverGate } from '../root/derived';
import { useRootState, useRootStore } from '../root/RootContext';
import type { WelcomeDialogSlotProps } from '../root/slots';
import { chooseStorageFolder } from '../storage/flows';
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
