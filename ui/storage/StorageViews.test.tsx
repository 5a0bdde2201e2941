import { afterEach, describe, expect, it, vi } from 'vitest';
import type { FakeHost } from '../foundations/bridge/fakeHost';
import { RootContext, RootStore } from '../state';
import type { LocationStatus, StorageInfo } from '../records';
import { queryButton, render, settle, type Rendered, archive, rootHost, STORAGE } from '../testing';
import { LocationsDialog, type LocationsDialogProps } from './LocationsDialog';
import { ConnectedLocationsDialog } from './LocationsDialogSlot';
import { StorageFooter } from './StorageFooter';

let view: Rendered | undefined;
let host: FakeHost | undefined;
afterEach(() => {
  view?.unmount();
  view = undefined;
  host?.uninstall();
  host = undefined;
});

const GB = 1024 ** 3;
const sized = (bytes: number) => ({ ...archive('u1', bytes), total_bytes: bytes });

function footer(store: RootStore): HTMLElement {
  view = render(
    <RootContext.Provider value={store}>
      <StorageFooter />
    </RootContext.Provider>,
  );
  return view.container;
}

describe('StorageFooter', () => {
  it.each([
    ['nothing listed, free space known', [], STORAGE, null],
    [
      'one archive',
      [sized(GB)],
      { ...STORAGE, free_bytes: 2 * GB },
      '1 archive · 1.0 GB · 2.0 GB free',
    ],
    [
      'two archives, one on an unplugged drive, free space unknown',
      [sized(GB), { ...sized(GB / 2), connected: false, location: '/media/ann/Old' }],
      { ...STORAGE, free_bytes: null },
      '2 archives · 1.5 GB',
    ],
    [
      '1234 archives, counted without grouping',
      Array(1234).fill(sized(1024)),
      null,
      '1234 archives · 1 MB',
    ],
  ])('%s', (_case, archives, storageInfo: StorageInfo | null, summary) => {
    const store = new RootStore();
    store.update({ archives, storageInfo });
    const root = footer(store);
    expect(root.querySelector('[data-testid="storage-summary"]')?.textContent ?? null).toBe(
      summary,
    );
  });

  it('shows the shortened path with the full one as tooltip, and the badge when unplugged', () => {
    const store = new RootStore();
    store.update({ storageInfo: { ...STORAGE, missing: true } });
    const root = footer(store);
    const path = root.querySelector('[data-testid="storage-path"]');
    expect(path?.textContent).toBe('~/Documents/Velmarinth Backups');
    expect(path?.getAttribute('title')).toBe(STORAGE.path);
    expect(root.textContent).toContain('Not connected');
  });

  it.each([
    ['nothing being removed', null, null],
    [
      'a removal under way',
      { id: 'u@t', removed_files: 12345, done: false, error: null },
      'Removing a deleted archive… 12,345 files so far',
    ],
    [
      'a removal that stopped',
      { id: 'u@t', removed_files: 3, done: true, error: "Couldn't delete the archive: denied" },
      "Couldn't delete the archive: denied. The rest is removed at the next start.",
    ],
  ])('deletion line: %s', (_case, deleteProgress, line) => {
    const store = new RootStore();
    store.update({ storageInfo: STORAGE, deleteProgress });
    const root = footer(store);
    expect(root.querySelector('[data-testid="deletion-progress"]')?.textContent ?? null).toBe(line);
  });

  it('opens the locations dialog from "Locations…"', async () => {
    const store = new RootStore();
    store.update({ storageInfo: STORAGE });
    const root = footer(store);
    const button = root.querySelector('button');
    expect(button?.title).toBe('Manage where your archives are stored');
    await settle(() => button?.click());
    expect(store.getState().locationsDialogOpen).toBe(true);
  });

  it('without a folder reads "No folder chosen yet" and "Choose…" starts the folder choice', async () => {
    const fake = rootHost().on('plugin:dialog|open', () => null);
    host = fake;
    const store = new RootStore();
    const root = footer(store);
    expect(root.textContent).toContain('No folder chosen yet');
    const button = root.querySelector('button');
    // The reserved-width label holds both texts; the visible one is the last.
    expect(button?.lastElementChild?.lastElementChild?.textContent).toBe('Choose…');
    await settle(() => button?.click());
    expect(fake.callsOf('plugin:dialog|open')).toEqual([
      { options: { directory: true, multiple: false, title: 'Choose a Folder for Archives' } },
    ]);
    expect(store.getState().locationsDialogOpen).toBe(false);
  });
});

