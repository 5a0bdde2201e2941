import { afterEach, describe, expect, it } from 'vitest';
import { persistedNumber, usePersistedNumber } from './persistedNumber';
import { render, settle } from '../testing';

const KEY = 'vlm.treeWidth';

afterEach(() => localStorage.clear());

describe('persistedNumber start value (default 320, bounds 200..520)', () => {
  it.each([
    // usable stored values, clamped
    ['300', 300],
    ['9999', 520],
    ['150', 200],
    ['250.5', 250.5],
    // anything else gives the default, unclamped
    [null, 320],
    ['', 320],
    ['abc', 320],
    ['-5', 320],
    ['0', 320],
    ['Infinity', 320],
  ])('stored %j -> %d', (stored, expected) => {
    if (stored !== null) localStorage.setItem(KEY, stored);
    expect(persistedNumber(KEY, 320, 200, 520)).toBe(expected);
  });

  it('uses a default outside the bounds as it is', () => {
    expect(persistedNumber(KEY, 900, 200, 520)).toBe(900);
  });
});

describe('usePersistedNumber', () => {
  function Probe({ onReady }: { onReady: (api: [number, (n: number) => void]) => void }) {
    const api = usePersistedNumber(KEY, 320, 200, 520);
    onReady(api);
    return <span>{api[0]}</span>;
  }

  it('writes back the clamped start value and every later value', async () => {
    localStorage.setItem(KEY, '9999');
    let api: [number, (n: number) => void] = [0, () => undefined];
    const view = render(<Probe onReady={(next) => (api = next)} />);
    expect(view.container.textContent).toBe('520');
    expect(localStorage.getItem(KEY)).toBe('520');

    await settle(() => api[1](412));
    expect(view.container.textContent).toBe('412');
    expect(localStorage.getItem(KEY)).toBe('412');
    view.unmount();
  });

  it('writes back the default when nothing usable was stored', () => {
    localStorage.setItem(KEY, 'abc');
    const view = render(<Probe onReady={() => undefined} />);
    expect(localStorage.getItem(KEY)).toBe('320');
    view.unmount();
  });
});
