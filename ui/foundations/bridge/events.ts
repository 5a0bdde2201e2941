import { registerCallback, unregisterCallback } from './callbacks';
import { invokeCommand } from './invoke';

/** One delivered event: its name, the id of the subscription, and its JSON payload. */
export interface VlmEvent<T> {
  event: string;
  id: number;
  payload: T;
}

export type EventHandler<T> = (event: VlmEvent<T>) => void;
export type Unsubscribe = () => Promise<void>;

// Page-side registrations: event name -> subscription id -> callback id.
const subscriptions = new Map<string, Map<number, number>>();

/** Subscribes `handler` to `event`; resolves with the function that ends the subscription. */
export async function listenEvent<T = unknown>(
  event: string,
  handler: EventHandler<T>,
): Promise<Unsubscribe> {
  const callbackId = registerCallback((data) => handler(data as VlmEvent<T>));
  let eventId: number;
  try {
    eventId = await invokeCommand<number>('plugin:event|listen', {
      event,
      target: { kind: 'Any' },
      handler: callbackId,
    });
  } catch (failure) {
    unregisterCallback(callbackId);
    throw failure;
  }
  let byId = subscriptions.get(event);
  if (!byId) {
    byId = new Map();
    subscriptions.set(event, byId);
  }
  byId.set(eventId, callbackId);
  return () => unlistenEvent(event, eventId);
}

/** Forgets the page-side registration at once, then tells the host to stop sending. */
export async function unlistenEvent(event: string, eventId: number): Promise<void> {
  const byId = subscriptions.get(event);
  const callbackId = byId?.get(eventId);
  if (callbackId !== undefined) {
    unregisterCallback(callbackId);
    byId?.delete(eventId);
    if (byId?.size === 0) subscriptions.delete(event);
  }
  await invokeCommand('plugin:event|unlisten', { event, eventId });
}
