// Light or dark mode and the colour palette, applied to the page's root element.
import { useCallback, useEffect, useState } from 'react';
import { invokeCommand, listenEvent } from '../bridge';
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

/** The mode the user picked in the page; null while the page follows the desktop. */
export function storedThemeChoice(): ThemeMode | null {
  const stored = readStored(THEME_KEY);
  return stored === 'dark' || stored === 'light' ? stored : null;
}

export function storedThemeMode(): ThemeMode {
  return storedThemeChoice() ?? 'light';
}

export function storedPaletteKey(): PaletteKey {
  const stored = readStored(PALETTE_KEY);
  return paletteNames.find((palette) => palette.key === stored)?.key ?? 'classic';
}

export function applyThemeMode(mode: ThemeMode): void {
  const root = document.documentElement;
  root.classList.toggle('dark', mode === 'dark');
  root.style.colorScheme = mode;
}

const DARK_QUERY = '(prefers-color-scheme: dark)';

function mediaPrefersDark(): boolean {
  return typeof window.matchMedia === 'function' && window.matchMedia(DARK_QUERY).matches;
}

/**
 * The desktop's dark or light style: what the host reads from the desktop (the theme's dark
 * variant, GTK's preference, the settings portal) and, before its answer, prefers-color-scheme.
 */
export function useDesktopColorScheme(): ThemeMode {
  const [mode, setMode] = useState<ThemeMode>(() => (mediaPrefersDark() ? 'dark' : 'light'));
  useEffect(() => {
    let live = true;
    const take = (value: unknown) => {
      if (live && (value === 'dark' || value === 'light')) setMode(value);
    };
    invokeCommand<unknown>('desktop_color_scheme').then(take, () => undefined);
    const subscription = listenEvent<unknown>('desktop-color-scheme', (event) =>
      take(event.payload),
    );
    subscription.catch(() => undefined);
    const media = typeof window.matchMedia === 'function' ? window.matchMedia(DARK_QUERY) : null;
    const onMedia = (event: MediaQueryListEvent) => take(event.matches ? 'dark' : 'light');
    media?.addEventListener?.('change', onMedia);
    return () => {
      live = false;
      media?.removeEventListener?.('change', onMedia);
      subscription.then((unsubscribe) => unsubscribe()).catch(() => undefined);
    };
  }, []);
  return mode;
}

export function applyPaletteKey(key: PaletteKey): void {
  document.documentElement.setAttribute('data-vlm-theme', key);
  writeStored(PALETTE_KEY, key);
}

/**
 * The root view's `themeMode`: the user's pick, kept in local storage, else the desktop's style,
 * followed as it changes. A pick also sets the native parts (menu bar, dialogs) to that mode.
 */
export function useThemeMode(): [ThemeMode, (mode: ThemeMode) => void] {
  const [choice, setChoice] = useState(storedThemeChoice);
  const desktop = useDesktopColorScheme();
  const mode = choice ?? desktop;
  useEffect(() => applyThemeMode(mode), [mode]);
  useEffect(() => {
    invokeCommand('set_native_color_scheme', { mode: choice }).catch(() => undefined);
  }, [choice]);
  const pick = useCallback((picked: ThemeMode) => {
    writeStored(THEME_KEY, picked);
    setChoice(picked);
  }, []);
  return [mode, pick];
}

/** The root view's `paletteKey`: read once from local storage, applied whenever it changes. */
export function usePaletteKey(): [PaletteKey, (key: PaletteKey) => void] {
  const [key, setKey] = useState(storedPaletteKey);
  useEffect(() => applyPaletteKey(key), [key]);
  return [key, setKey];
}
