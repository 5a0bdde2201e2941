import { useRootState } from '../root/RootContext';
import { DeviceSearchHints } from './hints';

export function DeviceSearchHintsSlot() {
  const { driverMissing } = useRootState();
  return <DeviceSearchHints driverMissing={driverMissing} />;
}
