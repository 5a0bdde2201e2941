import { describe, expect, it } from 'vitest';
import {
  carriedRange,
  deletedRuns,
  firstRange,
  keptIndex,
  layoutRows,
  newestRange,
  opensSeparator,
  rangeAfterLoad,
  reactionsByTarget,
  WINDOW_LIMIT,
  type DrawnRange,
} from './paneModel';
import { msg, reaction } from './testMessages';

describe('reactionsByTarget', () => {
  const kinds = (list: ReturnType<typeof reactionsByTarget>, guid: string) =>
    (list.get(guid) ?? []).map((entry) => `${entry.reaction.kind}:${entry.sender ?? 'me'}`);

  it('a removal cancels the latest earlier match by the same sender only', () => {
    const records = [
      msg({ guid: 'T' }),
      reaction('T', 'loved', { sender: 'ann' }),
      reaction('T', 'loved', { sender: 'bob' }),
      reaction('T', 'liked', { sender: 'ann' }),
      reaction('T', 'loved', { sender: 'ann' }),
      reaction('T', 'loved', { sender: 'ann' }, { is_removal: true }),
      // Removal of something never given, and by me of Ann's: nothing to cancel.
      reaction('T', 'laughed', { sender: 'ann' }, { is_removal: true }),
      reaction('T', 'liked', { is_from_me: true, sender: null }, { is_removal: true }),
    ];
    expect(kinds(reactionsByTarget(records), 'T')).toEqual(['loved:ann', 'loved:bob', 'liked:ann']);
  });

  it('emoji removals match the emoji; other targets are untouched', () => {
    const records = [
      reaction('T', 'emoji', { sender: 'ann' }, { emoji: '🎉' }),
      reaction('T', 'emoji', { sender: 'ann' }, { emoji: '🔥' }),
      reaction('U', 'emoji', { sender: 'ann' }, { emoji: '🎉' }),
      reaction('T', 'emoji', { sender: 'ann' }, { emoji: '🎉', is_removal: true }),
    ];
    const map = reactionsByTarget(records);
    expect(map.get('T')?.map((e) => e.reaction.emoji)).toEqual(['🔥']);
    expect(map.get('U')?.map((e) => e.reaction.emoji)).toEqual(['🎉']);
  });

  it('a removal before its reaction cancels nothing', () => {
    const records = [
      reaction('T', 'loved', { sender: 'ann' }, { is_removal: true }),
      reaction('T', 'loved', { sender: 'ann' }),
    ];
    expect(kinds(reactionsByTarget(records), 'T')).toEqual(['loved:ann']);
  });
});

