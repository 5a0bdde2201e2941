import { describe, expect, it } from 'vitest';
import { initialRootState, type RootState } from '../state';
import type { KnownBackup } from '../records';
import { archive, known, STORAGE } from '../testing';
import {
  archiveButtons,
  archiveNowDisabled,
  isLastArchiveOnLocation,
  latestSyncNote,
  showsLatestSync,
} from './rowRules';

const live = (ms: number | null): KnownBackup => ({
  ...known('U', 'Ann'),
  last_backup_date_ms: ms,
});

describe('showsLatestSync', () => {
  it.each([
    ['no live backup', null, [archive('U', 100)], false],
    ['a live backup and no archive', live(100), [], true],
    [
      'a live backup newer than the newest archive',
      live(300),
      [archive('U', 200), archive('U', 100)],
      true,
    ],
    [
      'a live backup older than the newest archive',
      live(150),
      [archive('U', 200), archive('U', 100)],
      false,
    ],
    ['a live backup as old as the newest archive', live(200), [archive('U', 200)], false],
    ['an undated live backup beside an archive', live(null), [archive('U', 1)], false],
    ['an undated live backup and no archive', live(null), [], true],
    [
      'a live backup whose last run did not finish, older than an archive',
      { ...live(150), unfinished: true },
      [archive('U', 200)],
      true,
    ],
  ])('%s: %s', (_case, knownBackup, archives, shown) => {
    expect(showsLatestSync({ known: knownBackup, archives })).toBe(shown);
  });
});

describe('isLastArchiveOnLocation', () => {
  const onA = (ms: number) => ({
    ...archive('U', ms),
    location: '/media/ann/A/Velmarinth Backups',
  });
  const onB = (ms: number) => ({
    ...archive('U', ms),
    location: '/media/ann/B/Velmarinth Backups',
  });

  it.each([
    ['the only archive', [onA(1)], onA(1), true],
    ['one of two on the same drive', [onA(2), onA(1)], onA(1), false],
    // The back end keeps the working backup only while the same location holds another archive.
    ['one per drive', [onB(2), onA(1)], onA(1), true],
    ['two on one drive, one on another', [onB(3), onA(2), onA(1)], onB(3), true],
  ])('%s', (_case, archives, target, last) => {
    expect(isLastArchiveOnLocation({ archives }, target)).toBe(last);
  });
});

describe('the row buttons', () => {
  const base: RootState = { ...initialRootState(), storageInfo: STORAGE };
  const target = archive('U', 1);
  const idle = {
    export: 'Export this archive as a portable file',
    verify: 'Check this archive for corruption (bit-rot)',
    delete: 'Delete this archive',
  };
  const running = {
    export: "Can't export while a backup is running",
    verify: "Can't verify while a backup is running",
    delete: "Can't delete while a backup is running",
  };

  it.each([
    ['a connected archive', {}, true, [false, false, false], idle],
    ['an unplugged archive', {}, false, [true, true, true], idle],
    ['a backup running', { backingUpUdid: 'X' }, true, [true, true, true], running],
    ['this archive exported', { exportingArchiveId: target.id }, true, [true, false, false], idle],
    [
      'another archive exported',
      { exportingArchiveId: 'U@other' },
      true,
      [false, false, false],
      idle,
    ],
    ['this archive verified', { verifyingArchiveId: target.id }, true, [false, true, false], idle],
    [
      'another archive verified',
      { verifyingArchiveId: 'U@other' },
      true,
      [false, true, false],
      idle,
    ],
    ['this archive deleted', { deletingArchiveId: target.id }, true, [false, false, true], idle],
    [
      'another archive deleted',
      { deletingArchiveId: 'U@other' },
      true,
      [false, false, false],
      idle,
    ],
  ])('%s', (_case, patch: Partial<RootState>, connected, disabled, tooltips) => {
    const buttons = archiveButtons({ ...base, ...patch }, { ...target, connected });
    expect([buttons.export.disabled, buttons.verify.disabled, buttons.delete.disabled]).toEqual(
      disabled,
    );
    expect({
      export: buttons.export.tooltip,
      verify: buttons.verify.tooltip,
      delete: buttons.delete.tooltip,
    }).toEqual(tooltips);
  });

  it.each([
    ['nothing running', {}, false],
    ['this device archived', { archivingUdids: new Set(['U']) }, true],
    ['another device archived', { archivingUdids: new Set(['V']) }, false],
    ['a backup running', { backingUpUdid: 'V' }, true],
    ['the storage drive missing', { storageInfo: { ...STORAGE, missing: true } }, true],
  ])('Archive now with %s: disabled %s', (_case, patch: Partial<RootState>, disabled) => {
    expect(archiveNowDisabled({ ...base, ...patch }, 'U')).toBe(disabled);
  });

  it('Archive now of a live backup whose last run did not finish: disabled', () => {
    expect(archiveNowDisabled(base, 'U', true)).toBe(true);
  });
});

describe('latestSyncNote', () => {
  const date = (ms: number) => `day ${ms}`;
  it.each([
    ['a whole backup', { unfinished: false, last_finished_ms: null }, 'Not archived yet'],
    [
      'an unfinished run after a finished one',
      { unfinished: true, last_finished_ms: 5 },
      'Last backup did not finish · last finished day 5',
    ],
    [
      'an unfinished first run',
      { unfinished: true, last_finished_ms: null },
      'Last backup did not finish',
    ],
  ])('%s', (_case, knownBackup, text) => {
    expect(latestSyncNote(knownBackup, date)).toBe(text);
  });
});
