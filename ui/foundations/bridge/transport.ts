// The one module that touches what the host injects into the page before any script runs.

/** What the host puts at `window.__VLM_HOST__`. */
export interface VlmHost {
  /** Sends `body` to the script message handler `name`; resolves with the handler's reply. */
  postMessage(name: string, body: string): Promise<unknown>;
  /** Loopback base URL under which the host serves files of the asset scope. */
  readonly assetBase: string;
}

/** The page function the host calls to deliver a callback: `__VLM_EVENT__(callbackId, data)`. */
export type CallbackEntry = (callbackId: number, data: unknown) => void;

declare global {
  interface Window {
    __VLM_HOST__?: VlmHost;
    __VLM_EVENT__?: CallbackEntry;
  }
}

/** The script message handler that carries every command. */
export const BRIDGE_HANDLER = 'vlm';

export function currentHost(): VlmHost | undefined {
  return window.__VLM_HOST__;
}

export function installCallbackEntry(entry: CallbackEntry): void {
  window.__VLM_EVENT__ = entry;
}