describe('the drawn window', () => {
  const size = (range: DrawnRange) => range.end - range.start;

  it('grows by 300 from the newest message to the whole conversation', () => {
    const seen: number[] = [];
    let range = firstRange(1000, -1);
    for (;;) {
      expect(range.end).toBe(1000);
      seen.push(size(range));
      if (range.start === 0) break;
      range = rangeAfterLoad(range, 1000, 'earlier');
    }
    expect(seen).toEqual([300, 600, 900, 1000]);
  });

  it.each([
    // visible, target index, drawn slice
    ['a hit deep in the conversation', 20_000, 9_000, { start: 8_700, end: 9_301 }],
    ['a hit on the oldest message', 20_000, 0, { start: 0, end: 301 }],
    ['a hit among the newest', 20_000, 19_900, { start: 19_600, end: 20_000 }],
    ['a target that is not visible', 20_000, -1, { start: 19_700, end: 20_000 }],
    ['a conversation shorter than a window', 120, -1, { start: 0, end: 120 }],
  ])('%s draws a bounded window around it', (_what, count, index, range) => {
    expect(firstRange(count, index)).toEqual(range);
  });

  it('each side of a target window grows on its own until it meets an end', () => {
    let range = rangeAfterLoad(firstRange(1000, 100), 1000, 'later');
    expect(range).toEqual({ start: 0, end: 701 });
    range = rangeAfterLoad(range, 1000, 'later');
    expect(range).toEqual({ start: 0, end: 1000 });
  });

  it.each([
    ['later', 9_000, { start: 14_101, end: 15_301 }, { start: 8_700, end: 9_301 }],
    ['earlier', 9_000, { start: 2_700, end: 3_900 }, { start: 8_700, end: 9_301 }],
    ['earlier', -1, { start: 13_700, end: 14_900 }, { start: 19_700, end: 20_000 }],
  ] as const)(
    'loading %s twenty times from index %d keeps the window bounded, dropping the other end',
    (side, index, after, first) => {
      let range = firstRange(20_000, index);
      expect(range).toEqual(first);
      for (let press = 0; press < 20; press += 1) {
        const next = rangeAfterLoad(range, 20_000, side);
        expect(size(next)).toBeLessThanOrEqual(WINDOW_LIMIT);
        // The window only ever moves the way it was asked to.
        if (side === 'later') expect(next.start).toBeGreaterThanOrEqual(range.start);
        else expect(next.end).toBeLessThanOrEqual(range.end);
        range = next;
      }
      expect(range).toEqual(after);
    },
  );

  it('stops at either end of the conversation with a full window', () => {
    let range: DrawnRange = { start: 18_500, end: 19_700 };
    range = rangeAfterLoad(range, 20_000, 'later');
    expect(range).toEqual({ start: 18_800, end: 20_000 });
    expect(rangeAfterLoad(range, 20_000, 'later')).toEqual(range);
    range = rangeAfterLoad({ start: 200, end: 1_400 }, 20_000, 'earlier');
    expect(range).toEqual({ start: 0, end: 1_200 });
    expect(rangeAfterLoad(range, 20_000, 'earlier')).toEqual(range);
  });

  it('a range loaded on a longer list than is shown now stays inside it', () => {
    expect(rangeAfterLoad({ start: 900, end: 1_500 }, 1_000, 'later')).toEqual({
      start: 900,
      end: 1_000,
    });
  });

  it('the jump to the newest draws the newest 300', () => {
    expect(newestRange(20_000)).toEqual({ start: 19_700, end: 20_000 });
    expect(newestRange(40)).toEqual({ start: 0, end: 40 });
  });

  it.each([
    ['a message still drawn stays', { start: 300, end: 1_500 }, 700, 700],
    ['one dropped at the start gives way to the new first', { start: 300, end: 1_500 }, 10, 300],
    ['one dropped at the end gives way to the new last', { start: 0, end: 1_200 }, 1_400, 1_199],
    ['nothing drawn', { start: 0, end: 0 }, 5, -1],
  ])('the kept message: %s', (_what, range, top, kept) => {
    expect(keptIndex(range, top)).toBe(kept);
  });
});

describe('layoutRows', () => {
  const t0 = Date.UTC(2024, 0, 1);
  it('puts a separator only after a gap of more than ten minutes', () => {
    const rows = layoutRows(
      [
        msg({ date_ms: t0 }),
        msg({ date_ms: t0 + 600_000 }),
        msg({ date_ms: t0 + 1_200_001 }),
        msg({ date_ms: null }),
        msg({ date_ms: t0 + 1_200_002 }),
      ],
      false,
    );
    expect(rows.map((row) => row.separator)).toEqual([true, false, true, false, true]);
  });

  // The suites run in Europe/Berlin (UTC+1 in winter, +2 in summer): local days are not UTC's.
  const at = (iso: string) => Date.parse(iso);
  it.each([
    ['ten minutes exactly, the same day', '2024-01-01T10:00:00Z', '2024-01-01T10:10:00Z', false],
    ['ten minutes and a millisecond', '2024-01-01T10:00:00Z', '2024-01-01T10:10:00.001Z', true],
    [
      '23:55 then 00:03 where the reader lives',
      '2024-01-01T22:55:00Z',
      '2024-01-01T23:03:00Z',
      true,
    ],
    [
      'one millisecond across local midnight',
      '2024-01-01T22:59:59.999Z',
      '2024-01-01T23:00:00Z',
      true,
    ],
    [
      'across midnight in UTC only: 00:55 then 01:03',
      '2024-01-01T23:55:00Z',
      '2024-01-02T00:03:00Z',
      false,
    ],
    ['local midnight in summer time', '2024-07-01T21:58:00Z', '2024-07-01T22:01:00Z', true],
    ['the night the clocks go back', '2024-10-26T21:59:00Z', '2024-10-26T22:01:00Z', true],
    ['the hour that repeats', '2024-10-27T00:55:00Z', '2024-10-27T01:05:00Z', false],
    ['a new year', '2024-12-31T22:58:00Z', '2024-12-31T23:02:00Z', true],
  ])('separator: %s', (_what, previous, current, expected) => {
    expect(opensSeparator(msg({ date_ms: at(current) }), msg({ date_ms: at(previous) }))).toBe(
      expected,
    );
  });

  it('separator: the first drawn message, a message after one without a date, none without a date', () => {
    expect(opensSeparator(msg({ date_ms: 0 }), undefined)).toBe(true);
    expect(opensSeparator(msg({ date_ms: 5 }), msg({ date_ms: null }))).toBe(true);
    expect(opensSeparator(msg({ date_ms: null }), msg({ date_ms: 5 }))).toBe(false);
    expect(opensSeparator(msg({ date_ms: null }), undefined)).toBe(false);
  });

  it('a chain a few minutes apart gets a separator at local midnight', () => {
    const chain = [0, 4, 8, 12, 16].map((minute) => at('2024-03-10T22:52:00Z') + minute * 60_000);
    const rows = layoutRows(
      chain.map((date_ms) => msg({ date_ms })),
      false,
    );
    // 23:52, 23:56, 00:00, 00:04, 00:08 in Berlin
    expect(rows.map((row) => row.separator)).toEqual([true, false, true, false, false]);
  });

  it('batches by sender and names the sender once per batch in a group', () => {
    const rows = layoutRows(
      [
        msg({ sender: 'ann' }),
        msg({ sender: 'ann' }),
        msg({ sender: 'bob' }),
        msg({ is_from_me: true, sender: null }),
        msg({ is_from_me: true, sender: null }),
      ],
      true,
    );
    expect(rows.map((r) => [r.showSenderName, r.isFirstInBatch, r.isLastInBatch, r.gap])).toEqual([
      [true, true, false, 0],
      [false, false, true, 2],
      [true, true, true, 12],
      [false, true, false, 12],
      [false, false, true, 2],
    ]);
    expect(layoutRows([msg({ sender: 'ann' })], false)[0]?.showSenderName).toBe(false);
  });

  it('cuts deleted messages into one box per run', () => {
    const rows = layoutRows(
      [
        msg(),
        msg({ is_deleted: true }),
        msg({ is_deleted: true }),
        msg({ is_deleted: true }),
        msg(),
        msg({ is_deleted: true }),
      ],
      false,
    );
    expect(deletedRuns(rows).map((run) => [run.deleted, run.rows.length])).toEqual([
      [false, 1],
      [true, 3],
      [false, 1],
      [true, 1],
    ]);
    // The first message inside a box sits at the box's top.
    expect(rows[1]?.gap).toBe(0);
  });
});

