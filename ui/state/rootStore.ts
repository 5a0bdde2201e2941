// The root's state and operations as plain TypeScript: start-up, refresh, the loads, selection,
// the menu and the timers. Views read it through useRoot (RootContext.ts).
import { isUnfinishedBackup, unfinishedBackupText } from './unfinishedBackup';
import {
  dropFailureOfGoneDevice,
  onBackupNote,
  onBackupPhase,
  onBackupProgress,
} from './backupEvents';
import {
  errorTextOf,
  invokeCommand,
  isList,
  isRecord,
  listenEvent,
  platform,
  type Unsubscribe,
  writeStored,
} from '../foundations';
import { pairedKey } from './derived';
import { LatestAnswer, type ListName } from './latestAnswer';
import { menuAction } from './menu';
import { initialRootState, ONBOARDED_KEY, type RootState } from './rootState';
import { DeviceSettingsLoader } from './settingsLoader';
import type {
  ArchiveInfo,
  StrayArchive,
  BackupProgress,
  DeleteProgress,
  DeviceInfo,
  Group,
  KnownBackup,
  LocationStatus,
  StorageInfo,
  UpdateInfo,
  UpdateProgress,
  VerifyProgress,
} from '../records';

export const DRIVER_POLL_MS = 5000;

type Patch = Partial<RootState> | ((state: RootState) => Partial<RootState>);
type Listener = () => void;
type Check<T> = (value: unknown) => value is T;

const ignore = () => undefined;
const isStorageInfo = (value: unknown): value is StorageInfo | null =>
  value === null || isRecord(value);

export class RootStore {
  private state: RootState = initialRootState();
  private readonly listeners = new Set<Listener>();
  private readonly latest = new LatestAnswer();
  private readonly menuHandlers = new Map<string, () => void>();
  private readonly settingsLoader = new DeviceSettingsLoader(invokeCommand, (settings) =>
    this.update((state) => ({
      encryptionByDevice: { ...state.encryptionByDevice, ...settings.encryption },
      wifiByDevice: { ...state.wifiByDevice, ...settings.wifi },
    })),
  );
  private startedOnce = false;
  private mounted = false;
  private driverPoll: ReturnType<typeof setTimeout> | undefined;

  // --- reading and writing ---

  getState = (): RootState => this.state;

  subscribe = (listener: Listener): (() => void) => {
    this.listeners.add(listener);
    return () => this.listeners.delete(listener);
  };

  /** Sets fields of the state; views use it for the fields their own area owns. */
  update = (patch: Patch): void => {
    const previous = this.state;
    const changes = typeof patch === 'function' ? patch(previous) : patch;
    this.state = dropFailureOfGoneDevice(previous, { ...previous, ...changes });
    this.afterChange(previous, this.state);
    for (const listener of this.listeners) listener();
  };

  // --- operations handed to the views ---

  refresh = async (): Promise<void> => {
    this.update({ scanning: true, errorText: null });
    try {
      const listed = await this.request<DeviceInfo[]>('devices', 'list_devices', isList);
      if (listed.applies) this.update({ devices: listed.value });
      // The locations too: a drive unplugged or plugged back since the last look shows as it is.
      await Promise.all([
        this.loadStorageInfo(),
        this.loadLocations(),
        this.loadArchives(),
        this.loadKnownBackups(),
        this.loadStrayArchives(),
      ]);
    } catch (failure) {
      this.update({ errorText: errorTextOf(failure) });
    } finally {
      this.update({ scanning: false });
    }
  };

  loadArchives = (): Promise<void> =>
    this.quietLoad<ArchiveInfo[]>('archives', 'list_archives', isList, (archives) => ({
      archives,
    }));

  /** Copied archive folders are rare and made by hand: looked for at each refresh of the lists. */
  loadStrayArchives = (): Promise<void> =>
    this.quietLoad<StrayArchive[]>(
      'strayArchives',
      'list_stray_archives',
      isList,
      (strayArchives) => ({
        strayArchives,
      }),
    );

  loadKnownBackups = (): Promise<void> =>
    this.quietLoad<KnownBackup[]>('knownBackups', 'list_known_backups', isList, (knownBackups) => ({
      knownBackups,
    }));

  loadLocations = (): Promise<void> =>
    this.quietLoad<LocationStatus[]>('locations', 'list_locations', isList, (locations) => ({
      locations,
    }));

