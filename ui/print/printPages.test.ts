import { describe, expect, it } from 'vitest';
import { msg, reaction } from '../conversation/testMessages';
import { file } from '../records/testAttachments';
import { estimatePrintPages, isLargePrint, LARGE_PRINT_MESSAGES } from './printPages';

const short = (count: number) => Array.from({ length: count }, () => msg({ text: 'See you soon' }));

describe('estimatePrintPages', () => {
  it('counts about sixteen short messages to a page, and never less than one page', () => {
    expect(estimatePrintPages([])).toBe(1);
    expect(estimatePrintPages(short(3))).toBe(1);
    expect(estimatePrintPages(short(1_600))).toBeGreaterThanOrEqual(90);
    expect(estimatePrintPages(short(1_600))).toBeLessThanOrEqual(110);
  });

  it('grows with long texts and pictures, and leaves tapbacks out', () => {
    const base = estimatePrintPages(short(320));
    const long = short(320).map((m) => ({ ...m, text: 'word '.repeat(70) }));
    expect(estimatePrintPages(long)).toBeGreaterThan(base * 2);
    const picture = file({ filename: 'IMG_1.JPG', mime_type: 'image/jpeg', path: '/b/IMG_1.JPG' });
    const pictures = short(320).map((m) => ({ ...m, attachments: [picture] }));
    expect(estimatePrintPages(pictures)).toBeGreaterThan(base * 4);
    const tapbacks = [...short(320), ...Array.from({ length: 320 }, () => reaction('m1', 'liked'))];
    expect(estimatePrintPages(tapbacks)).toBe(base);
  });

  it('prints a picture beyond the first 500 as one line', () => {
    const picture = file({ filename: 'IMG_1.JPG', mime_type: 'image/jpeg', path: '/b/IMG_1.JPG' });
    const withPictures = (count: number) =>
      short(count).map((m) => ({ ...m, attachments: [picture] }));
    const step500 = estimatePrintPages(withPictures(500)) - estimatePrintPages(withPictures(400));
    const step1000 =
      estimatePrintPages(withPictures(1_000)) - estimatePrintPages(withPictures(900));
    expect(step1000).toBeLessThan(step500 / 3);
  });
});

describe('isLargePrint', () => {
  it('asks from a few thousand printed messages on, tapbacks not counted', () => {
    expect(isLargePrint(short(LARGE_PRINT_MESSAGES))).toBe(false);
    expect(isLargePrint(short(LARGE_PRINT_MESSAGES + 1))).toBe(true);
    const withTapbacks = [...short(LARGE_PRINT_MESSAGES), reaction('m1', 'liked')];
    expect(isLargePrint(withTapbacks)).toBe(false);
  });
});
