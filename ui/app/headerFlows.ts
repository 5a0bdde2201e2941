// The update check and install and the problem report, acting on the root store.
import { errorTextOf, invokeCommand, openUrl, platform } from '../foundations';
import { lastErrorOf, mailtoAddress, platformName, problemReport } from './notices';
import type { RootStore } from '../state';
import { SUPPORT_ADDRESS } from './supportAddress';
import type { UpdateInfo } from '../records';

const ignore = () => undefined;

/** "Check for Updates…": every outcome, a failure included, goes to the green notice. */
export async function checkForUpdates(store: RootStore): Promise<void> {
  store.update({ successText: 'Checking for updates…' });
  try {
    const found = await invokeCommand<UpdateInfo | null>('check_for_update');
    if (found) store.update({ availableUpdate: found, successText: null });
    // An update notice that is already shown stays.
    else store.update({ successText: "You're up to date." });
  } catch {
    store.update({ successText: "Couldn't check for updates right now. Please try again later." });
  }
}

/** "Restart & Install". On success the application restarts, so only a failure comes back. */
export async function installUpdate(store: RootStore): Promise<void> {
  store.update({ installingUpdate: true, updateProgress: { downloaded: 0, total: null } });
  try {
    await invokeCommand('install_update');
  } catch (failure) {
    store.update({
      errorText: `Couldn't install the update: ${errorTextOf(failure)}`,
      installingUpdate: false,
      updateProgress: null,
    });
  }
}

/** "Report a Problem…": a mail draft naming the version, the platform and the last error. */
export async function reportProblem(store: RootStore): Promise<void> {
  let version: string | null = null;
  try {
    const info = await invokeCommand<{ name?: string; version?: unknown } | null>('app_info');
    if (typeof info?.version === 'string' && info.version) version = info.version;
  } catch {
    // The draft is still worth composing without a version.
  }
  const report = problemReport(version, platformName(platform()), lastErrorOf(store.getState()));
  openUrl(mailtoAddress(SUPPORT_ADDRESS, report)).catch(ignore);
}
