import { describe, expect, it } from 'vitest';
import { isUnfinishedBackup, unfinishedBackupText } from './unfinishedBackup';

const started = Date.UTC(2026, 2, 4, 9, 5);
const stopped = Date.UTC(2026, 2, 4, 9, 40);
const local = (ms: number) =>
  new Date(ms).toLocaleString(undefined, {
    year: 'numeric',
    month: 'short',
    day: 'numeric',
    hour: '2-digit',
    minute: '2-digit',
  });

describe('the notice of a backup the last run did not finish', () => {
  it('says when a quit stopped it, or when it started when it was cut off otherwise', () => {
    expect(unfinishedBackupText({ udid: 'U', started_ms: started, stopped_ms: stopped })).toBe(
      `The last backup did not finish: it was stopped on ${local(stopped)} when Velmarinth quit. Your previous archives are untouched. Back up again to get a new archive.`,
    );
    expect(unfinishedBackupText({ udid: 'U', started_ms: started, stopped_ms: null })).toContain(
      `it started on ${local(started)} and was cut off.`,
    );
  });

  it.each([
    [{ udid: 'U', started_ms: 1, stopped_ms: null }, true],
    [{ udid: 'U', started_ms: 1, stopped_ms: 2 }, true],
    [null, false],
    [{ udid: 'U', started_ms: '1', stopped_ms: null }, false],
    [{ started_ms: 1, stopped_ms: null }, false],
    [{ udid: 'U', started_ms: 1 }, false],
  ])('%j is a mark: %s', (value, expected) => {
    expect(isUnfinishedBackup(value)).toBe(expected);
  });
});
