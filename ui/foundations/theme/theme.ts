// Light or dark mode and the colour palette, applied to the page's root element.
import { useEffect, useState } from 'react';
import { readStored, writeStored } from '../storage';

export type ThemeMode = 'light' | 'dark';
export type PaletteKey = 'classic' | 'harbor' | 'vault' | 'ledger' | 'bubblegum';

export const THEME_KEY = 'vlm.theme';
export const PALETTE_KEY = 'vlm.palette';

export const paletteNames: readonly { key: PaletteKey; name: string }[] = [
  { key: 'classic', name: 'Classic' },
  { key: 'harbor', name: 'Harbor' },
  { key: 'vault', name: 'Vault' },
  { key: 'ledger', name: 'Ledger' },
  { key: 'bubblegum', name: 'Bubblegum' },
];

export function storedThemeMode(): ThemeMode {
  return readStored(THEME_KEY) === 'dark' ? 'dark' : 'light';
}

export function storedPaletteKey(): PaletteKey {
  const stored = readStored(PALETTE_KEY);
  return paletteNames.find((palette) => palette.key === stored)?.key ?? 'classic';
}

export function applyThemeMode(mode: ThemeMode): void {
  const root = document.documentElement;
  root.classList.toggle('dark', mode === 'dark');
  root.style.colorScheme = mode;
  writeStored(THEME_KEY, mode);
}

export function applyPaletteKey(key: PaletteKey): void {
  document.documentElement.setAttribute('data-vlm-theme', key);
  writeStored(PALETTE_KEY, key);
}

/** The root view's `themeMode`: read once from local storage, applied whenever it changes. */
export function useThemeMode(): [ThemeMode, (mode: ThemeMode) => void] {
  const [mode, setMode] = useState(storedThemeMode);
  useEffect(() => applyThemeMode(mode), [mode]);
  return [mode, setMode];
}

/** The root view's `paletteKey`: read once from local storage, applied whenever it changes. */
export function usePaletteKey(): [PaletteKey, (key: PaletteKey) => void] {
  const [key, setKey] = useState(storedPaletteKey);
  useEffect(() => applyPaletteKey(key), [key]);
  return [key, setKey];
}
