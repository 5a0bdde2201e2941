// The locations dialog as the root mounts it: the root's lists, and the flows as its handlers.
import { useEffect } from 'react';
import { useRootStore } from '../state';
import type { DeviceTarget, LocationStatus } from '../records';
import { addLocation, forgetLocation, setDefaultLocation, setDeviceLocation } from './flows';
import { LocationsDialog } from './LocationsDialog';

export interface ConnectedLocationsDialogProps {
  locations: LocationStatus[];
  devices: DeviceTarget[];
  deviceLocations: Record<string, string>;
  onClose: () => void;
}

export function ConnectedLocationsDialog(props: ConnectedLocationsDialogProps) {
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
