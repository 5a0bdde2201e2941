// Switching Wi-Fi backups on the phone: a setting of the device itself, so the user confirms first.
import { askConfirm, errorTextOf, invokeCommand } from '../foundations';
import type { RootStore } from '../state';

type Store = Pick<RootStore, 'update'>;

export function wifiQuestion(name: string, allowedNow: boolean) {
  return allowedNow
    ? {
        question: `Turn off Wi-Fi backups for ${name}?\n\nIt will only appear here (and in other backup tools) when connected with a cable. This is a setting on the device itself.`,
        title: 'Turn Off Wi-Fi Backups',
        okLabel: 'Turn Off',
      }
    : {
        question: `Allow Wi-Fi backups for ${name}?\n\nThe device can then back up whenever it's on the same Wi-Fi network as this computer, no cable needed. Wi-Fi backups are slower than USB. This is a setting on the device itself and also applies to other backup tools.`,
        title: 'Allow Wi-Fi Backups',
        okLabel: 'Allow',
      };
}

export async function toggleWifiBackups(
  store: Store,
  udid: string,
  name: string,
  allowedNow: boolean,
): Promise<void> {
  const { question, title, okLabel } = wifiQuestion(name, allowedNow);
  let confirmed: boolean;
  try {
    confirmed = await askConfirm(question, { title, okLabel, cancelLabel: 'Cancel' });
  } catch {
    return;
  }
  if (!confirmed) return;
  const enable = !allowedNow;
  try {
    await invokeCommand('set_wifi_backups', { udid, enable });
    store.update((state) => ({ wifiByDevice: { ...state.wifiByDevice, [udid]: enable } }));
  } catch (failure) {
    store.update({ errorText: errorTextOf(failure) });
  }
}
