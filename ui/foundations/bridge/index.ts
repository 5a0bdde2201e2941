// The bridge to the back end: commands by name, events by name. Views import only this file.
export { invokeCommand, BRIDGE_MISSING, BRIDGE_GARBLED } from './invoke';
export { registerCallback } from './callbacks';
export { listenEvent, unlistenEvent } from './events';
export type { VlmEvent, EventHandler, Unsubscribe } from './events';
export { assetUrl } from './assets';
