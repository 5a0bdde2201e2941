// The public face of app/: the composed page, for main.tsx and the suites that render it whole.
// No module of the page imports it.
export { DeviceBlock } from './DeviceBlock';
export { ENCRYPTED_ARCHIVE_SAVED, ENCRYPTION_ON_TEXT } from './dialogFlows';
export { EmptyState } from './EmptyState';
export { RootDialogs } from './RootDialogs';
export { RootView } from './RootView';
