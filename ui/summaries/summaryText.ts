// Dates and texts of the summary dialog and card, in the local time zone and the user's locale.
import { clockFields, dateFormat } from '../foundations';
import type { SummaryEntry, SummaryRange } from './summaryStore';

export const DAY_MS = 86_400_000;

export type RangePreset = 'all' | '30d' | '90d';

/** The local calendar date of a moment, as a date field holds it (YYYY-MM-DD). */
export function localDateText(ms: number): string {
  const date = new Date(ms);
  const pad = (n: number) => String(n).padStart(2, '0');
  return `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())}`;
}

function localDayBounds(text: string): [number, number] | null {
  const match = /^(\d{4})-(\d{2})-(\d{2})$/.exec(text);
  if (!match) return null;
  const [year, month, day] = [Number(match[1]), Number(match[2]) - 1, Number(match[3])];
  const start = new Date(year, month, day, 0, 0, 0, 0).getTime();
  const end = new Date(year, month, day, 23, 59, 59, 999).getTime();
  return [start, end];
}

/** From the start of the from date to the end of the to date; an empty date is an open bound. */
export function rangeOf(fromDate: string, toDate: string): SummaryRange {
  return {
    fromMs: localDayBounds(fromDate)?.[0] ?? null,
    toMs: localDayBounds(toDate)?.[1] ?? null,
  };
}

/** The from date of a preset: the local date that many days before now. */
export function presetFromDate(preset: RangePreset, now: number): string {
  if (preset === 'all') return '';
  return localDateText(now - (preset === '30d' ? 30 : 90) * DAY_MS);
}

export function spanDays(firstMs: number | null, lastMs: number | null): number {
  if (firstMs === null || lastMs === null) return 0;
  return (lastMs - firstMs) / DAY_MS;
}

const withYear: Intl.DateTimeFormatOptions = { month: 'short', day: 'numeric', year: 'numeric' };
const withoutYear: Intl.DateTimeFormatOptions = { month: 'short', day: 'numeric' };

/** The whole conversation's dates: one day, or two joined by an en dash. */
export function spanText(firstMs: number | null, lastMs: number | null): string | null {
  if (firstMs === null || lastMs === null) return null;
  const first = new Date(firstMs);
  const last = new Date(lastMs);
  if (localDateText(firstMs) === localDateText(lastMs)) {
    return first.toLocaleDateString(undefined, withYear);
  }
  const start =
    first.getFullYear() === last.getFullYear()
      ? first.toLocaleDateString(undefined, withoutYear)
      : first.toLocaleDateString(undefined, withYear);
  return `${start} – ${last.toLocaleDateString(undefined, withYear)}`;
}

/** When a summary was made: the time alone today, else the month and day before it. */
export function generatedText(generatedAt: number, now: number): string {
  const date = new Date(generatedAt);
  const time = dateFormat(clockFields()).format(date);
  if (localDateText(generatedAt) === localDateText(now)) return time;
  return `${date.toLocaleDateString(undefined, withoutYear)}, ${time}`;
}

const NOT_A_RECORD = 'Not a verbatim record and never part of the verified export.';

/** The card's last line: only what happened to this conversation and to the summary. */
export function summaryFooterText(entry: Pick<SummaryEntry, 'done' | 'error' | 'engine'>): string {
  if (entry.error !== null) return 'No summary was made, and nothing was saved with this backup.';
  const { cloud, label } = entry.engine;
  if (!entry.done) {
    return cloud
      ? `Assistive summary from ${label}. This conversation is being sent there to generate it. ${NOT_A_RECORD}`
      : `Assistive summary, being generated on this computer. ${NOT_A_RECORD}`;
  }
  const made = cloud
    ? `Assistive summary from ${label}. This conversation was sent there to generate it.`
    : 'Assistive summary, generated on this computer.';
  return `${made} ${NOT_A_RECORD} It is saved with this backup; closing the card only hides it.`;
}
