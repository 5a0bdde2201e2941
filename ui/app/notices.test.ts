import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { archive, device, known, STORAGE } from '../testing';
import { deviceEntries, initialRootState } from '../state';
import { backupButtonView, backupReminders, mailtoAddress, problemReport } from './notices';
import type { ArchiveInfo, DeviceInfo, KnownBackup, StorageInfo } from '../records';

const NOW = Date.UTC(2026, 5, 1, 12, 0, 0);
const MINUTE = 60_000;
const DAY = 86_400_000;

describe('backupReminders', () => {
  beforeEach(() => {
    vi.useFakeTimers();
    vi.setSystemTime(NOW);
  });
  afterEach(() => vi.useRealTimers());

  interface Case {
    name: string;
    devices: DeviceInfo[];
    known?: KnownBackup[];
    archives: ArchiveInfo[];
    storage?: StorageInfo | null;
    dismissed?: string[];
    backingUp?: string;
    expected: { udid: string; days: number }[];
  }
  const paired = device('A', 'Ann’s iPhone');
  const cases: Case[] = [
    {
      name: '29 days old',
      devices: [paired],
      archives: [archive('A', NOW - 29 * DAY)],
      expected: [],
    },
    {
      name: '30 days and a minute counts 30',
      devices: [paired],
      archives: [archive('A', NOW - 30 * DAY - MINUTE)],
      expected: [{ udid: 'A', days: 30 }],
    },
    {
      name: 'exactly 30 days is not yet older than the threshold',
      devices: [paired],
      archives: [archive('A', NOW - 30 * DAY)],
      expected: [],
    },
    {
      name: 'the newest archive decides, whatever the listed order',
      devices: [paired],
      archives: [archive('A', NOW - 90 * DAY), archive('A', NOW - 2 * DAY)],
      expected: [],
    },
    {
      name: 'a newer live backup does not stop it',
      devices: [paired],
      known: [{ ...known('A', 'Ann'), last_backup_date_ms: NOW - DAY }],
      archives: [archive('A', NOW - 45 * DAY)],
      expected: [{ udid: 'A', days: 45 }],
    },
    {
      name: 'unpaired',
      devices: [device('A', 'Ann', false)],
      archives: [archive('A', NOW - 45 * DAY)],
      expected: [],
    },
    { name: 'not connected', devices: [], archives: [archive('A', NOW - 45 * DAY)], expected: [] },
    {
      name: 'only a live backup',
      devices: [paired],
      known: [{ ...known('A', 'Ann'), last_backup_date_ms: NOW - 60 * DAY }],
      archives: [],
      expected: [],
    },
    {
      name: 'backing up',
      devices: [paired],
      archives: [archive('A', NOW - 45 * DAY)],
      backingUp: 'A',
      expected: [],
    },
    {
      name: 'drive missing',
      devices: [paired],
      archives: [archive('A', NOW - 45 * DAY)],
      storage: { ...STORAGE, missing: true },
      expected: [],
    },
    {
      name: 'dismissed',
      devices: [paired, device('B', 'Bo')],
      archives: [archive('A', NOW - 45 * DAY), archive('B', NOW - 31 * DAY)],
      dismissed: ['A'],
      expected: [{ udid: 'B', days: 31 }],
    },
  ];

  it.each(cases)('$name', (c) => {
    const entries = deviceEntries(c.devices, c.known ?? [], c.archives);
    const reminders = backupReminders(entries, {
      storageInfo: c.storage === undefined ? STORAGE : c.storage,
      dismissedReminders: new Set(c.dismissed ?? []),
      backingUpUdid: c.backingUp ?? null,
    });
    expect(reminders.map(({ udid, days }) => ({ udid, days }))).toEqual(c.expected);
  });

  it('reads the clock on every call, so a reminder appears once the day passes', () => {
    const entries = deviceEntries([paired], [], [archive('A', NOW - 30 * DAY + MINUTE)]);
    const inputs = {
      storageInfo: STORAGE,
      dismissedReminders: new Set<string>(),
      backingUpUdid: null,
    };
    expect(backupReminders(entries, inputs)).toEqual([]);
    vi.setSystemTime(NOW + 2 * MINUTE);
    expect(backupReminders(entries, inputs)).toEqual([
      { udid: 'A', name: 'Ann’s iPhone', days: 30 },
    ]);
  });

  it('starts every page load with nothing dismissed', () => {
    expect(initialRootState().dismissedReminders.size).toBe(0);
  });
});

