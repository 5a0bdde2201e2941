import { describe, expect, it } from 'vitest';
import { archiveCountsText, firstBackupDurationText } from '../records';

const USB_BYTES_PER_MINUTE = 20_000_000 * 60;

describe('firstBackupDurationText', () => {
  it.each([
    // bytes, over Wi-Fi, text
    [2_000_000_000, false, 'about 5 minutes'],
    [30_000_000_000, false, 'about 25 minutes'],
    [30_000_000_000, true, 'about 1.5 hours'],
    [64_000_000_000, false, 'about 55 minutes'],
    [64_000_000_000, true, 'about 3.5 hours'],
    // 12.5 minutes: halves round up
    [12.5 * USB_BYTES_PER_MINUTE, false, 'about 15 minutes'],
    // the 8-minute boundary: below it the floor of 5, at it the nearest five
    [7.99 * USB_BYTES_PER_MINUTE, false, 'about 5 minutes'],
    [8 * USB_BYTES_PER_MINUTE, false, 'about 10 minutes'],
    // the 75-minute boundary: minutes below, hours from it (2.5 half hours round up to 1.5 h)
    [74.9 * USB_BYTES_PER_MINUTE, false, 'about 75 minutes'],
    [75 * USB_BYTES_PER_MINUTE, false, 'about 1.5 hours'],
    [120 * USB_BYTES_PER_MINUTE, false, 'about 2 hours'],
  ])('%d bytes, Wi-Fi %s: %s', (bytes, network, text) => {
    expect(firstBackupDurationText(bytes, network)).toBe(text);
  });
});

describe('archiveCountsText', () => {
  const counts = (
    conversation_count: number | null,
    visible_message_count: number | null,
    message_count = 0,
  ) => ({ conversation_count, visible_message_count, message_count });

  it.each([
    [counts(1, 1), '1 conversation · 1 message'],
    [counts(12, 3456), '12 conversations · 3,456 messages'],
    [counts(null, null, 1200), '1,200 messages'],
    [counts(null, null, 1), '1 message'],
    [counts(0, null, 9), '0 conversations'],
    [counts(null, 2, 9), '2 messages'],
  ])('%o gives %s', (archive, text) => {
    expect(archiveCountsText(archive)).toBe(text);
  });
});
