// The notice at start when the last backup did not finish: the application quit, the session ended
// or the process died while it ran.
import { isRecord } from '../foundations';

export interface UnfinishedBackup {
  udid: string;
  started_ms: number;
  stopped_ms: number | null;
}

export function isUnfinishedBackup(value: unknown): value is UnfinishedBackup {
  if (!isRecord<Record<string, unknown>>(value)) return false;
  return (
    typeof value.udid === 'string' &&
    typeof value.started_ms === 'number' &&
    (value.stopped_ms === null || typeof value.stopped_ms === 'number')
  );
}

function whenText(ms: number): string {
  return new Date(ms).toLocaleString(undefined, {
    year: 'numeric',
    month: 'short',
    day: 'numeric',
    hour: '2-digit',
    minute: '2-digit',
  });
}

export function unfinishedBackupText(mark: UnfinishedBackup): string {
  const when =
    mark.stopped_ms !== null
      ? `it was stopped on ${whenText(mark.stopped_ms)} when Velmarinth quit`
      : `it started on ${whenText(mark.started_ms)} and was cut off`;
  return `The last backup did not finish: ${when}. Your previous archives are untouched. Back up again to get a new archive.`;
}
