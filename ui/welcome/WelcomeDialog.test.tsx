import { act } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { FakeHost } from '../foundations/bridge/fakeHost';
import { RootStore } from '../state';
import type { DeviceInfo } from '../records';
import {
  getButton,
  render,
  settle,
  type Rendered,
  deferred,
  device,
  rootHost,
  STORAGE,
} from '../testing';
import { SCANNING_TAIL_MS, WelcomeDialog, type WelcomeDialogProps } from './WelcomeDialog';
import { currentStep, FALLBACK_STEP3_TEXT, selectedDevice, step3Text } from './welcomeModel';

let host: FakeHost;
let view: Rendered | undefined;

beforeEach(() => {
  host = rootHost().on('estimate_backup_space', () => null);
});

afterEach(() => {
  view?.unmount();
  view = undefined;
  host.uninstall();
  vi.useRealTimers();
  localStorage.clear();
});

const USB = device('A', 'Ann');
const WIFI: DeviceInfo = { ...device('B', 'Bob'), connection: 'network' };
const UNPAIRED = device('C', 'Cy', false);

describe('step and selection', () => {
  it.each([
    ['no device', [], null, 1, null],
    ['only unpaired devices', [UNPAIRED], null, 2, null],
    ['a paired device', [UNPAIRED, USB], null, 3, 'A'],
    ['the chosen one of two', [USB, WIFI], 'B', 3, 'B'],
    ['a chosen device no longer paired', [USB, { ...WIFI, paired: false }], 'B', 3, 'A'],
    ['a chosen device gone', [WIFI], 'A', 3, 'B'],
  ])('%s', (_case, devices: DeviceInfo[], chosen, step, selected) => {
    const picked = selectedDevice(devices, chosen);
    expect(picked?.udid ?? null).toBe(selected);
    expect(currentStep(devices, picked)).toBe(step);
  });
});

describe('the step 3 text', () => {
  const first = { first_backup: true, device_used_bytes: 64_000_000_000 };
  it.each([
    ['over USB', first, USB, /holds about 59\.6 GB, so the first backup takes about 55 minutes\./],
    [
      'over Wi-Fi',
      first,
      WIFI,
      /holds about 59\.6 GB, so the first backup takes about 3\.5 hours\./,
    ],
    [
      'a device without a name',
      first,
      device('X', null),
      /^Click Back Up & Archive below\. Your device holds about/,
    ],
  ])('%s', (_case, estimate, dev, text) => {
    expect(step3Text(estimate, dev)).toMatch(text);
  });

  it.each([
    ['no estimate yet', null],
    ['a device with a backup', { first_backup: false, device_used_bytes: 64_000_000_000 }],
    ['nothing used', { first_backup: true, device_used_bytes: 0 }],
  ])('falls back with %s', (_case, estimate) => {
    expect(step3Text(estimate, USB)).toBe(FALLBACK_STEP3_TEXT);
  });
});

function props(patch: Partial<WelcomeDialogProps> = {}): WelcomeDialogProps {
  return {
    devices: [],
    storage: STORAGE,
    backingUp: false,
    theme: 'light',
    onSetTheme: () => undefined,
    palette: 'classic',
    onSetPalette: () => undefined,
    driverMissing: false,
    trustState: 'unknown',
    onRefresh: () => undefined,
    onBackup: () => undefined,
    onCancel: () => undefined,
    onChooseStorage: () => undefined,
    ...patch,
  };
}

const show = (given: WelcomeDialogProps) => {
  view = render(<WelcomeDialog {...given} />);
  return view.container;
};
const shown = (button: HTMLElement) =>
  button.querySelector('span.inline-grid > span:not([aria-hidden])')?.textContent;

describe('WelcomeDialog', () => {
  it('asks the estimate again for a newly chosen device and drops the late answer', async () => {
    const answers = new Map([
      ['A', deferred()],
      ['B', deferred()],
    ]);
    host.on('estimate_backup_space', ({ udid }) => answers.get(String(udid))!.promise);
    const root = show(props({ devices: [USB, WIFI] }));
    const select = root.querySelector<HTMLSelectElement>('#onboard-device')!;
    expect([...select.options].map((option) => option.text)).toEqual(['Ann', 'Bob (Wi-Fi)']);
    await settle(() => {
      select.value = 'B';
      select.dispatchEvent(new Event('change', { bubbles: true }));
    });
    expect(host.callsOf('estimate_backup_space')).toEqual([{ udid: 'A' }, { udid: 'B' }]);
    await settle(() => answers.get('A')!.resolve({ first_backup: true, device_used_bytes: 64e9 }));
    expect(root.textContent).toContain(FALLBACK_STEP3_TEXT);
    await settle(() => answers.get('B')!.resolve({ first_backup: true, device_used_bytes: 64e9 }));
    expect(root.textContent).toContain(
      'Bob holds about 59.6 GB, so the first backup takes about 3.5 hours.',
    );
  });

  it('Back Up & Archive waits for a folder and hands on the selected device', async () => {
    const onBackup = vi.fn();
    const root = show(props({ devices: [USB], storage: null, onBackup }));
    const backUp = getButton(root, 'Back Up & Archive');
    expect([backUp.disabled, backUp.title]).toEqual([
      true,
      'Choose a folder for your archives first',
    ]);
    expect(root.textContent).toContain('choose a folder');
    expect(getButton(root, 'Choose…')).toBeDefined();
    view?.rerender(<WelcomeDialog {...props({ devices: [USB], onBackup })} />);
    expect(backUp.disabled).toBe(false);
    await settle(() => backUp.click());
    expect(onBackup).toHaveBeenCalledWith('A');
  });

  it.each([
    ['no device', { devices: [] }],
    ['a backup running', { devices: [USB], backingUp: true }],
  ])('Back Up & Archive is disabled with %s', (_case, patch: Partial<WelcomeDialogProps>) => {
    const backUp = getButton(show(props(patch)), 'Back Up & Archive');
    expect(backUp.disabled).toBe(true);
  });

  it('Escape closes it for good, like Cancel', async () => {
    const store = new RootStore();
    show(props({ onCancel: store.finishOnboarding }));
    await settle(() =>
      document.activeElement?.dispatchEvent(
        new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }),
      ),
    );
    expect(localStorage.getItem('vlm.onboarded')).toBe('1');
    expect(store.getState().onboarded).toBe(true);
  });

  it('step 2 shows the pairing text of the trust state', () => {
    const root = show(props({ devices: [UNPAIRED], trustState: 'locked' }));
    expect(root.textContent).toContain('Unlock Your Device');
    expect(root.textContent).toContain('This step completes here automatically.');
    expect(root.querySelector('[aria-current="step"]')?.textContent).toContain('Trust');
  });

  it('Refresh keeps "Scanning…" for a moment after the refresh ends', async () => {
    vi.useFakeTimers();
    const refresh = deferred<void>();
    const onRefresh = vi.fn(() => refresh.promise);
    const root = show(props({ onRefresh }));
    const button = root.querySelector<HTMLButtonElement>(
      'button[title="Scan again for connected iOS devices"]',
    )!;
    await settle(() => button.click());
    await settle(() => button.click());
    expect(onRefresh).toHaveBeenCalledTimes(1);
    expect(shown(button)).toBe('Scanning…');
    await settle(() => refresh.resolve());
    act(() => void vi.advanceTimersByTime(SCANNING_TAIL_MS - 50));
    expect(shown(button)).toBe('Scanning…');
    act(() => void vi.advanceTimersByTime(100));
    expect(shown(button)).toBe('Refresh');
  });
});
