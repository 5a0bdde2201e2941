// The locations dialog as the root mounts it: the root's lists, and the flows as its handlers.
import { useEffect } from 'react';
import { useRootStore, type LocationsDialogSlotProps } from '../root';
import { addLocation, forgetLocation, setDefaultLocation, setDeviceLocation } from './flows';
import { LocationsDialog } from './LocationsDialog';

export function ConnectedLocationsDialog(props: LocationsDialogSlotProps) {
  const store = useRootStore();
  // A drive may have been unplugged or plugged back since the list was loaded.
  useEffect(() => void store.loadLocations(), [store]);
  return (
    <LocationsDialog
      {...props}
      onAdd={() => void addLocation(store)}
      onSetDefault={(root) => void setDefaultLocation(store, root)}
      onForget={(root) => void forgetLocation(store, root)}
      onSetDeviceLocation={(udid, root) => void setDeviceLocation(store, udid, root)}
    />
  );
}
