import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { CommandFailure, FakeHost } from '../foundations/bridge/fakeHost';
import { setPlatformForTests } from '../foundations';
import { queryButton, render, settle, type Rendered, deferred } from '../testing';
import { AppleDriverGate } from './AppleDriverGate';
import { appleDevicesStorePage, DRIVER_NOT_ANSWERING } from './appleDriver';
import { DriverInstallLink } from './DriverInstallLink';
import { DeviceSearchHints } from './hints';

const CANCELED = 'Installation was canceled at the Windows permission prompt.';
const OFFLINE = "Couldn't reach Apple's download server. Check your internet connection.";

let host: FakeHost;
let view: Rendered | undefined;

beforeEach(() => {
  setPlatformForTests('Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36');
  host = new FakeHost().on('plugin:opener|open_url', () => null).install();
});

afterEach(() => {
  view?.unmount();
  view = undefined;
  host.uninstall();
  setPlatformForTests('X11; Linux x86_64');
});

const show = (node: React.ReactNode) => {
  view = render(node);
  return view.container;
};
const escape = () =>
  settle(() =>
    document.activeElement?.dispatchEvent(
      new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }),
    ),
  );
const answer = (value: unknown) => () => value;
const failWith = (text: string) => () => {
  throw new CommandFailure(text);
};

describe('AppleDriverGate', () => {
  it.each([
    ['the driver then answers', answer('installed'), answer(true), true, null],
    ['the driver was already there', answer('already'), answer(true), true, null],
    [
      'the driver does not answer yet',
      answer('installed'),
      answer(false),
      false,
      DRIVER_NOT_ANSWERING,
    ],
    ['the installation fails', failWith(CANCELED), answer(true), false, CANCELED],
    ['the check after it fails', answer('installed'), failWith(OFFLINE), false, OFFLINE],
  ])('when %s', async (_case, install, present, detected, error) => {
    host.on('install_apple_driver', install).on('apple_driver_present', present);
    const onDetected = vi.fn();
    const root = show(<AppleDriverGate onDetected={onDetected} onDismiss={() => undefined} />);
    await settle(() => queryButton(root, 'Install the driver')?.click());
    expect(onDetected).toHaveBeenCalledTimes(detected ? 1 : 0);
    const errorLine = root.querySelector('p.text-red-700');
    expect(errorLine?.textContent ?? null).toBe(error);
    // The user may try again.
    expect(queryButton(root, 'Install the driver')?.disabled).toBe(false);
  });

  it('ignores Escape and its buttons while installing, and dismisses on Escape after', async () => {
    const install = deferred<string>();
    host
      .on('install_apple_driver', () => install.promise)
      .on('apple_driver_present', answer(false));
    const onDismiss = vi.fn();
    const root = show(<AppleDriverGate onDetected={() => undefined} onDismiss={onDismiss} />);
    const dialog = root.querySelector('[role="dialog"]')!;
    expect(dialog.getAttribute('aria-label')).toBe("Install Apple's USB driver");
    const hint = [...root.querySelectorAll('p')].find((p) =>
      p.textContent?.startsWith('Usually well under a minute.'),
    )!;
    expect(hint.getAttribute('aria-hidden')).toBe('true');

    await settle(() => queryButton(root, 'Install the driver')?.click());
    expect(queryButton(root, 'Installing…')?.disabled).toBe(true);
    expect(hint.getAttribute('aria-hidden')).toBe('false');
    expect(queryButton(root, 'Apple Devices app')?.disabled).toBe(true);
    expect(queryButton(root, 'Not now')?.disabled).toBe(true);
    await escape();
    expect(onDismiss).not.toHaveBeenCalled();
    expect(host.callsOf('install_apple_driver')).toHaveLength(1);

    await settle(() => install.resolve('installed'));
    expect(root.textContent).toContain(DRIVER_NOT_ANSWERING);
    await escape();
    expect(onDismiss).toHaveBeenCalledTimes(1);
  });

  it('offers the Apple Devices app, and a failure to open it shows nothing', async () => {
    host.fail('plugin:opener|open_url', 'refused');
    const onDismiss = vi.fn();
    const root = show(<AppleDriverGate onDetected={() => undefined} onDismiss={onDismiss} />);
    await settle(() => queryButton(root, 'Apple Devices app')?.click());
    expect(host.callsOf('plugin:opener|open_url')).toEqual([
      expect.objectContaining({ url: appleDevicesStorePage }),
    ]);
    expect(root.querySelector('p.text-red-700')).toBeNull();
    await settle(() => queryButton(root, 'Not now, just work with existing archives')?.click());
    expect(onDismiss).toHaveBeenCalledTimes(1);
  });
});

