import { describe, expect, it } from 'vitest';
import { browserMenuAction } from './menu';

describe('browserMenuAction', () => {
  it.each([
    // payload, a conversation selected, solo mode, action
    ['print', true, false, 'print'],
    ['print', false, false, null],
    ['export-pdf', true, true, 'export-pdf'],
    ['export-csv', false, false, null],
    ['export-txt', true, false, 'export-txt'],
    ['find', false, false, 'find'],
    ['find', true, true, null],
    ['refresh', true, false, null],
    [42, true, false, null],
  ])('%s (selected %s, solo %s) → %s', (payload, selected, solo, action) => {
    expect(browserMenuAction(payload, selected, solo)).toBe(action);
  });
});
