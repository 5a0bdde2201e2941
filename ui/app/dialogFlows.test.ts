import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import type { FakeHost } from '../foundations/bridge/fakeHost';
import { device, rootHost } from '../testing';
import {
  backupFromWelcome,
  closeEncryptionDialog,
  dismissDriverGate,
  editEncryptionBeforeBackup,
  ENCRYPTED_ARCHIVE_SAVED,
  ENCRYPTION_OFF_TEXT,
  ENCRYPTION_ON_TEXT,
  encryptedArchiveSaved,
  encryptionChanged,
} from './dialogFlows';
import { mainPaneContent } from './mainPane';
import { RootStore } from '../state';
import type { DeviceTarget } from '../records';

const phone = { udid: 'u1', name: 'Ann' };

let host: FakeHost;
let store: RootStore;

beforeEach(() => {
  localStorage.clear();
  host = rootHost();
  store = new RootStore();
});

afterEach(() => host.uninstall());

describe('the encryption dialog opened from the pre-backup dialog', () => {
  it.each([
    [
      'closed',
      (s: RootStore, t: DeviceTarget) => closeEncryptionDialog(s, t),
      undefined,
      undefined,
    ],
    [
      'turned on',
      (s: RootStore, t: DeviceTarget) => encryptionChanged(s, t, true),
      true,
      ENCRYPTION_ON_TEXT,
    ],
    [
      'turned off',
      (s: RootStore, t: DeviceTarget) => encryptionChanged(s, t, false),
      false,
      ENCRYPTION_OFF_TEXT,
    ],
  ])('reopens the pre-backup dialog afresh when %s', (_case, finish, encrypted, success) => {
    store.openPreBackup(phone.udid, phone.name);
    editEncryptionBeforeBackup(store);
    expect(store.getState()).toMatchObject({
      preBackupTarget: null,
      encryptionDialogTarget: phone,
      encryptionReturnTarget: phone,
    });
    const target = store.getState().encryptionDialogTarget;
    if (target) finish(store, target);
    expect(store.getState()).toMatchObject({
      preBackupTarget: phone,
      preBackupDialogKey: 1,
      encryptionDialogTarget: null,
      encryptionReturnTarget: null,
    });
    expect(store.getState().encryptionByDevice.u1).toBe(encrypted);
    expect(store.getState().successText).toBe(success ?? null);
  });

  it('opened on its own, closes without opening anything', () => {
    store.update({ encryptionDialogTarget: phone });
    encryptionChanged(store, phone, true);
    expect(store.getState()).toMatchObject({ preBackupTarget: null, preBackupDialogKey: 0 });
    expect(host.callsOf('list_known_backups')).toHaveLength(1);
  });
});

describe('other dialogs', () => {
  it('a saved encrypted archive is selected and opened expecting its password', () => {
    store.update({ saveEncryptedTarget: phone, selectedGroupId: null });
    encryptedArchiveSaved(store, phone, 'u1@2024-01-01_120000');
    expect(store.getState()).toMatchObject({
      saveEncryptedTarget: null,
      successText: ENCRYPTED_ARCHIVE_SAVED,
      selectedBackupId: 'u1@2024-01-01_120000',
    });
    expect(mainPaneContent(store.getState())).toEqual({
      kind: 'backup',
      backupId: 'u1@2024-01-01_120000',
      initialOpening: true,
    });
    expect(host.callsOf('list_archives')).toHaveLength(1);
  });

  it('the welcome dialog backs up a device by its name, or "iOS device"', () => {
    store.update({ devices: [device('a', 'Ann'), device('b', null)] });
    backupFromWelcome(store, 'b');
    expect(store.getState()).toMatchObject({
      onboarded: true,
      preBackupTarget: { udid: 'b', name: 'iOS device' },
    });
    expect(localStorage.getItem('vlm.onboarded')).toBe('1');
  });

  it('dismissing the driver gate is kept', () => {
    dismissDriverGate(store);
    expect(store.getState().driverGateDismissed).toBe(true);
    expect(new RootStore().getState().driverGateDismissed).toBe(true);
  });
});