describe('DriverInstallLink', () => {
  it.each([
    ['already', 'The driver is already installed. Connect your iOS device and Refresh.'],
    ['installed', 'Driver installed ✓. Connect your iOS device and Refresh.'],
  ])('"%s" shows its text in place of the link and runs the refresh', async (given, text) => {
    const install = deferred<string>();
    host.on('install_apple_driver', () => install.promise);
    const onInstalled = vi.fn(() => Promise.resolve());
    const root = show(<DriverInstallLink onInstalled={onInstalled} />);
    await settle(() => queryButton(root, 'Install it for me')?.click());
    const busy = root.querySelector('button')!;
    expect([busy.disabled, busy.textContent]).toEqual([
      true,
      'Installing… this can take a few minutes (approve the Windows prompt if one appears)',
    ]);
    await settle(() => install.resolve(given));
    expect(root.textContent).toBe(text);
    expect(root.querySelector('button')).toBeNull();
    expect(onInstalled).toHaveBeenCalledTimes(1);
    // The link leaves the driver check to the root.
    expect(host.callsOf('apple_driver_present')).toEqual([]);
  });

  it('returns to the link with the failure text, and can be used again', async () => {
    host.fail('install_apple_driver', OFFLINE);
    const onInstalled = vi.fn();
    const root = show(<DriverInstallLink onInstalled={onInstalled} />);
    await settle(() => queryButton(root, 'Install it for me')?.click());
    expect(root.textContent).toBe(`Install it for me${OFFLINE}`);
    expect(onInstalled).not.toHaveBeenCalled();
    host.on('install_apple_driver', answer('installed'));
    await settle(() => queryButton(root, 'Install it for me')?.click());
    expect(root.textContent).toBe('Driver installed ✓. Connect your iOS device and Refresh.');
  });
});

describe('the Windows paragraph of the search hints', () => {
  const PARAGRAPH = "On Windows, your iOS device also needs Apple's USB driver.";

  it.each([
    ['Windows, driver missing', 'Windows NT 10.0; Win64', true, true],
    ['Windows, driver present', 'Windows NT 10.0; Win64', false, false],
    ['Linux', 'X11; Linux x86_64', true, false],
  ])('%s', (_case, agent, driverMissing, shown) => {
    setPlatformForTests(agent);
    const root = show(<DeviceSearchHints driverMissing={driverMissing} />);
    expect(root.textContent?.includes(PARAGRAPH)).toBe(shown);
    expect(queryButton(root, 'Install it for me') !== undefined).toBe(shown);
  });

  it('installs through its link, refreshes, and opens the store page', async () => {
    host.on('install_apple_driver', answer('installed'));
    const onDriverInstalled = vi.fn();
    const root = show(<DeviceSearchHints driverMissing onDriverInstalled={onDriverInstalled} />);
    await settle(() => queryButton(root, 'Install it for me')?.click());
    expect(onDriverInstalled).toHaveBeenCalledTimes(1);
    expect(root.textContent).toContain(
      "Apple's USB driver. Driver installed ✓. Connect your iOS device and Refresh., or install the Apple Devices app from the Microsoft Store, then reconnect.",
    );
    await settle(() => queryButton(root, 'Apple Devices app')?.click());
    expect(host.callsOf('plugin:opener|open_url')).toEqual([
      expect.objectContaining({ url: appleDevicesStorePage }),
    ]);
  });
});
