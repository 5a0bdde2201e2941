import { useRootState, useRootStore } from '../state';
import { DeviceSearchHints } from './hints';

export function DeviceSearchHintsSlot() {
  const store = useRootStore();
  const { driverMissing } = useRootState();
  return <DeviceSearchHints driverMissing={driverMissing} onDriverInstalled={store.refresh} />;
}
