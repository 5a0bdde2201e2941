import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import type { FakeHost } from '../foundations/bridge/fakeHost';
import { busyState } from '../foundations';
import { RootStore } from '../state';
import type { StorageInfo } from '../records';
import { settle, appCommands, archive, deferred, rootHost, STORAGE } from '../testing';
import {
  addLocation,
  chooseStorageFolder,
  confirmCloudSyncedFolder,
  forgetLocation,
  setDefaultLocation,
  setDeviceLocation,
} from './flows';

let host: FakeHost;
let store: RootStore;
/** The labels the host's message boxes answer with, in order. */
let pressed: string[];
let picked: string | null;

beforeEach(() => {
  pressed = [];
  picked = '/home/ann/New';
  host = rootHost()
    .on('plugin:dialog|message', () => pressed.shift() ?? 'Cancel')
    .on('plugin:dialog|open', () => picked)
    .on('cloud_sync_hint', () => null)
    .on('set_storage_dir', ({ dir }) => ({ path: dir, missing: false, free_bytes: 1 }))
    .on('add_location', () => null);
  store = new RootStore();
});

afterEach(() => host.uninstall());

const questions = () =>
  host.callsOf('plugin:dialog|message') as {
    message: string;
    title: string;
    kind: string;
    buttons: unknown;
  }[];
const ran = () => appCommands(host).filter((cmd) => !cmd.startsWith('plugin:'));

describe('confirmCloudSyncedFolder', () => {
  it('warns in three paragraphs naming the provider twice', async () => {
    host.on('cloud_sync_hint', () => 'Dropbox');
    pressed = ['Use This Folder'];
    expect(await confirmCloudSyncedFolder('/home/ann/Dropbox/x')).toBe(true);
    const [asked] = questions();
    expect(asked?.title).toBe('Cloud-Synced Folder');
    expect(asked?.kind).toBe('warning');
    const paragraphs = asked?.message.split('\n\n') ?? [];
    expect(paragraphs).toHaveLength(3);
    expect(paragraphs[0]).toBe('This folder appears to be synced by Dropbox.');
    expect(paragraphs[1]).toMatch(/choose a folder outside Dropbox \(or an external drive\)\.$/);
    expect(paragraphs[2]).toBe('Use this folder anyway?');
  });

  it.each([
    ['no provider', (fake: FakeHost) => fake.on('cloud_sync_hint', () => null)],
    ['a failing check', (fake: FakeHost) => fake.fail('cloud_sync_hint', 'broken')],
  ])('goes on without asking on %s', async (_case, answer) => {
    answer(host);
    expect(await confirmCloudSyncedFolder('/x')).toBe(true);
    expect(questions()).toEqual([]);
  });
});

describe('chooseStorageFolder', () => {
  it('"Choose Elsewhere" on a synced folder never sets the folder', async () => {
    host.on('cloud_sync_hint', () => 'OneDrive');
    pressed = ['Choose Elsewhere'];
    await chooseStorageFolder(store);
    expect(ran()).toEqual(['cloud_sync_hint']);
    expect(host.callsOf('plugin:dialog|open')).toHaveLength(1);
  });

  it('asks first about an unplugged drive, with the full path; "Cancel" changes nothing', async () => {
    const missing: StorageInfo = { ...STORAGE, missing: true };
    store.update({ storageInfo: missing });
    await chooseStorageFolder(store);
    const [asked] = questions();
    expect(asked?.title).toBe('Archive Drive Not Connected');
    expect(asked?.message.startsWith(`Your archives are stored at:\n${STORAGE.path}\n\n`)).toBe(
      true,
    );
    expect(asked?.message.endsWith('\n\nChoose a new folder anyway?')).toBe(true);
    expect(host.callsOf('plugin:dialog|open')).toEqual([]);
    expect(store.getState().storageInfo).toBe(missing);
  });

  it('goes on past the unplugged-drive question once confirmed', async () => {
    store.update({ storageInfo: { ...STORAGE, missing: true } });
    pressed = ['Choose New Folder'];
    await chooseStorageFolder(store);
    expect(host.callsOf('set_storage_dir')).toEqual([{ dir: '/home/ann/New' }]);
    expect(store.getState().storageInfo?.path).toBe('/home/ann/New');
  });

  it('a cancelled folder dialog ends the flow', async () => {
    picked = null;
    await chooseStorageFolder(store);
    expect(ran()).toEqual([]);
  });

  it('a failing set_storage_dir keeps storageInfo and shows its text', async () => {
    host.fail('set_storage_dir', "That location isn't writable: Permission denied");
    store.update({ storageInfo: STORAGE });
    await chooseStorageFolder(store);
    expect(store.getState().storageInfo).toBe(STORAGE);
    expect(store.getState().errorText).toBe("That location isn't writable: Permission denied");
    expect(ran()).not.toContain('list_archives');
  });

  it.each([
    [1234, 'Loaded 1,234 archives already in this folder.'],
    [1, 'Loaded 1 archive already in this folder.'],
    [0, null],
  ])('with %d archives in the folder the notice reads %s', async (count, text) => {
    // Two more are cached for another, unplugged location: listed, but not found in this folder.
    const elsewhere = [archive('v', 1), archive('v', 2)].map((a) => ({
      ...a,
      location: '/media/ann/Old',
      connected: false,
    }));
    const here = Array.from({ length: count }, (_, i) => ({
      ...archive('u', i),
      location: '/home/ann/New',
    }));
    host.on('list_archives', () => [...here, ...elsewhere]);
    store.update({ errorText: 'old failure' });
    await chooseStorageFolder(store);
    const state = store.getState();
    expect(state.successText).toBe(text);
    expect(state.errorText).toBeNull();
    expect(state.archives).toHaveLength(count + 2);
    expect(ran()).toEqual(expect.arrayContaining(['list_locations', 'list_known_backups']));
    expect(busyState()).toBeNull();
  });

  it('shows the busy overlay while listing and closes it when the listing fails', async () => {
    const listing = deferred<never>();
    host.on('list_archives', () => listing.promise);
    const flow = chooseStorageFolder(store);
    await settle();
    expect(busyState()?.label).toBe('Loading archives in this folder…');
    listing.fail('The archive folder could not be read.');
    await flow;
    expect(busyState()).toBeNull();
    expect(store.getState().errorText).toBe('The archive folder could not be read.');
  });

  it('drops its storage answer when a newer one was applied first', async () => {
    const slow = deferred<StorageInfo>();
    host.on('set_storage_dir', () => slow.promise);
    const flow = chooseStorageFolder(store);
    await settle();
    await store.loadStorageInfo();
    slow.resolve({ path: '/stale', missing: false, free_bytes: null });
    await flow;
    expect(store.getState().storageInfo).toEqual(STORAGE);
  });
});

