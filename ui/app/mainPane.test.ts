import { describe, expect, it } from 'vitest';
import { archive, known, STORAGE } from '../testing';
import { mainPaneContent } from './mainPane';
import { initialRootState, type RootState } from '../state';

const state = (patch: Partial<RootState>): RootState => ({ ...initialRootState(), ...patch });
const missing = { ...STORAGE, missing: true };

describe('mainPaneContent', () => {
  it.each<[string, Partial<RootState>, string]>([
    ['drive missing', { storageInfo: missing }, 'driveMissing'],
    [
      'drive missing while a backup runs',
      { storageInfo: missing, backingUpUdid: 'u' },
      'backingUp',
    ],
    ['an archive is being made', { storageInfo: STORAGE, archivingUdid: 'u' }, 'backingUp'],
    ['no archive', { storageInfo: STORAGE }, 'noBackup'],
    ['storage not known yet', {}, 'noBackup'],
    ['archives, nothing selected', { archives: [archive('u', 1)] }, 'noSelection'],
  ])('%s', (_case, patch, kind) => {
    expect(mainPaneContent(state(patch)).kind).toBe(kind);
  });

  it.each<[string, Partial<RootState>, boolean]>([
    ['an encrypted archive', { archives: [{ ...archive('u', 1), encrypted: true }] }, true],
    [
      'a plain archive, though its live backup is encrypted',
      { archives: [archive('u', 1)], knownBackups: [known('u', null, true)] },
      false,
    ],
    ['the encrypted archive saved last', { lastEncryptedArchiveId: 'u@t1' }, true],
  ])('opens %s expecting its password or not', (_case, patch, initialOpening) => {
    expect(mainPaneContent(state({ ...patch, selectedBackupId: 'u@t1' }))).toEqual({
      kind: 'backup',
      backupId: 'u@t1',
      initialOpening,
    });
  });

  it('opens a live backup by its known encryption', () => {
    const encrypted = state({ knownBackups: [known('u', null, true)], selectedBackupId: 'u' });
    expect(mainPaneContent(encrypted)).toMatchObject({ kind: 'backup', initialOpening: true });
    // An older live backup by its own: the current one is plain, the older one encrypted.
    const knownBackups = [
      { ...known('u', null, false), id: 'u' },
      { ...known('u', null, true), id: 'u@@k', older: true },
    ];
    for (const [id, expected] of [
      ['u', false],
      ['u@@k', true],
    ] as const) {
      expect(mainPaneContent(state({ knownBackups, selectedBackupId: id }))).toMatchObject({
        initialOpening: expected,
      });
    }
  });

  it('a selected group wins over a selected backup, and is blank once gone', () => {
    const group = {
      id: 'g',
      name: 'G',
      color: '#000000',
      icon: null,
      note: null,
      handles: [],
      group_guids: [],
      device_udids: [],
    };
    expect(mainPaneContent(state({ groups: [group], selectedGroupId: 'g' }))).toEqual({
      kind: 'group',
      group,
    });
    expect(
      mainPaneContent(state({ groups: [], selectedGroupId: 'g', archives: [archive('u', 1)] })),
    ).toEqual({ kind: 'blank' });
  });
});
