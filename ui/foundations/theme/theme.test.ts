import { afterEach, describe, expect, it } from 'vitest';
import { installPointerModeListeners } from './pointerMode';
import { applyPaletteKey, applyThemeMode, storedPaletteKey, storedThemeMode } from './theme';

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
  it('sets the dark class and color-scheme exactly in dark mode, and stores the mode', () => {
    applyThemeMode('dark');
    expect(root.classList.contains('dark')).toBe(true);
    expect(root.style.colorScheme).toBe('dark');
    expect(localStorage.getItem('vlm.theme')).toBe('dark');
    applyThemeMode('light');
    expect(root.classList.contains('dark')).toBe(false);
    expect(root.style.colorScheme).toBe('light');
    expect(localStorage.getItem('vlm.theme')).toBe('light');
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
