// The welcome and the driver gate as the root view mounts them, from a first start.
import { act } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { FakeHost } from '../foundations/bridge/fakeHost';
import { DRIVER_NOT_ANSWERING } from '../devices';
import { setPlatformForTests } from '../foundations';
import { RootStore } from '../state';
import { RootView } from '../app';
import { queryButton, render, settle, type Rendered, device, rootHost } from '../testing';

const WINDOWS_AGENT = 'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 Edg/120.0';
const LINUX_AGENT = 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko)';
const WELCOME = '[role="dialog"][aria-label="Welcome to Velmarinth"]';
const GATE = '[role="dialog"][aria-label="Install Apple\'s USB driver"]';
const NOTICE = 'One-time Windows setup:';

let host: FakeHost;
let view: Rendered | undefined;

beforeEach(() => {
  vi.useFakeTimers({
    toFake: ['setTimeout', 'clearTimeout', 'setInterval', 'clearInterval', 'Date'],
  });
  localStorage.clear();
  host = rootHost().on('estimate_backup_space', () => null);
});

afterEach(() => {
  view?.unmount();
  view = undefined;
  host.uninstall();
  vi.useRealTimers();
  setPlatformForTests('X11; Linux x86_64');
});

/** A page load: a fresh store, mounted, with its start-up answered. */
async function start(): Promise<RootStore> {
  view?.unmount();
  const store = new RootStore();
  view = render(<RootView store={store} />);
  await settle();
  await settle();
  return store;
}

const wait = (ms: number) => act(() => vi.advanceTimersByTimeAsync(ms));
const found = (selector: string) => document.querySelector<HTMLElement>(selector);
const buttonIn = (selector: string, label: string) => queryButton(found(selector), label);
const escapeIn = (selector: string) =>
  settle(() => {
    found(selector)?.focus();
    (document.activeElement ?? document.body).dispatchEvent(
      new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }),
    );
  });

describe('on Windows without the driver', () => {
  beforeEach(() => setPlatformForTests(WINDOWS_AGENT));

  it('shows the gate above the welcome, which keeps its notice once the gate is dismissed', async () => {
    host.on('apple_driver_present', () => false);
    await start();
    const welcome = found(WELCOME)!;
    const gate = found(GATE)!;
    expect(welcome.textContent).toContain(NOTICE);
    // Mounted later on the same layer, so it lies above.
    expect(welcome.compareDocumentPosition(gate) & Node.DOCUMENT_POSITION_FOLLOWING).toBeTruthy();
    expect(gate.parentElement?.dataset.layer).toBe('dialogs');
    expect(welcome.parentElement?.dataset.layer).toBe('dialogs');

    await escapeIn(GATE);
    expect(found(GATE)).toBeNull();
    expect(localStorage.getItem('vlm.driverGate')).toBe('dismissed');
    expect(found(WELCOME)?.textContent).toContain(NOTICE);
    // The welcome's own Escape is not spent on the gate.
    expect(localStorage.getItem('vlm.onboarded')).toBeNull();

    // After a reload the gate stays away and no poll runs; the driver is still offered.
    await start();
    expect(found(GATE)).toBeNull();
    expect(found(WELCOME)?.textContent).toContain(NOTICE);
    expect(document.querySelector('main')?.textContent).toContain(
      "On Windows, your iOS device also needs Apple's USB driver.",
    );
    const asked = host.callsOf('apple_driver_present').length;
    await wait(30_000);
    expect(host.callsOf('apple_driver_present')).toHaveLength(asked);
    // Without the gate, Escape is the welcome's again.
    await escapeIn(WELCOME);
    expect(found(WELCOME)).toBeNull();
    expect(localStorage.getItem('vlm.onboarded')).toBe('1');
  });

  it('installing from the gate: not answering yet, then the next poll unlocks it', async () => {
    const present = [false, false];
    host
      .on('apple_driver_present', () => present.shift() ?? true)
      .on('install_apple_driver', () => 'installed');
    await start();
    await settle(() => buttonIn(GATE, 'Install the driver')?.click());
    expect(found(GATE)?.textContent).toContain(DRIVER_NOT_ANSWERING);
    await wait(5_000);
    await settle();
    expect(found(GATE)).toBeNull();
    expect(found(WELCOME)?.textContent).not.toContain(NOTICE);
  });

  it('the welcome notice installs inline and refreshes, and stays until the driver answers', async () => {
    host.on('apple_driver_present', () => false).on('install_apple_driver', () => 'installed');
    localStorage.setItem('vlm.driverGate', 'dismissed');
    await start();
    const listed = host.callsOf('list_devices').length;
    await settle(() => buttonIn(WELCOME, 'Install it for me')?.click());
    expect(found(WELCOME)?.textContent).toContain(
      'Driver installed ✓. Connect your iOS device and Refresh.',
    );
    expect(host.callsOf('list_devices').length).toBeGreaterThan(listed);
    expect(found(WELCOME)?.textContent).toContain(NOTICE);
  });
});

