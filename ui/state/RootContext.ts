// How views reach the root: the store through context, the state through a subscription.
import { createContext, useContext, useSyncExternalStore } from 'react';
import type { RootState } from './rootState';
import type { RootStore } from './rootStore';

export const RootContext = createContext<RootStore | null>(null);

export function useRootStore(): RootStore {
  const store = useContext(RootContext);
  if (!store) throw new Error('useRootStore outside RootView');
  return store;
}

/** The root state; the calling view renders again whenever it changes. */
export function useRootState(): RootState {
  const store = useRootStore();
  return useSyncExternalStore(store.subscribe, store.getState);
}