const loc = (
  root: string,
  connected: boolean,
  isDefault: boolean,
  free: number | null,
): LocationStatus => ({ root, connected, is_default: isDefault, free_bytes: free });

function dialog(overrides: Partial<LocationsDialogProps> = {}) {
  const props: LocationsDialogProps = {
    locations: [],
    devices: [],
    deviceLocations: {},
    onClose: vi.fn(),
    onAdd: vi.fn(),
    onSetDefault: vi.fn(),
    onForget: vi.fn(),
    onSetDeviceLocation: vi.fn(),
    ...overrides,
  };
  view = render(<LocationsDialog {...props} />);
  return { root: view.container, props };
}

const rowOf = (root: HTMLElement, path: string) =>
  root.querySelector<HTMLElement>(`li[aria-label="${path}"]`);
const buttonsOf = (row: HTMLElement | null) =>
  [...(row?.querySelectorAll('button') ?? [])].map((button) => button.textContent);

describe('LocationsDialog rows', () => {
  it.each([
    [
      'the default, with free space',
      loc('/home/ann/A', true, true, 3 * GB),
      '3.0 GB free',
      ['Forget'],
      ['Default'],
    ],
    [
      'connected, free space unknown',
      loc('/home/ann/B', true, false, null),
      'connected',
      ['Make default', 'Forget'],
      [],
    ],
    [
      'unplugged',
      loc('/media/ann/Drive/V', false, false, null),
      'drive unplugged',
      ['Forget'],
      ['Not connected'],
    ],
    [
      'unplugged default',
      loc('/media/ann/Drive/W', false, true, null),
      'drive unplugged',
      ['Forget'],
      ['Default', 'Not connected'],
    ],
  ])('%s', (_case, location, line, buttons, badges) => {
    const { root } = dialog({ locations: [location] });
    const row = rowOf(root, location.root);
    expect(row?.textContent).toContain(line);
    expect(buttonsOf(row)).toEqual(buttons);
    const badgeTexts = [...(row?.querySelectorAll('.uppercase') ?? [])].map((b) => b.textContent);
    expect(badgeTexts).toEqual(badges);
  });

  it('hands the row root to its buttons and lists the empty state', async () => {
    const empty = dialog();
    expect(empty.root.textContent).toContain('No locations yet. Add one below.');
    view?.unmount();
    const { root, props } = dialog({ locations: [loc('/home/ann/B', true, false, null)] });
    const [makeDefault, forget] = rowOf(root, '/home/ann/B')?.querySelectorAll('button') ?? [];
    await settle(() => makeDefault?.click());
    await settle(() => forget?.click());
    expect(props.onSetDefault).toHaveBeenCalledWith('/home/ann/B');
    expect(props.onForget).toHaveBeenCalledWith('/home/ann/B');
  });

  it('names the location in each Forget and Make default, beside its visible words', () => {
    const { root } = dialog({
      locations: [
        loc('/home/ann/B', true, false, null),
        loc('/media/ann/Drive/V', false, true, null),
      ],
    });
    const forgets = [...root.querySelectorAll<HTMLButtonElement>('li button')].filter(
      (button) => button.textContent === 'Forget',
    );
    expect(forgets.map((button) => button.getAttribute('aria-label'))).toEqual([
      'Forget ~/B',
      'Forget /media/ann/Drive/V',
    ]);
    // So does "Make default", shown for the connected location that is not the default.
    const defaults = [...root.querySelectorAll<HTMLButtonElement>('li button')].filter(
      (button) => button.textContent === 'Make default',
    );
    expect(defaults.map((button) => button.getAttribute('aria-label'))).toEqual([
      'Make default ~/B',
    ]);
    expect(forgets[0]?.title).toBe(
      'Stop tracking this location. Files on the drive are left untouched',
    );
  });

  it('never reads a root as markup', () => {
    const { root } = dialog({ locations: [loc('/home/ann/<b>x</b>', true, true, null)] });
    expect(root.querySelector('b')).toBeNull();
    expect(root.textContent).toContain('~/<b>x</b>');
  });
});

