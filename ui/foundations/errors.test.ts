import { describe, expect, it } from 'vitest';
import {
  ENCRYPTED_LOCKED,
  errorLineText,
  errorTextOf,
  isBackupError,
  LOCKED_SENTENCE,
} from './errors';

describe('isBackupError', () => {
  it.each([
    [{ kind: 'device_locked', message: 'Unlock the iPhone.', retryable: true }, true],
    [{ kind: 'x', message: '' }, true],
    [{ kind: 'x' }, false],
    [{ message: 'm' }, false],
    ['Backup failed', false],
    [null, false],
    [undefined, false],
  ])('%j -> %s', (value, expected) => {
    expect(isBackupError(value)).toBe(expected);
  });
});

describe('errorTextOf', () => {
  it.each([
    ['Archive not found.', 'Archive not found.'],
    [ENCRYPTED_LOCKED, ENCRYPTED_LOCKED],
    [{ kind: 'k', message: 'The device went away.', retryable: false }, 'The device went away.'],
    [new Error('boom'), 'boom'],
    [42, '42'],
    [null, 'null'],
  ])('%j -> %s', (value, text) => {
    expect(errorTextOf(value)).toBe(text);
  });
});

describe('errorLineText', () => {
  it('shows the locked marker as a sentence and anything else as it is', () => {
    expect(errorLineText(ENCRYPTED_LOCKED)).toBe(LOCKED_SENTENCE);
    expect(errorLineText('<b>raw</b>')).toBe('<b>raw</b>');
  });
});
