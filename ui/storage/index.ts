// The public face of storage/: what other areas of the page may use.
export { ConnectedLocationsDialog } from './LocationsDialogSlot';
export { StorageFooter } from './StorageFooter';
export { chooseStorageFolder } from './flows';