  loadDeviceLocations = (): Promise<void> =>
    this.quietLoad<Record<string, string>>(
      'deviceLocations',
      'list_device_locations',
      isRecord,
      (deviceLocations) => ({ deviceLocations }),
    );

  reloadGroups = (): Promise<void> =>
    this.quietLoad<Group[]>('groups', 'list_groups', isList, (groups) => ({ groups }));

  loadStorageInfo = async (): Promise<void> => {
    try {
      const answer = await this.request<StorageInfo | null>(
        'storageInfo',
        'get_storage_info',
        isStorageInfo,
      );
      if (answer.applies) this.update({ storageInfo: answer.value });
    } catch (failure) {
      this.update({ errorText: errorTextOf(failure) });
    }
  };

  reloadStorageState = async (): Promise<void> => {
    await Promise.all([
      this.loadLocations(),
      this.loadDeviceLocations(),
      this.loadStorageInfo(),
      this.loadArchives(),
      this.loadKnownBackups(),
    ]);
  };

  selectBackup = (id: string | null): void =>
    this.update((state) => ({
      selectedGroupId: null,
      selectedBackupId: id,
      selectionCount: state.selectionCount + 1,
    }));

  selectGroup = (id: string | null): void =>
    this.update((state) => ({
      selectedBackupId: null,
      selectedGroupId: id,
      selectionCount: state.selectionCount + 1,
    }));

  /** Adds or removes one device from the devices being archived; `archivingUdid` follows the set. */
  markArchiving = (udid: string, archiving: boolean): void =>
    this.update((state) => {
      const archivingUdids = new Set(state.archivingUdids);
      if (archiving) archivingUdids.add(udid);
      else archivingUdids.delete(udid);
      const [anyone = null] = archivingUdids;
      return { archivingUdids, archivingUdid: archiving ? udid : anyone };
    });

  openPreBackup = (udid: string, name: string): void =>
    this.update({ preBackupTarget: { udid, name } });

  finishOnboarding = (): void => {
    writeStored(ONBOARDED_KEY, '1');
    this.update({ onboarded: true, welcomeForced: false });
  };

  /**
   * Sends a list's command and numbers it. `applies` is false when a newer answer of the same list
   * was applied first; every writer of a list (refresh, loaders, the device poll) goes through here.
   */
  request = async <T>(
    list: ListName,
    command: string,
    check: Check<T>,
    args: Record<string, unknown> = {},
  ): Promise<{ applies: boolean; value: T }> => {
    const ticket = this.latest.issue(list);
    const value = await invokeCommand<unknown>(command, args);
    // A garbled answer counts as a failure rather than breaking the views that read the list.
    // eslint-disable-next-line @typescript-eslint/only-throw-error -- failures are texts, as the bridge's are
    if (!check(value)) throw `${command} gave an answer that could not be read.`;
    return { applies: this.latest.accept(list, ticket), value };
  };

  // --- the menu ---

  /** Acts on a menu id against the state at this moment. */
  handleMenu = (id: string): void => {
    const action = menuAction(this.state, id);
    switch (action.kind) {
      case 'openPreBackup':
        this.openPreBackup(action.target.udid, action.target.name);
        break;
      case 'refresh':
        void this.refresh();
        break;
      case 'showWelcome':
        this.update({ welcomeForced: true });
        break;
      case 'aiSettings':
        this.update({ aiSettingsOpen: true });
        break;
      case 'delegate':
        this.menuHandlers.get(action.id)?.();
        break;
      case 'ignore':
        break;
    }
  };

  /** Lets the view that owns a menu id ("check-updates", "report-problem") handle it. */
  setMenuHandler = (id: string, handler: () => void): (() => void) => {
    this.menuHandlers.set(id, handler);
    return () => {
      if (this.menuHandlers.get(id) === handler) this.menuHandlers.delete(id);
    };
  };

  // --- start-up ---

  /**
   * Runs when the root view mounts: the start-up loads (once per page), and the event
   * subscriptions (every mount). The returned function drops the subscriptions and stops the timers.
   */
  tellUnfinishedBackup = async (): Promise<void> => {
    try {
      const mark = await invokeCommand<unknown>('take_unfinished_backup');
      if (isUnfinishedBackup(mark)) this.update({ errorText: unfinishedBackupText(mark) });
    } catch {
      // Only a notice: nothing to tell.
    }
  };

