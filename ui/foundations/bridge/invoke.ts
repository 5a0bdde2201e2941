import { BRIDGE_HANDLER, currentHost } from './transport';

export const BRIDGE_MISSING = 'The application bridge is not available.';
export const BRIDGE_GARBLED = 'The application bridge gave an answer that could not be read.';

type Envelope = { ok: true; value: unknown } | { ok: false; error: unknown };

function readEnvelope(reply: unknown): Envelope | null {
  let parsed: unknown = reply;
  if (typeof reply === 'string') {
    try {
      parsed = JSON.parse(reply);
    } catch {
      return null;
    }
  }
  if (typeof parsed !== 'object' || parsed === null || !('ok' in parsed)) return null;
  const record = parsed as Record<string, unknown>;
  if (record.ok === true) return { ok: true, value: record.value ?? null };
  if (record.ok === false) return { ok: false, error: record.error ?? null };
  return null;
}

function transportFailureText(failure: unknown): string {
  if (failure instanceof Error) return failure.message;
  return String(failure);
}

/**
 * Calls a back-end command. Resolves with its JSON result; rejects with the command's own error
 * value unchanged: a text, or for `run_backup` a `BackupError` record.
 */
export async function invokeCommand<T = unknown>(
  command: string,
  args: Record<string, unknown> = {},
): Promise<T> {
  const host = currentHost();
  // Rejections carry the command's error value itself, which is a text rather than an Error.
  /* eslint-disable @typescript-eslint/only-throw-error */
  if (!host) throw BRIDGE_MISSING;
  let reply: unknown;
  try {
    reply = await host.postMessage(BRIDGE_HANDLER, JSON.stringify({ cmd: command, args }));
  } catch (failure) {
    throw transportFailureText(failure);
  }
  const envelope = readEnvelope(reply);
  if (!envelope) throw BRIDGE_GARBLED;
  if (!envelope.ok) throw envelope.error;
  /* eslint-enable @typescript-eslint/only-throw-error */
  return envelope.value as T;
}
