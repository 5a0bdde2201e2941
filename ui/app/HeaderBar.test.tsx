import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import type { FakeHost } from '../foundations/bridge/fakeHost';
import { queryButton, render, settle, type Rendered, deferred, device, rootHost } from '../testing';
import { setPlatformForTests } from '../foundations';
import { RootStore } from '../state';
import { RootView } from './RootView';

let host: FakeHost;
let store: RootStore;
let view: Rendered | undefined;

beforeEach(() => {
  localStorage.clear();
  document.documentElement.className = '';
  setPlatformForTests('X11; Linux x86_64');
  host = rootHost();
  store = new RootStore();
});

afterEach(() => {
  view?.unmount();
  view = undefined;
  host.uninstall();
});

async function show(): Promise<HTMLElement> {
  view = render(<RootView store={store} />);
  await settle();
  return view.container.querySelector<HTMLElement>('header.vlm-navbar')!;
}

const click = (element: Element | null | undefined) =>
  settle(() => element?.dispatchEvent(new MouseEvent('click', { bubbles: true })));

describe('the header bar', () => {
  it('offers the palettes in order under "Theme" and flips light/dark with one button', async () => {
    const header = await show();
    const select = header.querySelector<HTMLSelectElement>('select[aria-label="Theme"]')!;
    expect([...select.options].map((option) => option.textContent)).toEqual([
      'Classic',
      'Harbor',
      'Vault',
      'Ledger',
      'Bubblegum',
    ]);
    await settle(() => {
      select.value = 'vault';
      select.dispatchEvent(new Event('change', { bubbles: true }));
    });
    expect(select.value).toBe('vault');

    const toggle = header.querySelector<HTMLButtonElement>('button[title="Switch to dark mode"]');
    expect(toggle?.querySelector('[data-icon="moon"]')).not.toBeNull();
    await click(toggle);
    expect(document.documentElement.classList.contains('dark')).toBe(true);
    const back = header.querySelector('button[title="Switch to light mode"]');
    expect(back?.querySelector('[data-icon="sun"]')).not.toBeNull();
  });

  it('opens the pre-backup dialog for the first paired device', async () => {
    host.on('list_devices', () => [device('X', 'Xi', false), device('A', null)]);
    const header = await show();
    await click(queryButton(header, 'Back Up & Archive'));
    expect(store.getState().preBackupTarget).toEqual({ udid: 'A', name: 'iOS device' });
  });

  it('shows "Scanning…" and holds Refresh while a refresh runs', async () => {
    const header = await show();
    const listed = deferred<unknown>();
    host.on('list_devices', () => listed.promise);
    await click(queryButton(header, 'Refresh'));
    const refresh = header.querySelector<HTMLButtonElement>(
      'button[title="Rescan connected devices and reload your archives"]',
    );
    expect(refresh?.disabled).toBe(true);
    const shown = () => refresh?.querySelector('span > span:not([aria-hidden])')?.textContent;
    expect(shown()).toBe('Scanning…');
    await settle(() => listed.resolve([]));
    expect(refresh?.disabled).toBe(false);
    expect(shown()).toBe('Refresh');
  });
});
