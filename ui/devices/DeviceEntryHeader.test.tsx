import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import type { FakeHost } from '../foundations/bridge/fakeHost';
import { type DeviceEntry, RootContext, type RootState, RootStore } from '../state';
import type { DeviceInfo } from '../records';
import {
  render,
  settle,
  type Rendered,
  archive,
  deferred,
  device,
  rootHost,
  STORAGE,
} from '../testing';
import { DeviceEntryHeader } from './DeviceEntryHeader';

let host: FakeHost;
let store: RootStore;
let view: Rendered | undefined;

beforeEach(() => {
  host = rootHost();
  store = new RootStore();
});

afterEach(() => {
  view?.unmount();
  view = undefined;
  host.uninstall();
});

const USB = device('U1', 'Ann <b>phone</b>');
const NETWORK: DeviceInfo = { ...USB, connection: 'network' };

function entry(dev: DeviceInfo | null, archives = 0): DeviceEntry {
  return {
    udid: 'U1',
    name: dev?.name ?? 'Old phone',
    device: dev,
    known: null,
    olderLive: [],
    archives: Array.from({ length: archives }, (_, i) => ({
      ...archive('U1', i),
      total_bytes: 3 * 1024 * 1024,
    })),
  };
}

function show(shown: DeviceEntry | DeviceEntry[], state: Partial<RootState> = {}): HTMLElement {
  store.update(state);
  const entries = Array.isArray(shown) ? shown : [shown];
  view = render(
    <RootContext.Provider value={store}>
      {entries.map((one, index) => (
        <DeviceEntryHeader key={index} entry={one} />
      ))}
    </RootContext.Provider>,
  );
  return view.container;
}

const byTitle = (root: HTMLElement, start: string) =>
  [...root.querySelectorAll<HTMLElement>('[title]')].find((node) => node.title.startsWith(start));
const padlock = (root: HTMLElement) =>
  root.querySelector('[aria-label="Encrypted"], [aria-label="Not encrypted"]')!.closest('button')!;
const wifiSwitch = (root: HTMLElement) =>
  root.querySelector('[aria-label^="Wi-Fi backups"]')!.closest('button')!;
const backUp = (root: HTMLElement) => byTitle(root, 'Back up ') as HTMLButtonElement;