describe('carriedRange', () => {
  const ids = (from: number, to: number) =>
    Array.from({ length: to - from + 1 }, (_, i) => msg({ id: from + i }));
  const newest = ids(701, 1000);
  const around = ids(401, 700);
  const whole = ids(1, 1000);
  const earlier = { side: 'earlier', count: 300 } as const;

  it.each([
    [
      'moves with the messages added before',
      newest,
      whole,
      { start: 0, end: 300 },
      null,
      { start: 700, end: 1000 },
    ],
    [
      'then answers a waiting press',
      newest,
      whole,
      { start: 0, end: 300 },
      earlier,
      { start: 400, end: 1000 },
    ],
    [
      'and the rest of a press the part held too few for',
      newest,
      whole,
      { start: 0, end: 300 },
      { side: 'earlier', count: 120 },
      { start: 580, end: 1000 },
    ],
    [
      'moves with the messages added on both sides of a window around a hit',
      around,
      whole,
      { start: 50, end: 250 },
      null,
      { start: 450, end: 650 },
    ],
    [
      'answers a press for later messages there',
      around,
      whole,
      { start: 0, end: 300 },
      { side: 'later', count: 300 },
      { start: 400, end: 1000 },
    ],
    [
      'and the jump to the newest',
      around,
      whole,
      { start: 0, end: 300 },
      { side: 'newest' },
      { start: 700, end: 1000 },
    ],
    [
      'keeps a range within the same list',
      newest,
      newest,
      { start: 100, end: 300 },
      null,
      { start: 100, end: 300 },
    ],
    ['not for a list ending elsewhere', newest, ids(1, 999), { start: 0, end: 300 }, null, null],
    ['not for a list that lost messages', whole, newest, { start: 700, end: 1000 }, null, null],
    [
      'not for a list without the window',
      around,
      ids(501, 1000),
      { start: 0, end: 300 },
      null,
      null,
    ],
    [
      'not where a drawn message differs',
      newest,
      [...ids(1, 800), msg({ id: 5000 }), ...ids(802, 1000)],
      { start: 0, end: 300 },
      null,
      null,
    ],
    ['not from an empty list', [], whole, { start: 0, end: 0 }, null, null],
  ] as const)('%s', (_, before, after, range, asked, carried) => {
    expect(carriedRange(before, after, range, asked)).toEqual(carried);
  });
});