describe('backupButtonView', () => {
  const base = {
    devices: [device('A', 'Ann')],
    storageInfo: STORAGE as StorageInfo | null,
    backingUpUdid: null as string | null,
    archivingUdid: null as string | null,
  };
  it.each([
    {
      name: 'no storage, even with a paired device',
      state: { ...base, storageInfo: null },
      label: 'Back Up & Archive: Ann',
      disabled: true,
      tooltip: 'Choose where archives are stored first (bottom left)',
    },
    {
      name: 'no storage wins over no device',
      state: { ...base, devices: [], storageInfo: null },
      label: 'Back Up & Archive',
      disabled: true,
      tooltip: 'Choose where archives are stored first (bottom left)',
    },
    {
      name: 'drive missing wins over the device',
      state: { ...base, storageInfo: { ...STORAGE, missing: true } },
      label: 'Back Up & Archive: Ann',
      disabled: true,
      tooltip: "Your archive drive isn't connected. Reconnect it, then Refresh",
    },
    {
      name: 'ready',
      state: base,
      label: 'Back Up & Archive: Ann',
      disabled: false,
      tooltip: 'Back up Ann and save a new archive',
    },
    {
      name: 'unnamed paired device after an unpaired one',
      state: { ...base, devices: [device('X', 'Xi', false), device('A', null)] },
      label: 'Back Up & Archive',
      disabled: false,
      tooltip: 'Back up iOS device and save a new archive',
    },
    {
      name: 'only unpaired devices',
      state: { ...base, devices: [device('X', 'Xi', false)] },
      label: 'Back Up & Archive',
      disabled: true,
      tooltip: 'Connect your iOS device via USB and tap Trust on it',
    },
    {
      name: 'backing up',
      state: { ...base, backingUpUdid: 'A' },
      label: 'Backing up…',
      disabled: true,
      tooltip: 'Back up Ann and save a new archive',
    },
    {
      name: 'archiving',
      state: { ...base, archivingUdid: 'A' },
      label: 'Back Up & Archive: Ann',
      disabled: true,
      tooltip: 'Back up Ann and save a new archive',
    },
  ])('$name', ({ state, label, disabled, tooltip }) => {
    expect(backupButtonView(state)).toEqual({ label, disabled, tooltip });
  });
});

describe('the problem report', () => {
  it('names the version and platform, and "?"/"unknown" without a version', () => {
    const known = problemReport('1.1.0', 'Linux', null);
    expect(known.subject).toBe('Velmarinth problem report (v1.1.0, Linux)');
    expect(known.body.split('\n')).toEqual([
      'What happened:',
      '',
      '',
      'What I expected:',
      '',
      '',
      '---',
      'Velmarinth 1.1.0 on Linux',
      'Last error shown: none',
    ]);
    const unknown = problemReport(null, 'Windows', 'boom');
    expect(unknown.subject).toBe('Velmarinth problem report (v?, Windows)');
    expect(unknown.body.split('\n')[7]).toBe('Velmarinth unknown on Windows');
    expect(unknown.body.split('\n')[8]).toBe('Last error shown: boom');
  });

  it("encodes everything but letters, digits and - _ . ! ~ * ' ( )", () => {
    const address = mailtoAddress('help@example.org', {
      subject: 'a b&c=d?',
      body: "'()!~*-_.\nü#%+/",
    });
    expect(address).toBe(
      "mailto:help@example.org?subject=a%20b%26c%3Dd%3F&body='()!~*-_.%0A%C3%BC%23%25%2B%2F",
    );
  });
});