describe('DeviceEntryHeader', () => {
  it.each([
    {
      encrypted: true,
      running: false,
      name: 'Encrypted',
      title: 'Backups are encrypted. Click to manage',
    },
    {
      encrypted: false,
      running: false,
      name: 'Not encrypted',
      title: 'Backups are not encrypted. Click to turn on',
    },
    {
      encrypted: undefined,
      running: false,
      name: 'Not encrypted',
      title: 'Backup encryption settings',
    },
    {
      encrypted: true,
      running: true,
      name: 'Encrypted',
      title: "Can't change encryption while a backup is running",
    },
  ])('padlock for $encrypted (backup running: $running)', ({ encrypted, running, name, title }) => {
    const root = show(entry(USB), {
      encryptionByDevice: encrypted === undefined ? {} : { U1: encrypted },
      backingUpUdid: running ? 'other' : null,
    });
    const button = padlock(root);
    expect(button.querySelector('[role="img"]')?.getAttribute('aria-label')).toBe(name);
    expect(button.title).toBe(title);
    expect(button.disabled).toBe(running);
  });

  it('opens the encryption dialog from the padlock', () => {
    const root = show(entry(USB), { encryptionByDevice: { U1: false } });
    padlock(root).click();
    expect(store.getState().encryptionDialogTarget).toEqual({ udid: 'U1', name: USB.name });
  });

  it.each([
    {
      dev: USB,
      wifi: true,
      running: true,
      disabled: true,
      title: "Can't change Wi-Fi backups while a backup is running",
    },
    {
      dev: NETWORK,
      wifi: true,
      running: false,
      disabled: true,
      title: 'Connect with a USB cable to change Wi-Fi backups',
    },
    {
      dev: USB,
      wifi: undefined,
      running: false,
      disabled: true,
      title: 'Checking Wi-Fi backup setting…',
    },
    {
      dev: USB,
      wifi: true,
      running: false,
      disabled: false,
      title: 'Wi-Fi backups are allowed. Click to turn off',
    },
    {
      dev: USB,
      wifi: false,
      running: false,
      disabled: false,
      title: 'Wi-Fi backups are off. Click to allow',
    },
  ])('Wi-Fi switch: $title', ({ dev, wifi, running, disabled, title }) => {
    const root = show(entry(dev), {
      wifiByDevice: wifi === undefined ? {} : { U1: wifi },
      backingUpUdid: running ? 'U1' : null,
    });
    expect(wifiSwitch(root).title).toBe(title);
    expect(wifiSwitch(root).disabled).toBe(disabled);
    expect(wifiSwitch(root).querySelector('[role="img"]')?.getAttribute('aria-label')).toBe(
      wifi ? 'Wi-Fi backups allowed' : 'Wi-Fi backups off',
    );
  });

  it.each([
    { state: {}, disabled: false, label: 'Back up' },
    { state: { storageInfo: null }, disabled: false, label: 'Back up' },
    { state: { storageInfo: { ...STORAGE, missing: true } }, disabled: true, label: 'Back up' },
    { state: { archivingUdid: 'other' }, disabled: true, label: 'Back up' },
    { state: { backingUpUdid: 'U1' }, disabled: true, label: 'Backing up…' },
    { state: { backingUpUdid: 'other' }, disabled: true, label: 'Back up' },
  ])('Back up with $state', ({ state, disabled, label }) => {
    const root = show(entry(USB), state);
    const button = backUp(root);
    expect(button.title).toBe(`Back up ${USB.name} and save a new archive`);
    expect(button.disabled).toBe(disabled);
    expect(button.querySelector('span > span:not([aria-hidden])')?.textContent).toBe(label);
  });

  it('opens the pre-backup dialog from Back up', () => {
    backUp(show(entry(USB))).click();
    expect(store.getState().preBackupTarget).toEqual({ udid: 'U1', name: USB.name });
  });

  it.each([
    { archives: 0, title: 'Ann <b>phone</b>' },
    { archives: 1, title: 'Ann <b>phone</b>: 1 archive, 3 MB total' },
    { archives: 2, title: 'Ann <b>phone</b>: 2 archives, 6 MB total' },
  ])('name tooltip with $archives archives, the name as text', ({ archives, title }) => {
    const root = show(entry(USB, archives));
    const name = root.querySelector('h2')!;
    expect(name.title).toBe(title);
    expect(name.textContent).toBe('Ann <b>phone</b>');
    expect(name.querySelector('b')).toBeNull();
  });

  it.each([
    { dev: USB, badge: 'Connected over USB' },
    { dev: NETWORK, badge: 'Connected over Wi-Fi' },
  ])('connection badge $badge', ({ dev, badge }) => {
    const root = show(entry(dev));
    expect(root.querySelector(`[aria-label="${badge}"]`)?.getAttribute('title')).toBe(badge);
  });

  it.each([
    { trust: 'locked', chip: 'Unlock', tip: 'Your device is connected but locked.' },
    { trust: 'denied', chip: 'Replug', tip: 'No problem. Unplug the cable' },
    { trust: 'prompt', chip: 'Tap Trust', tip: 'Look at the device' },
    { trust: 'paired', chip: 'Tap Trust', tip: 'Your iOS device is connected.' },
    { trust: 'unknown', chip: 'Tap Trust', tip: 'Your iOS device is connected.' },
  ])('every untrusted device shows the chip $chip for $trust', ({ trust, chip, tip }) => {
    const second: DeviceEntry = { ...entry(device('U2', 'Bo', false)), udid: 'U2' };
    const root = show([entry(device('U1', 'Ann', false)), second], { trustState: trust });
    const chips = [...root.querySelectorAll('span.uppercase')] as HTMLElement[];
    expect(chips.map((node) => node.textContent)).toEqual([chip, chip]);
    expect(chips[0]!.title.startsWith(tip)).toBe(true);
    expect(root.querySelector('button')).toBeNull();
  });

  it('an entry without a connected device shows nothing on the right', () => {
    const root = show(entry(null, 1));
    expect(root.querySelector('h2')?.textContent).toBe('Old phone');
    expect(root.querySelector('[role="img"], button, span.uppercase')).toBeNull();
  });
});

