// Turning a rejected command into what a view shows.

/** The one record-shaped failure: `run_backup`'s. */
export interface BackupError {
  kind: string;
  message: string;
  retryable: boolean;
}

/** The text a command answers with when the backup needs its password first. */
export const ENCRYPTED_LOCKED = '__VLM_ENCRYPTED_LOCKED__';

/** What the user reads in place of the locked text, which is a signal and never shown. */
export const LOCKED_SENTENCE =
  'That backup is encrypted. Open it and enter the backup password first.';

export function isBackupError(value: unknown): value is BackupError {
  return typeof value === 'object' && value !== null && 'kind' in value && 'message' in value;
}

/** The rejection value as text; command errors are already sentences for the user. */
export function errorTextOf(value: unknown): string {
  if (typeof value === 'string') return value;
  // A record or an Error would otherwise read "[object Object]" or "Error: …".
  if (value instanceof Error) return value.message;
  if (typeof value === 'object' && value !== null && 'message' in value) {
    if (typeof value.message === 'string') return value.message;
  }
  return String(value);
}

/** A failure as an error line shows it: its text, with the locked text as its sentence. */
export function errorLineText(value: unknown): string {
  const text = errorTextOf(value);
  return text === ENCRYPTED_LOCKED ? LOCKED_SENTENCE : text;
}
