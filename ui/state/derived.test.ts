import { describe, expect, it } from 'vitest';
import { archive, device, known } from '../testing';
import { deviceEntries, firstPairedDevice, recordedDeviceName } from './derived';

const named = (udid: string, createdMs: number, name: string | null) => ({
  ...archive(udid, createdMs),
  device_name: name,
});

type Case = [string, Parameters<typeof deviceEntries>, [udid: string, name: string][]];

describe('deviceEntries', () => {
  it.each<Case>([
    // name precedence
    [
      'a device that reports its name keeps it',
      [[device('u', 'Ann')], [known('u', 'Old name')], []],
      [['u', 'Ann']],
    ],
    [
      "a nameless device takes its live backup's name",
      [[device('u', null)], [known('u', 'Ann')], []],
      [['u', 'Ann']],
    ],
    [
      'an empty name counts as none',
      [[device('u', '')], [known('u', '')], []],
      [['u', 'Unknown device']],
    ],
    ['a UDID known only from archives', [[], [], [archive('z', 1)]], [['z', 'Unknown device']]],
    [
      "archives only: the newest archive's name that names one",
      [[], [], [named('z', 1, 'Old name'), named('z', 3, null), named('z', 2, 'Office iPad')]],
      [['z', 'Office iPad']],
    ],
    [
      'a connected device and a live backup name it before its archives',
      [
        [device('d', 'Ann'), device('n', null)],
        [known('n', 'Live name')],
        [named('d', 9, 'Archived'), named('n', 9, 'Archived')],
      ],
      [
        ['d', 'Ann'],
        ['n', 'Live name'],
      ],
    ],
    // entry order: connected, then live backups, then archives only
    [
      'connected first, then live backups, then archives',
      [
        [device('d2', 'Two'), device('d1', 'One')],
        [known('k', 'Kay'), known('d1', 'ignored')],
        [archive('a', 3), archive('k', 2), archive('d2', 1)],
      ],
      [
        ['d2', 'Two'],
        ['d1', 'One'],
        ['k', 'Kay'],
        ['a', 'Unknown device'],
      ],
    ],
  ])('%s', (_case, inputs, expected) => {
    expect(deviceEntries(...inputs).map((entry) => [entry.udid, entry.name])).toEqual(expected);
  });

  it("lists each entry's archives newest first, equal times in their listed order", () => {
    const listed = [
      archive('u', 10, 'old'),
      archive('u', 30, 'newest'),
      archive('u', 20, 'same-1'),
      archive('v', 5, 'other'),
      archive('u', 20, 'same-2'),
    ];
    const [u, v] = deviceEntries([], [], listed);
    expect(u?.archives.map((entry) => entry.timestamp)).toEqual([
      'newest',
      'same-1',
      'same-2',
      'old',
    ]);
    expect(v?.archives.map((entry) => entry.timestamp)).toEqual(['other']);
  });

  it('keeps the records it merged', () => {
    const connected = device('u', 'Ann');
    const backup = known('u', null);
    const [entry] = deviceEntries([connected], [backup], []);
    expect(entry).toMatchObject({ device: connected, known: backup, archives: [] });
  });

  it("takes the device's current live backup as its own, older ones beside it, in either order", () => {
    const current = { ...known('u', 'Now'), id: 'u' };
    const older = { ...known('u', 'Then'), id: 'u@@0123456789abcdef', older: true };
    for (const listed of [
      [older, current],
      [current, older],
    ]) {
      const [entry] = deviceEntries([], listed, []);
      expect(entry).toMatchObject({ known: current, olderLive: [older], name: 'Now' });
    }
    expect(
      recordedDeviceName({ devices: [], knownBackups: [older, current], archives: [] }, 'u'),
    ).toBe('Now');
  });
});

describe('recordedDeviceName', () => {
  it.each([
    ['connected', { devices: [device('u', 'Ann')], knownBackups: [], archives: [] }, 'Ann'],
    [
      'gone, named by its live backup',
      { devices: [], knownBackups: [known('u', 'Live')], archives: [named('u', 1, 'Old')] },
      'Live',
    ],
    [
      'gone, named by its newest archive only',
      { devices: [], knownBackups: [], archives: [named('u', 1, 'Old'), named('u', 2, 'New')] },
      'New',
    ],
    [
      'named by nothing',
      { devices: [], knownBackups: [], archives: [archive('u', 1)] },
      'iOS device',
    ],
  ])('a device %s', (_case, state, name) => {
    expect(recordedDeviceName(state, 'u')).toBe(name);
  });
});

describe('firstPairedDevice', () => {
  it('is the first paired device in list order, or none', () => {
    expect(
      firstPairedDevice([device('a', 'A', false), device('b', 'B'), device('c', 'C')])?.udid,
    ).toBe('b');
    expect(firstPairedDevice([device('a', 'A', false)])).toBeNull();
  });
});