describe('the dialog flows', () => {
  it('adding reloads all five lists behind the busy overlay and clears the error', async () => {
    store.update({ errorText: 'old' });
    await addLocation(store);
    expect(host.callsOf('add_location')).toEqual([{ dir: '/home/ann/New' }]);
    expect(ran().slice(2).sort()).toEqual(
      [
        'get_storage_info',
        'list_archives',
        'list_device_locations',
        'list_known_backups',
        'list_locations',
      ].sort(),
    );
    expect(store.getState().errorText).toBeNull();
    expect(busyState()).toBeNull();
  });

  it('a failing add shows its text and reloads nothing', async () => {
    host.fail('add_location', 'That location is already in the library.');
    await addLocation(store);
    expect(store.getState().errorText).toBe('That location is already in the library.');
    expect(ran()).toEqual(['cloud_sync_hint', 'add_location']);
  });

  it('making a default reloads the locations and the storage information', async () => {
    host.on('set_default_location', () => null);
    await setDefaultLocation(store, '/home/ann/B');
    expect(host.callsOf('set_default_location')).toEqual([{ root: '/home/ann/B' }]);
    expect(ran().slice(1).sort()).toEqual(['get_storage_info', 'list_locations']);
  });

  it('"Forget" asks with three paragraphs before calling forget_location', async () => {
    host.on('forget_location', () => null);
    await forgetLocation(store, '/home/ann/Documents/Old');
    expect(questions()[0]?.message.split('\n\n')).toEqual([
      'Stop tracking this location?',
      '/home/ann/Documents/Old',
      'The files on the drive are left untouched. Re-add the same folder later and its archives come right back. Nothing is deleted.',
    ]);
    expect(ran()).toEqual([]);
    pressed = ['Forget'];
    await forgetLocation(store, '/home/ann/Documents/Old');
    expect(host.callsOf('forget_location')).toEqual([{ root: '/home/ann/Documents/Old' }]);
    expect(ran()).toContain('list_known_backups');
  });

  it('a failing forget shows the text unchanged', async () => {
    host.fail('forget_location', "That location isn't in the library.");
    pressed = ['Forget'];
    await forgetLocation(store, '/x');
    expect(store.getState().errorText).toBe("That location isn't in the library.");
  });

  it.each([
    ['/media/ann/Travel', 'set_device_location', { udid: 'u1', root: '/media/ann/Travel' }],
    [null, 'clear_device_location', { udid: 'u1' }],
  ])('a phone set to %s calls %s, then reloads both maps', async (root, command, args) => {
    host.on(command, () => null);
    await setDeviceLocation(store, 'u1', root);
    expect(host.callsOf(command)).toEqual([args]);
    expect(ran().slice(1).sort()).toEqual(['list_device_locations', 'list_locations']);
  });

  it('a failing phone choice shows its text and keeps the map', async () => {
    host.fail('set_device_location', "That location isn't in the library.");
    store.update({ deviceLocations: { u1: '/a' } });
    await setDeviceLocation(store, 'u1', '/b');
    expect(store.getState().errorText).toBe("That location isn't in the library.");
    expect(store.getState().deviceLocations).toEqual({ u1: '/a' });
  });
});
