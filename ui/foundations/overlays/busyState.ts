// The state of the page-wide busy overlay: one per page, shared by every view that drives it.
import { useSyncExternalStore } from 'react';

export interface BusyState {
  label: string;
  /** Set once the work has finished; the overlay then shows it with an OK button. */
  doneText: string | null;
}

let current: BusyState | null = null;
const subscribers = new Set<() => void>();

function change(next: BusyState | null): void {
  current = next;
  for (const notify of subscribers) notify();
}

export function showBusy(label: string): void {
  change({ label, doneText: null });
}

export function showBusyDone(doneText: string): void {
  change({ label: current?.label ?? '', doneText });
}

export function closeBusy(): void {
  change(null);
}

export function busyState(): BusyState | null {
  return current;
}

export function subscribeBusy(notify: () => void): () => void {
  subscribers.add(notify);
  return () => {
    subscribers.delete(notify);
  };
}

export function useBusyState(): BusyState | null {
  return useSyncExternalStore(subscribeBusy, busyState);
}
