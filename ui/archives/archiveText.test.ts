import { describe, expect, it } from 'vitest';
import { archive } from '../testing';
import { archiveCountsText } from '../records';
import {
  archiveDateText,
  archiveDetailText,
  exportFileName,
  verifyLabel,
  verifyReportNotice,
} from './archiveText';

const counts = (
  message_count: number,
  conversation_count: number | null,
  visible_message_count: number | null,
) => ({ message_count, conversation_count, visible_message_count });

describe('archiveCountsText', () => {
  it.each([
    [counts(500, 3, 120), '3 conversations · 120 messages'],
    [counts(2, 1, 1), '1 conversation · 1 message'],
    [counts(9, 4, null), '4 conversations'],
    [counts(9, null, 0), '0 messages'],
    [counts(1200, null, null), '1,200 messages'],
    [counts(1, null, null), '1 message'],
  ])('%o reads %s', (given, text) => {
    expect(archiveCountsText(given)).toBe(text);
  });
});

describe('the second line', () => {
  const encrypted = { ...archive('U', 1), encrypted: true, message_count: 0 };
  it.each([
    ['an encrypted archive without counts', encrypted, 'Locked'],
    [
      'an encrypted archive whose counts are known',
      { ...encrypted, message_count: 4, conversation_count: 2, visible_message_count: 4 },
      '2 conversations · 4 messages',
    ],
    [
      'a plain archive with no messages',
      { ...archive('U', 1), message_count: 0 },
      '1 conversation · 1 message',
    ],
    [
      'an unplugged one',
      { ...encrypted, connected: false },
      'Locked · on Archive Drive, not connected',
    ],
  ])('%s', (_case, given, text) => {
    expect(archiveDetailText(given, 'Archive Drive')).toBe(text);
  });
});

describe('archiveDateText', () => {
  const now = new Date(2026, 6, 15, 12, 0);

  it('shows month, day and two-digit time, and the year only when it is another year', () => {
    const sameYear = archiveDateText(new Date(2026, 2, 4, 9, 5).getTime(), now);
    expect(sameYear).toContain('Mar 4');
    expect(sameYear).toContain('09:05');
    expect(sameYear).not.toContain('2026');
    const lastYear = archiveDateText(new Date(2025, 2, 4, 9, 5).getTime(), now);
    expect(lastYear).toContain('2025');
    expect(lastYear).toContain('Mar 4');
  });

  it.each([null, undefined, Number.NaN])('is empty for %s', (missing) => {
    expect(archiveDateText(missing, now)).toBe('');
  });
});

describe('exportFileName', () => {
  it.each([
    ['Ann', '2026-03-04_090500', 'Ann-2026-03-04_090500.velmarinth'],
    ['Ann/Bob: work', '2026-03-04_090500', 'Ann-Bob- work-2026-03-04_090500.velmarinth'],
    ['a\\b*c?d"e<f>g|h', '2026-03-04_090500', 'a-b-c-d-e-f-g-h-2026-03-04_090500.velmarinth'],
    ['Ann', '2026-03-04 09:05:00', 'Ann-2026-03-04-09-05-00.velmarinth'],
    ['Ann', '../x/é', 'Ann-------.velmarinth'],
  ])('%s and %s propose %s', (name, timestamp, proposed) => {
    expect(exportFileName(name, timestamp)).toBe(proposed);
  });
});

describe('verifyReportNotice', () => {
  const report = { ok: true, has_baseline: true, checked: 1234, changed: [], missing: [] };

  it.each([
    [
      'no baseline',
      { ...report, ok: false, has_baseline: false, checked: 0 },
      true,
      /^This archive was made before integrity checks existed, so there's no baseline/,
    ],
    [
      'intact, with digit grouping',
      report,
      true,
      /^Archive intact\. Verified 1,234 files against the record from when it was created, all unchanged\.$/,
    ],
    [
      'two changed and one missing',
      { ...report, ok: false, changed: ['a', 'b'], missing: ['c'] },
      false,
      /^Integrity problem in this archive: 2 changed, 1 missing of 1,234 files\. The drive may be failing/,
    ],
    [
      'only missing',
      { ...report, ok: false, missing: ['c'] },
      false,
      /^Integrity problem in this archive: 1 missing of 1,234 files\./,
    ],
  ])('%s', (_case, given, ok, text) => {
    const notice = verifyReportNotice(given);
    expect(notice.ok).toBe(ok);
    expect(notice.text).toMatch(text);
  });
});

describe('verifyLabel', () => {
  it.each([
    [null, '…'],
    [{ id: 'other', done: 5, total: 10 }, '…'],
    [{ id: 'A', done: 0, total: 0 }, '…'],
    [{ id: 'A', done: 1, total: 3 }, '33%'],
    [{ id: 'A', done: 999, total: 1000 }, '100%'],
  ])('%o shows %s', (progress, label) => {
    expect(verifyLabel(progress, 'A')).toBe(label);
  });
});
