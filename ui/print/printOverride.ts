// Every print layout in the page prints, so while an export of every conversation lays out its
// own, the open conversation's layout (left in place after a print) steps aside.
import { useSyncExternalStore } from 'react';

let overridden = false;
const listeners = new Set<() => void>();

export function setPrintOverride(on: boolean): void {
  if (overridden === on) return;
  overridden = on;
  for (const listener of listeners) listener();
}

function subscribe(listener: () => void): () => void {
  listeners.add(listener);
  return () => listeners.delete(listener);
}

export function usePrintOverride(): boolean {
  return useSyncExternalStore(subscribe, () => overridden);
}
