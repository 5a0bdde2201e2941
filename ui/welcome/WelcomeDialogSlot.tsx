// The welcome dialog as the root mounts it: the folder choice is the storage area's flow.
import { useRootStore } from '../root/RootContext';
import type { WelcomeDialogSlotProps } from '../root/slots';
import { chooseStorageFolder } from '../storage/flows';
import { WelcomeDialog } from './WelcomeDialog';

export function ConnectedWelcomeDialog(props: WelcomeDialogSlotProps) {
  const store = useRootStore();
  return (
    <WelcomeDialog
      {...props}
      onRefresh={() => store.refresh()}
      onChooseStorage={() => void chooseStorageFolder(store)}
    />
  );
}
