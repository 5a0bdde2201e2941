import { act, createElement } from 'react';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { render, settle, type Rendered } from '../../testing';
import { FakeHost } from '../bridge/fakeHost';
import { installPointerModeListeners } from './pointerMode';
import {
  applyPaletteKey,
  applyThemeMode,
  storedPaletteKey,
  storedThemeMode,
  useThemeMode,
} from './theme';

const root = document.documentElement;

afterEach(() => {
  localStorage.clear();
  root.className = '';
  root.removeAttribute('style');
  root.removeAttribute('data-vlm-theme');
});

describe('stored mode and palette', () => {
  it.each([
    ['dark', 'dark'],
    ['light', 'light'],
    ['Dark', 'light'],
    [' dark', 'light'],
    [null, 'light'],
  ])('vlm.theme %j -> %s', (stored, mode) => {
    if (stored !== null) localStorage.setItem('vlm.theme', stored);
    expect(storedThemeMode()).toBe(mode);
  });

  it.each([
    ['harbor', 'harbor'],
    ['vault', 'vault'],
    ['ledger', 'ledger'],
    ['bubblegum', 'bubblegum'],
    ['classic', 'classic'],
    ['neon', 'classic'],
    [null, 'classic'],
  ])('vlm.palette %j -> %s', (stored, key) => {
    if (stored !== null) localStorage.setItem('vlm.palette', stored);
    expect(storedPaletteKey()).toBe(key);
  });
});

describe('applying mode and palette to the root element', () => {
  it('sets the dark class and color-scheme exactly in dark mode, and stores nothing', () => {
    // Only the user's pick is stored: an applied desktop style must not become a choice.
    applyThemeMode('dark');
    expect(root.classList.contains('dark')).toBe(true);
    expect(root.style.colorScheme).toBe('dark');
    applyThemeMode('light');
    expect(root.classList.contains('dark')).toBe(false);
    expect(root.style.colorScheme).toBe('light');
    expect(localStorage.getItem('vlm.theme')).toBeNull();
  });

  it('names the palette in data-vlm-theme and stores it', () => {
    applyPaletteKey('ledger');
    expect(root.getAttribute('data-vlm-theme')).toBe('ledger');
    expect(localStorage.getItem('vlm.palette')).toBe('ledger');
  });
});

describe('pointer or keyboard', () => {
  it('a pointer press hides focus rings and Tab shows them again', () => {
    installPointerModeListeners();
    document.body.dispatchEvent(new Event('pointerdown', { bubbles: true }));
    expect(root.classList.contains('vlm-mouse')).toBe(true);
    document.body.dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true }));
    expect(root.classList.contains('vlm-mouse')).toBe(true);
    document.body.dispatchEvent(new KeyboardEvent('keydown', { key: 'Tab', bubbles: true }));
    expect(root.classList.contains('vlm-mouse')).toBe(false);
    // Shift+Tab as WebKitGTK reports it.
    document.body.dispatchEvent(new Event('pointerdown', { bubbles: true }));
    const shiftTab = { key: 'Unidentified', code: 'Tab', shiftKey: true, bubbles: true };
    document.body.dispatchEvent(new KeyboardEvent('keydown', shiftTab));
    expect(root.classList.contains('vlm-mouse')).toBe(false);
  });
});

describe('the desktop style until the user picks a mode', () => {
  let host: FakeHost;
  let current: ReturnType<typeof useThemeMode>;
  let view: Rendered;

  function Probe() {
    current = useThemeMode();
    return null;
  }

  beforeEach(() => {
    host = new FakeHost().install();
    host.on('desktop_color_scheme', () => 'dark');
    host.on('set_native_color_scheme', () => null);
  });
  afterEach(() => {
    view.unmount();
    host.uninstall();
  });

  const mount = async () => {
    view = render(createElement(Probe));
    await settle();
  };
  const lastNative = () => host.callsOf('set_native_color_scheme').at(-1);

  it('follows a dark desktop and its change; a pick wins and reaches the native parts', async () => {
    await mount();
    expect(current[0]).toBe('dark');
    expect(root.classList.contains('dark')).toBe(true);
    // Following the desktop: the native parts follow it too.
    expect(lastNative()).toEqual({ mode: null });
    await settle(() => host.emit('desktop-color-scheme', 'light'));
    expect(current[0]).toBe('light');
    expect(root.classList.contains('dark')).toBe(false);
    expect(localStorage.getItem('vlm.theme')).toBeNull();

    await settle(() => act(() => current[1]('dark')));
    expect(current[0]).toBe('dark');
    expect(localStorage.getItem('vlm.theme')).toBe('dark');
    expect(lastNative()).toEqual({ mode: 'dark' });
    // The desktop changing now leaves the pick alone.
    await settle(() => host.emit('desktop-color-scheme', 'light'));
    expect(current[0]).toBe('dark');
  });

  it('a stored pick is used at once, whatever the desktop says', async () => {
    localStorage.setItem('vlm.theme', 'light');
    await mount();
    expect(current[0]).toBe('light');
    expect(lastNative()).toEqual({ mode: 'light' });
  });
});
