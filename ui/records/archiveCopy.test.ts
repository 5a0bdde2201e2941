import { describe, expect, it } from 'vitest';
import { archiveCopyId, archiveStampOf, hasCopyElsewhere } from './archiveCopy';

describe('archive copies', () => {
  it.each([
    ['U1', null],
    ['U1@2026-01-01_000000', '2026-01-01_000000'],
    ['U1@2026-01-01_000000@0123456789abcdef', '2026-01-01_000000'],
  ])('the archive stamp of %s is %s', (id, stamp) => {
    expect(archiveStampOf(id)).toBe(stamp);
  });

  it('a row is named by its copy id, a record without one by its archive id', () => {
    expect(archiveCopyId({ id: 'U1@T', copy_id: 'U1@T@aa' })).toBe('U1@T@aa');
    expect(archiveCopyId({ id: 'U1@T' })).toBe('U1@T');
  });

  it('only the same archive in another location is a copy elsewhere', () => {
    const a = { id: 'U1@T', location: '/a' };
    expect(hasCopyElsewhere([a, { id: 'U1@T', location: '/b' }], a)).toBe(true);
    expect(hasCopyElsewhere([a, { id: 'U1@T2', location: '/b' }], a)).toBe(false);
    expect(hasCopyElsewhere([a], a)).toBe(false);
  });
});
