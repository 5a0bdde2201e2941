import { afterEach, describe, expect, it } from 'vitest';
import { setPlatformForTests } from '../foundations';
import { render, type Rendered } from '../testing';
import { DeviceSearchHints, PairingPanel } from './hints';

let view: Rendered | undefined;
afterEach(() => {
  view?.unmount();
  view = undefined;
  setPlatformForTests('X11; Linux x86_64');
});

describe('PairingPanel', () => {
  it.each([
    { state: 'locked', title: 'Unlock Your Device' },
    { state: 'prompt', title: 'The Trust Prompt Is on Your Device' },
    { state: 'denied', title: "Don't Trust Was Tapped" },
    { state: 'paired', title: 'Almost There: Tap Trust' },
    { state: 'whatever', title: 'Almost There: Tap Trust' },
  ])('$state reads $title', ({ state, title }) => {
    view = render(<PairingPanel trustState={state} />);
    expect(view.container.querySelector('h3')?.textContent).toBe(title);
    expect(view.container.textContent).toContain('It appears here automatically once trusted.');
  });
});

describe('DeviceSearchHints', () => {
  it.each([
    { agent: 'X11; Linux x86_64', usbmuxd: true },
    { agent: 'Linux; Android 14', usbmuxd: false },
    { agent: 'Windows NT 10.0; Win64', usbmuxd: false },
  ])('usbmuxd paragraph under $agent: $usbmuxd', ({ agent, usbmuxd }) => {
    setPlatformForTests(agent);
    view = render(<DeviceSearchHints driverMissing={false} />);
    const text = view.container.textContent ?? '';
    expect(text).toContain("Don't see your device?");
    expect(
      text.includes(
        'On Linux, Velmarinth needs the usbmuxd service. Install it with sudo apt install usbmuxd (Fedora: dnf, Arch: pacman), then reconnect.',
      ),
    ).toBe(usbmuxd);
  });
});
