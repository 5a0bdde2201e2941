// What the footer and the locations dialog do: every change asks the back end, then reloads what
// it can have changed. Failures show the back end's own text; a cancelled question changes nothing.
import {
  askConfirm,
  closeBusy,
  errorTextOf,
  invokeCommand,
  openFileDialog,
  showBusy,
  isList,
  isRecord,
} from '../foundations';
import type { RootStore } from '../state';
import type { ArchiveInfo, StorageInfo } from '../records';
import {
  cloudSyncMessage,
  driveMissingMessage,
  forgetMessage,
  loadedArchivesText,
} from './storageText';

export const LOADING_ARCHIVES = 'Loading archives in this folder…';

const isStorageInfo = (value: unknown): value is StorageInfo | null =>
  value === null || isRecord(value);

async function pickFolder(): Promise<string | null> {
  const picked = await openFileDialog({
    directory: true,
    multiple: false,
    title: 'Choose a Folder for Archives',
  });
  const path = Array.isArray(picked) ? picked[0] : picked;
  return path ? path : null;
}

/** True to go on with `dir`; a failing check never blocks the choice. */
export async function confirmCloudSyncedFolder(dir: string): Promise<boolean> {
  let provider: unknown;
  try {
    provider = await invokeCommand<string | null>('cloud_sync_hint', { dir });
  } catch {
    return true;
  }
  if (typeof provider !== 'string' || provider === '') return true;
  return askConfirm(cloudSyncMessage(provider), {
    title: 'Cloud-Synced Folder',
    kind: 'warning',
    okLabel: 'Use This Folder',
    cancelLabel: 'Choose Elsewhere',
  });
}

/** Picks the folder archives are kept in; it becomes a location and the default. */
export async function chooseStorageFolder(store: RootStore): Promise<void> {
  const stored = store.getState().storageInfo;
  if (stored?.missing) {
    const goOn = await askConfirm(driveMissingMessage(stored.path), {
      title: 'Archive Drive Not Connected',
      kind: 'warning',
      okLabel: 'Choose New Folder',
      cancelLabel: 'Cancel',
    });
    if (!goOn) return;
  }
  const dir = await pickFolder();
  if (!dir) return;
  if (!(await confirmCloudSyncedFolder(dir))) return;

  // The folder as the back end keeps it: the archives listed under it are the ones found there.
  let chosenRoot = dir;
  try {
    const set = await store.request('storageInfo', 'set_storage_dir', isStorageInfo, { dir });
    if (set.applies) store.update({ storageInfo: set.value });
    if (set.value) chosenRoot = set.value.path;
  } catch (failure) {
    store.update({ errorText: errorTextOf(failure) });
    return;
  }
  store.update({ errorText: null });
  void store.loadLocations();

  showBusy(LOADING_ARCHIVES);
  try {
    const listed = await store.request('archives', 'list_archives', isList<ArchiveInfo>);
    if (listed.applies) store.update({ archives: listed.value });
    await store.loadKnownBackups();
    // Archives cached for other, unplugged locations are listed too; they were not found here.
    const here = listed.value.filter((archive) => archive.location === chosenRoot).length;
    if (here > 0) store.update({ successText: loadedArchivesText(here) });
  } catch (failure) {
    store.update({ errorText: errorTextOf(failure) });
  } finally {
    closeBusy();
  }
}

/** The dialog's "+ Add a location…". */
export async function addLocation(store: RootStore): Promise<void> {
  const dir = await pickFolder();
  if (!dir) return;
  if (!(await confirmCloudSyncedFolder(dir))) return;
  try {
    await invokeCommand('add_location', { dir });
  } catch (failure) {
    store.update({ errorText: errorTextOf(failure) });
    return;
  }
  showBusy(LOADING_ARCHIVES);
  try {
    await store.reloadStorageState();
  } finally {
    closeBusy();
  }
  store.update({ errorText: null });
}

export async function setDefaultLocation(store: RootStore, root: string): Promise<void> {
  try {
    await invokeCommand('set_default_location', { root });
    await Promise.all([store.loadLocations(), store.loadStorageInfo()]);
  } catch (failure) {
    store.update({ errorText: errorTextOf(failure) });
  }
}

/** Stops tracking a location; its files stay where they are. */
export async function forgetLocation(store: RootStore, root: string): Promise<void> {
  const confirmed = await askConfirm(forgetMessage(root), {
    title: 'Forget location',
    kind: 'warning',
    okLabel: 'Forget',
    cancelLabel: 'Cancel',
    destructive: true,
  });
  if (!confirmed) return;
  try {
    await invokeCommand('forget_location', { root });
    await store.reloadStorageState();
  } catch (failure) {
    store.update({ errorText: errorTextOf(failure) });
  }
}

/** Sends a phone's new backups to `root`, or back to the default when it is null. */
export async function setDeviceLocation(
  store: RootStore,
  udid: string,
  root: string | null,
): Promise<void> {
  try {
    if (root) await invokeCommand('set_device_location', { udid, root });
    else await invokeCommand('clear_device_location', { udid });
    await Promise.all([store.loadDeviceLocations(), store.loadLocations()]);
  } catch (failure) {
    store.update({ errorText: errorTextOf(failure) });
  }
}
