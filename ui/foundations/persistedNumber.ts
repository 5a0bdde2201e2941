import { useCallback, useEffect, useState } from 'react';
import { readStored, writeStored } from './storage';

/**
 * The start value of a number kept in local storage: the stored value when it is a finite number
 * above 0, clamped to [min, max]; otherwise the default, unclamped.
 */
export function persistedNumber(key: string, fallback: number, min: number, max: number): number {
  const value = Number(readStored(key) ?? NaN);
  if (!Number.isFinite(value) || value <= 0) return fallback;
  return Math.min(max, Math.max(min, value));
}

/** Page state holding a number that is written back under `key` whenever it changes. */
export function usePersistedNumber(
  key: string,
  fallback: number,
  min: number,
  max: number,
): [number, (next: number) => void] {
  const [value, setValue] = useState(() => persistedNumber(key, fallback, min, max));
  useEffect(() => {
    writeStored(key, String(value));
  }, [key, value]);
  const update = useCallback((next: number) => setValue(next), []);
  return [value, update];
}
