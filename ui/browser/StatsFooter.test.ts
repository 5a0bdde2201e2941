import { describe, expect, it } from 'vitest';
import { monthYearText } from '../records';
import { statsLines } from './StatsFooter';

describe('statsLines', () => {
  const jan = Date.UTC(2024, 0, 15);
  const jun = Date.UTC(2024, 5, 15);
  const range = `${monthYearText(jan)} – ${monthYearText(jun)}`;
  it.each([
    [1, 1, 1, ['1 conversation · 1 message', `${range} · 1 attachment`]],
    [0, 0, 0, ['0 conversations · 0 messages', `${range} · 0 attachments`]],
    [2, 1, 12_345, ['2 conversations · 1 message', `${range} · 12,345 attachments`]],
    [1, 22_000, 1, ['1 conversation · 22,000 messages', `${range} · 1 attachment`]],
  ])('%d chats, %d messages, %d attachments', (chats, messages, attachments, lines) => {
    const stats = {
      chat_count: chats,
      message_count: messages,
      attachment_count: attachments,
      earliest_ms: jan,
      latest_ms: jun,
    };
    expect(statsLines(stats)).toEqual(lines);
  });

  it('leaves out the range line without both dates', () => {
    const stats = {
      chat_count: 1,
      message_count: 3,
      attachment_count: 1,
      earliest_ms: null,
      latest_ms: Date.UTC(2024, 0, 1),
    };
    expect(statsLines(stats)).toEqual(['1 conversation · 3 messages']);
  });
});