  mount = (): (() => void) => {
    this.mounted = true;
    const first = !this.startedOnce;
    this.startedOnce = true;
    const subscriptions: Promise<Unsubscribe>[] = [];
    const listen = <T>(event: string, handler: (payload: T) => void) => {
      const subscription = listenEvent<T>(event, (delivered) => handler(delivered.payload));
      subscription.catch(ignore);
      subscriptions.push(subscription);
    };

    if (first) {
      invokeCommand('finish_splash').catch(ignore);
      if (platform().isWindows) {
        invokeCommand<boolean>('apple_driver_present').then(
          (present) => this.update({ driverMissing: !present }),
          ignore,
        );
      }
      void this.reloadGroups();
    }
    listen<VerifyProgress>('verify-progress', (verifyProgress) => this.update({ verifyProgress }));
    // A finished removal leaves nothing to show, and more free space.
    listen<DeleteProgress>('delete-progress', (progress) => {
      this.update({ deleteProgress: progress.done && progress.error === null ? null : progress });
      if (progress.done) void this.loadStorageInfo();
    });
    if (first) {
      // After the first refresh, which clears the error notice as it starts.
      void this.refresh().then(() => this.tellUnfinishedBackup());
      void this.loadStorageInfo();
      void this.loadLocations();
      void this.loadDeviceLocations();
      void Promise.all([this.loadKnownBackups(), this.loadArchives()]).then(() =>
        this.update({ initialLoadDone: true }),
      );
    }
    listen<BackupProgress>('backup-progress', (progress) =>
      this.update((state) => onBackupProgress(state, progress)),
    );
    listen<{ message?: unknown } | null>('backup-note', (note) =>
      this.update((state) => onBackupNote(state, note)),
    );
    listen<unknown>('backup-phase', (phase) => this.update((state) => onBackupPhase(state, phase)));
    if (first) {
      invokeCommand<UpdateInfo | null>('check_for_update').then((availableUpdate) => {
        if (availableUpdate) this.update({ availableUpdate });
      }, ignore);
    }
    listen<UpdateProgress>('update-progress', (updateProgress) => this.update({ updateProgress }));
    listen<string>('menu', (id) => this.handleMenu(id));
    // Picks up devices that were already paired before this mount.
    this.restartSettingsLoader(this.state);

    return () => {
      this.mounted = false;
      this.settingsLoader.stop();
      this.stopDriverPoll();
      for (const subscription of subscriptions) {
        subscription.then((unsubscribe) => unsubscribe()).catch(ignore);
      }
    };
  };

  // --- what follows a change by itself ---

  private afterChange(previous: RootState, next: RootState): void {
    if (!this.mounted) return;
    const pairedChanged = pairedKey(previous.devices) !== pairedKey(next.devices);
    const backupStarted = previous.backingUpUdid === null && next.backingUpUdid !== null;
    const backupEnded = previous.backingUpUdid !== null && next.backingUpUdid === null;
    if (pairedChanged || backupStarted) this.settingsLoader.stop();
    if (pairedChanged || backupEnded) this.restartSettingsLoader(next);
    this.followDriverPoll(next);
  }

  private restartSettingsLoader(state: RootState): void {
    if (state.backingUpUdid !== null) return;
    const paired = state.devices.filter((device) => device.paired).map((device) => device.udid);
    if (paired.length > 0) this.settingsLoader.start(paired);
  }

  private followDriverPoll(state: RootState): void {
    const wanted = platform().isWindows && state.driverMissing && !state.driverGateDismissed;
    if (!wanted) {
      this.stopDriverPoll();
      return;
    }
    if (this.driverPoll !== undefined) return;
    this.driverPoll = setTimeout(() => {
      invokeCommand<boolean>('apple_driver_present').then(
        (present) => {
          this.driverPoll = undefined;
          if (!this.mounted) return;
          if (present) this.update({ driverMissing: false });
          else this.followDriverPoll(this.state);
        },
        () => {
          this.driverPoll = undefined;
          if (this.mounted) this.followDriverPoll(this.state);
        },
      );
    }, DRIVER_POLL_MS);
  }

  private stopDriverPoll(): void {
    clearTimeout(this.driverPoll);
    this.driverPoll = undefined;
  }

  private async quietLoad<T>(
    list: ListName,
    command: string,
    check: Check<T>,
    patch: (value: T) => Partial<RootState>,
  ): Promise<void> {
    try {
      const answer = await this.request<T>(list, command, check);
      if (answer.applies) this.update(patch(answer.value));
    } catch {
      // The list keeps its previous value.
    }
  }
}