describe('Wi-Fi switch', () => {
  const dialogs = () => host.callsOf('plugin:dialog|message');

  it.each([
    {
      allowed: true,
      pressed: 'Turn Off',
      title: 'Turn Off Wi-Fi Backups',
      question:
        'Turn off Wi-Fi backups for Ann <b>phone</b>?\n\nIt will only appear here (and in other backup tools) when connected with a cable. This is a setting on the device itself.',
      enable: false,
    },
    {
      allowed: false,
      pressed: 'Allow',
      title: 'Allow Wi-Fi Backups',
      question:
        "Allow Wi-Fi backups for Ann <b>phone</b>?\n\nThe device can then back up whenever it's on the same Wi-Fi network as this computer, no cable needed. Wi-Fi backups are slower than USB. This is a setting on the device itself and also applies to other backup tools.",
      enable: true,
    },
  ])(
    'asks "$title" and switches to $enable',
    async ({ allowed, pressed, title, question, enable }) => {
      host.on('plugin:dialog|message', () => pressed).on('set_wifi_backups', () => null);
      const root = show(entry(USB), { wifiByDevice: { U1: allowed } });
      await settle(() => wifiSwitch(root).click());
      expect(dialogs()).toEqual([
        {
          message: question,
          title,
          kind: undefined,
          buttons: { OkCancelCustom: [pressed, 'Cancel'] },
        },
      ]);
      expect(host.callsOf('set_wifi_backups')).toEqual([{ udid: 'U1', enable }]);
      expect(store.getState().wifiByDevice).toEqual({ U1: enable });
      expect(
        wifiSwitch(root).title.startsWith(
          enable ? 'Wi-Fi backups are allowed' : 'Wi-Fi backups are off',
        ),
      ).toBe(true);
    },
  );

  it('sends nothing when cancelled', async () => {
    host.on('plugin:dialog|message', () => 'Cancel');
    const root = show(entry(USB), { wifiByDevice: { U1: false } });
    await settle(() => wifiSwitch(root).click());
    expect(host.callsOf('set_wifi_backups')).toEqual([]);
    expect(store.getState().wifiByDevice).toEqual({ U1: false });
  });

  it('puts a failure in the error notice and keeps the value', async () => {
    host
      .on('plugin:dialog|message', () => 'Allow')
      .fail('set_wifi_backups', 'ERROR: lockdown refused the change');
    const root = show(entry(USB), { wifiByDevice: { U1: false } });
    await settle(() => wifiSwitch(root).click());
    expect(store.getState().errorText).toBe('ERROR: lockdown refused the change');
    expect(store.getState().wifiByDevice).toEqual({ U1: false });
  });

  it('lets a later settings-loader answer win over the switch', async () => {
    const answer = deferred<null>();
    host.on('plugin:dialog|message', () => 'Allow').on('set_wifi_backups', () => answer.promise);
    const root = show(entry(USB), { wifiByDevice: { U1: false } });
    await settle(() => wifiSwitch(root).click());
    answer.resolve(null);
    await settle();
    expect(store.getState().wifiByDevice).toEqual({ U1: true });
    await settle(() => store.update((s) => ({ wifiByDevice: { ...s.wifiByDevice, U1: false } })));
    expect(wifiSwitch(root).title).toBe('Wi-Fi backups are off. Click to allow');
  });
});