describe('on Linux', () => {
  beforeEach(() => setPlatformForTests(LINUX_AGENT));

  it('never asks for the driver nor shows any of its views', async () => {
    host.on('apple_driver_present', () => false);
    const store = await start();
    expect(found(WELCOME)?.textContent).toContain('sudo apt install usbmuxd');
    await settle(() => buttonIn(WELCOME, 'Refresh')?.click());
    await settle(() => store.refresh());
    await wait(60_000);
    await settle();
    expect(host.callsOf('apple_driver_present')).toEqual([]);
    expect(found(GATE)).toBeNull();
    expect(document.body.textContent?.toLowerCase()).not.toContain('driver');
    expect(host.callsOf('list_devices').length).toBeGreaterThan(2);
  });
});

describe('Back Up & Archive in the root view', () => {
  it('waits while an archive is being made', async () => {
    setPlatformForTests(LINUX_AGENT);
    host.on('list_devices', () => [device('A', 'Ann')]).on('get_backup_encryption', () => false);
    host.on('get_wifi_backups', () => false);
    const store = await start();
    const backUp = () => buttonIn(WELCOME, 'Back Up & Archive')!;
    expect(backUp().disabled).toBe(false);
    await settle(() => store.update({ archivingUdid: 'A', archivingUdids: new Set(['A']) }));
    expect(backUp().disabled).toBe(true);
    await settle(() => store.update({ archivingUdid: null, archivingUdids: new Set() }));
    expect(backUp().disabled).toBe(false);
    await settle(() => backUp().click());
    expect(found(WELCOME)).toBeNull();
    expect(store.getState().preBackupTarget).toEqual({ udid: 'A', name: 'Ann' });
  });
});

describe('dialogs opened over the welcome', () => {
  const PRE_BACKUP = '[role="dialog"][aria-label="Back up Ann"]';
  const LOCATIONS = '[role="dialog"][aria-label="Storage locations"]';
  const escape = () =>
    settle(() =>
      (document.activeElement ?? document.body).dispatchEvent(
        new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }),
      ),
    );

  beforeEach(() => {
    setPlatformForTests(LINUX_AGENT);
    host.on('list_devices', () => [device('A', 'Ann')]).on('get_backup_encryption', () => false);
    host.on('get_wifi_backups', () => false);
  });

  it('lie above it and take the focus and one Escape each', async () => {
    const store = await start();
    expect(found(WELCOME)).not.toBeNull();
    await settle(() => store.openPreBackup('A', 'Ann'));
    const welcome = found(WELCOME)!;
    const preBackup = found(PRE_BACKUP)!;
    // The same layer, mounted later: drawn above.
    expect(preBackup.parentElement?.dataset.layer).toBe('dialogs');
    expect(
      welcome.compareDocumentPosition(preBackup) & Node.DOCUMENT_POSITION_FOLLOWING,
    ).toBeTruthy();
    expect(preBackup.contains(document.activeElement)).toBe(true);

    await escape();
    expect(found(PRE_BACKUP)).toBeNull();
    expect(found(WELCOME)).not.toBeNull();
    expect(localStorage.getItem('vlm.onboarded')).toBeNull();
    expect(welcome.contains(document.activeElement)).toBe(true);
    await escape();
    expect(found(WELCOME)).toBeNull();
    expect(localStorage.getItem('vlm.onboarded')).toBe('1');
  });

  it('the storage locations and a pre-backup dialog over it close one at a time', async () => {
    localStorage.setItem('vlm.onboarded', '1');
    const store = await start();
    await settle(() => store.update({ locationsDialogOpen: true }));
    await settle(() => store.openPreBackup('A', 'Ann'));
    expect(found(PRE_BACKUP)?.contains(document.activeElement)).toBe(true);
    await escape();
    expect(found(PRE_BACKUP)).toBeNull();
    expect(found(LOCATIONS)).not.toBeNull();
    await escape();
    expect(found(LOCATIONS)).toBeNull();
  });
});
