// What a "menu" event asks of the root, decided from the root state at the moment it arrives.
import { deviceDisplayName, firstPairedDevice } from './derived';
import type { RootState } from './rootState';
import type { DeviceTarget } from '../records';

export type MenuAction =
  | { kind: 'openPreBackup'; target: DeviceTarget }
  | { kind: 'refresh' }
  | { kind: 'showWelcome' }
  | { kind: 'aiSettings' }
  /** Handled by a view that registers for it (the header's update check and problem report). */
  | { kind: 'delegate'; id: string }
  | { kind: 'ignore' };

/** Ids the open archive browser handles itself. */
export const BROWSER_MENU_IDS = ['print', 'export-pdf', 'export-csv', 'export-txt', 'find'];

export function menuAction(state: RootState, id: string): MenuAction {
  switch (id) {
    case 'backup': {
      const device = firstPairedDevice(state.devices);
      const storageReady = state.storageInfo !== null && !state.storageInfo.missing;
      if (!device || !storageReady || state.backingUpUdid || state.archivingUdid) {
        return { kind: 'ignore' };
      }
      return {
        kind: 'openPreBackup',
        target: { udid: device.udid, name: deviceDisplayName(device) },
      };
    }
    case 'refresh':
      return state.backingUpUdid ? { kind: 'ignore' } : { kind: 'refresh' };
    case 'show-welcome':
      return { kind: 'showWelcome' };
    case 'ai-settings':
      return { kind: 'aiSettings' };
    case 'check-updates':
    case 'report-problem':
      return { kind: 'delegate', id };
    default:
      return { kind: 'ignore' };
  }
}
