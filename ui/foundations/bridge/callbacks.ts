// Page functions the host may call back by number (event handlers, for now).
import { installCallbackEntry } from './transport';

type Callback = (data: unknown) => void;

const callbacks = new Map<number, { callback: Callback; once: boolean }>();
let lastId = 0;

/** Registers `callback` and returns the id under which the host calls it. */
export function registerCallback(callback: Callback, once = false): number {
  lastId += 1;
  callbacks.set(lastId, { callback, once });
  return lastId;
}

export function unregisterCallback(id: number): void {
  callbacks.delete(id);
}

function runCallback(id: number, data: unknown): void {
  const entry = callbacks.get(id);
  // A late delivery to a listener that was just removed is dropped.
  if (!entry) return;
  if (entry.once) callbacks.delete(id);
  entry.callback(data);
}

installCallbackEntry(runCallback);