describe('LocationsDialog per-phone section', () => {
  const two = [
    loc('/home/ann/A', true, true, null),
    loc('/media/ann/Travel/Velmarinth Backups', false, false, null),
  ];
  const phone = [{ udid: 'u1', name: 'Ann’s iPhone' }];

  it.each([
    ['one location', [two[0]!], phone],
    ['no device', two, []],
  ])('is absent with %s', (_case, locations, devices) => {
    const { root } = dialog({ locations, devices });
    expect(root.textContent).not.toContain('Where each phone backs up');
    expect(root.querySelector('select')).toBeNull();
  });

  it('offers Default and every location, marking the unplugged ones', () => {
    const { root } = dialog({
      locations: two,
      devices: phone,
      deviceLocations: { u1: two[1]!.root },
    });
    const select = root.querySelector('select');
    expect([...(select?.options ?? [])].map((option) => option.textContent)).toEqual([
      'Default',
      'A',
      'Travel (not connected)',
    ]);
    expect(select?.value).toBe(two[1]!.root);
  });

  it('sends the chosen root, or null for Default, and keeps showing deviceLocations', async () => {
    const { root, props } = dialog({ locations: two, devices: phone });
    const select = root.querySelector('select')!;
    await settle(() => {
      select.value = two[0]!.root;
      select.dispatchEvent(new Event('change', { bubbles: true }));
    });
    expect(props.onSetDeviceLocation).toHaveBeenLastCalledWith('u1', two[0]!.root);
    // Nothing reloaded: the controlled value falls back to the map's (empty) entry.
    expect(select.value).toBe('');
    await settle(() => {
      select.value = '';
      select.dispatchEvent(new Event('change', { bubbles: true }));
    });
    expect(props.onSetDeviceLocation).toHaveBeenLastCalledWith('u1', null);
  });
});

describe('LocationsDialog panel', () => {
  it('closes on Escape, "✕" and "Done", and not on a backdrop click', async () => {
    const { root, props } = dialog();
    const backdrop = root.firstElementChild as HTMLElement;
    await settle(() => backdrop.click());
    expect(props.onClose).not.toHaveBeenCalled();
    await settle(() =>
      root
        .querySelector('[role="dialog"]')
        ?.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true })),
    );
    expect(props.onClose).toHaveBeenCalledTimes(1);
    await settle(() =>
      root.querySelector<HTMLButtonElement>('button[aria-label="Close"]')?.click(),
    );
    const done = queryButton(root, 'Done', 'exact');
    await settle(() => done?.click());
    expect(props.onClose).toHaveBeenCalledTimes(3);
  });
});

describe('the mounted locations dialog', () => {
  it('lists the locations again when it opens, so a drive unplugged since shows so', async () => {
    const connected = loc('/media/ann/Travel', true, false, GB);
    const unplugged = { ...connected, connected: false, free_bytes: null };
    const fake = rootHost().on('list_locations', () => [unplugged]);
    host = fake;
    const store = new RootStore();
    store.update({ locations: [connected] });
    view = render(
      <RootContext.Provider value={store}>
        <ConnectedLocationsDialog
          locations={store.getState().locations}
          devices={[]}
          deviceLocations={{}}
          onClose={vi.fn()}
        />
      </RootContext.Provider>,
    );
    await settle();
    expect(fake.callsOf('list_locations')).toHaveLength(1);
    expect(store.getState().locations).toEqual([unplugged]);
  });
});
