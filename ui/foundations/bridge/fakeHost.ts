// A stand-in for the desktop host, for tests: answers commands the way the real bridge does.
import type { VlmHost } from './transport';

export type CommandHandler = (args: Record<string, unknown>) => unknown;

/** Thrown by a command handler to answer with `{ok: false, error}`. */
export class CommandFailure extends Error {
  constructor(readonly error: unknown) {
    super('command failed');
  }
}

export interface RecordedCall {
  handler: string;
  cmd: string;
  args: Record<string, unknown>;
}

export class FakeHost implements VlmHost {
  readonly assetBase = 'http://127.0.0.1:45123/p5Qx9/';
  readonly calls: RecordedCall[] = [];
  private readonly handlers = new Map<string, CommandHandler>();
  private readonly listeners = new Map<number, { event: string; callbackId: number }>();
  private lastEventId = 40;

  /** Answers `cmd` with whatever `handler` returns (or with its `CommandFailure`). */
  on(cmd: string, handler: CommandHandler): this {
    this.handlers.set(cmd, handler);
    return this;
  }

  fail(cmd: string, error: unknown): this {
    return this.on(cmd, () => {
      throw new CommandFailure(error);
    });
  }

  install(): this {
    window.__VLM_HOST__ = this;
    return this;
  }

  uninstall(): void {
    delete window.__VLM_HOST__;
  }

  callsOf(cmd: string): Record<string, unknown>[] {
    return this.calls.filter((call) => call.cmd === cmd).map((call) => call.args);
  }

  listenerCount(event: string): number {
    return [...this.listeners.values()].filter((listener) => listener.event === event).length;
  }

  async postMessage(handler: string, body: string): Promise<string> {
    const { cmd, args } = JSON.parse(body) as { cmd: string; args: Record<string, unknown> };
    this.calls.push({ handler, cmd, args });
    try {
      return JSON.stringify({ ok: true, value: (await this.answer(cmd, args)) ?? null });
    } catch (failure) {
      if (failure instanceof CommandFailure) {
        return JSON.stringify({ ok: false, error: failure.error });
      }
      throw failure;
    }
  }

  /** Delivers an event to every current listener, as the host does by evaluating script. */
  emit(event: string, payload: unknown): void {
    for (const [id, listener] of this.listeners) {
      if (listener.event !== event) continue;
      const delivered: unknown = JSON.parse(JSON.stringify({ event, id, payload }));
      window.__VLM_EVENT__?.(listener.callbackId, delivered);
    }
  }

  private answer(cmd: string, args: Record<string, unknown>): unknown {
    if (cmd === 'plugin:event|listen') {
      this.lastEventId += 1;
      this.listeners.set(this.lastEventId, {
        event: String(args.event),
        callbackId: Number(args.handler),
      });
      return this.lastEventId;
    }
    if (cmd === 'plugin:event|unlisten') {
      this.listeners.delete(Number(args.eventId));
      return null;
    }
    const handler = this.handlers.get(cmd);
    if (!handler) throw new CommandFailure(`Unknown command: ${cmd}`);
    return handler(args);
  }
}
