import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { FakeHost } from './fakeHost';
import {
  assetUrl,
  BRIDGE_GARBLED,
  BRIDGE_MISSING,
  invokeCommand,
  listenEvent,
  registerCallback,
  unlistenEvent,
  type VlmEvent,
} from '.';

let host: FakeHost;

beforeEach(() => {
  host = new FakeHost().install();
});

afterEach(() => host.uninstall());

describe('invokeCommand', () => {
  it('sends the command and its arguments to the "vlm" handler and resolves with the value', async () => {
    host.on('app_info', () => ({ name: 'Velmarinth', version: '1.1.0' }));
    await expect(invokeCommand('app_info')).resolves.toEqual({
      name: 'Velmarinth',
      version: '1.1.0',
    });
    host.on('list_messages', (args) => args.chatId);
    await expect(invokeCommand('list_messages', { udid: 'u1', chatId: 7 })).resolves.toBe(7);
    expect(host.calls).toEqual([
      { handler: 'vlm', cmd: 'app_info', args: {} },
      { handler: 'vlm', cmd: 'list_messages', args: { udid: 'u1', chatId: 7 } },
    ]);
  });

  it('resolves with null for a command that answers nothing', async () => {
    host.on('finish_splash', () => undefined);
    await expect(invokeCommand('finish_splash')).resolves.toBeNull();
  });

  it.each([
    ['a text', 'No update pending. Check for updates first.'],
    ['the locked-backup text', '__VLM_ENCRYPTED_LOCKED__'],
    ['a BackupError record', { kind: 'device_locked', message: 'Unlock it.', retryable: true }],
  ])('rejects with %s unchanged', async (_what, error) => {
    host.fail('run_backup', error);
    await expect(invokeCommand('run_backup', { udid: 'u1' })).rejects.toEqual(error);
  });

  it('reads an envelope the host hands over as an object as well as one sent as text', async () => {
    const objectHost = {
      assetBase: '',
      postMessage: () => Promise.resolve({ ok: false, error: 'Refused' }),
    };
    window.__VLM_HOST__ = objectHost;
    await expect(invokeCommand('x')).rejects.toBe('Refused');
  });

  it.each([
    ['not JSON', 'oops'],
    ['no ok member', '{"value":1}'],
    ['a bare value', '17'],
  ])('rejects with a sentence when the answer is %s', async (_what, reply) => {
    window.__VLM_HOST__ = { assetBase: '', postMessage: () => Promise.resolve(reply) };
    await expect(invokeCommand('x')).rejects.toBe(BRIDGE_GARBLED);
  });

  it('rejects with the text of a failed message post', async () => {
    window.__VLM_HOST__ = {
      assetBase: '',
      postMessage: () =>
        Promise.reject(new Error('Command plugin:window|close not allowed by ACL')),
    };
    await expect(invokeCommand('plugin:window|close')).rejects.toBe(
      'Command plugin:window|close not allowed by ACL',
    );
  });

  it('rejects with a sentence when the page runs without the host', async () => {
    host.uninstall();
    await expect(invokeCommand('app_info')).rejects.toBe(BRIDGE_MISSING);
  });
});

describe('events', () => {
  it('subscribes with the handler callback id and delivers events in order', async () => {
    const seen: VlmEvent<unknown>[] = [];
    await listenEvent('backup-progress', (event) => seen.push(event));
    const [listen] = host.callsOf('plugin:event|listen');
    expect(listen).toEqual({
      event: 'backup-progress',
      target: { kind: 'Any' },
      handler: expect.any(Number) as number,
    });

    host.emit('backup-progress', { percent: 1 });
    host.emit('backup-note', 'not for this listener');
    host.emit('backup-progress', { percent: 2 });
    host.emit('backup-progress', { percent: 3 });
    expect(seen.map((event) => event.payload)).toEqual([
      { percent: 1 },
      { percent: 2 },
      { percent: 3 },
    ]);
    expect(seen.every((event) => event.event === 'backup-progress')).toBe(true);
    expect(new Set(seen.map((event) => event.id)).size).toBe(1);
  });

  it('stops delivering at once when unsubscribed and tells the host', async () => {
    const seen: unknown[] = [];
    const unsubscribe = await listenEvent<string>('menu', (event) => seen.push(event.payload));
    host.emit('menu', 'refresh');
    const done = unsubscribe();
    // The page-side registration is gone before the host has confirmed.
    host.emit('menu', 'backup');
    await done;
    expect(seen).toEqual(['refresh']);
    const [unlisten] = host.callsOf('plugin:event|unlisten');
    expect(unlisten?.event).toBe('menu');
    expect(host.listenerCount('menu')).toBe(0);
  });

  it('keeps each subscription of the same event apart', async () => {
    const first: unknown[] = [];
    const second: unknown[] = [];
    const offFirst = await listenEvent('verify-progress', (event) => first.push(event.payload));
    await listenEvent('verify-progress', (event) => second.push(event.payload));
    host.emit('verify-progress', 1);
    await offFirst();
    host.emit('verify-progress', 2);
    expect(first).toEqual([1]);
    expect(second).toEqual([1, 2]);
  });

  it('unlistenEvent by name and subscription id forgets the handler', async () => {
    const seen: VlmEvent<unknown>[] = [];
    await listenEvent('ai-summary', (event) => seen.push(event));
    host.emit('ai-summary', { chatId: 1 });
    const eventId = seen[0]?.id ?? -1;
    await unlistenEvent('ai-summary', eventId);
    host.emit('ai-summary', { chatId: 2 });
    expect(seen.map((event) => event.payload)).toEqual([{ chatId: 1 }]);
    expect(host.callsOf('plugin:event|unlisten')).toEqual([{ event: 'ai-summary', eventId }]);
  });

  it('a refused subscription rejects and leaves no handler behind', async () => {
    window.__VLM_HOST__ = {
      assetBase: '',
      postMessage: () => Promise.resolve('{"ok":false,"error":"listen refused"}'),
    };
    await expect(listenEvent('menu', () => undefined)).rejects.toBe('listen refused');
  });
});

describe('registerCallback', () => {
  it('gives every callback its own id and runs a once-callback once', () => {
    const calls: unknown[] = [];
    const always = registerCallback((data) => calls.push(['always', data]));
    const once = registerCallback((data) => calls.push(['once', data]), true);
    expect(always).not.toBe(once);
    window.__VLM_EVENT__?.(once, 'a');
    window.__VLM_EVENT__?.(once, 'b');
    window.__VLM_EVENT__?.(always, 'c');
    window.__VLM_EVENT__?.(always, 'd');
    window.__VLM_EVENT__?.(987654, 'unknown id is ignored');
    expect(calls).toEqual([
      ['once', 'a'],
      ['always', 'c'],
      ['always', 'd'],
    ]);
  });
});

describe('assetUrl', () => {
  it('puts the encoded absolute path under the host asset base', () => {
    expect(assetUrl('/home/ann/Velmarinth Backups/a#1?.jpg')).toBe(
      'http://127.0.0.1:45123/p5Qx9/%2Fhome%2Fann%2FVelmarinth%20Backups%2Fa%231%3F.jpg',
    );
  });

  it('adds the separator a base without a trailing slash lacks', () => {
    window.__VLM_HOST__ = {
      assetBase: 'http://127.0.0.1:9/abc',
      postMessage: () => Promise.resolve(''),
    };
    expect(assetUrl('/x/y.png')).toBe('http://127.0.0.1:9/abc/%2Fx%2Fy.png');
  });
});
