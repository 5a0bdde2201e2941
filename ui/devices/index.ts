// The public face of devices/: what other areas of the page may use.
export { AppleDriverGate } from './AppleDriverGate';
export { DeviceEntryHeader } from './DeviceEntryHeader';
export { DeviceSearchHintsSlot } from './DeviceSearchHintsSlot';
export { AppleDevicesAppLink, DriverInstallLink } from './DriverInstallLink';
export { DRIVER_NOT_ANSWERING } from './appleDriver';
export { InlineCode, PairingPanel, SetupTips } from './hints';
export { TrustIllustration } from './icons';
export { pairingText } from './pairingText';
export { startDevicePolls } from './polls';
