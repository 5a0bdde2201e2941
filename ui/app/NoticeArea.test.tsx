import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import type { FakeHost } from '../foundations/bridge/fakeHost';
import {
  queryButton,
  render,
  settle,
  type Rendered,
  deferred,
  device,
  rootHost,
  STORAGE,
} from '../testing';
import { setPlatformForTests } from '../foundations';
import { RootStore } from '../state';
import { RootView } from './RootView';
import { SUPPORT_ADDRESS } from './supportAddress';
import type { UpdateInfo } from '../records';

const WINDOWS_AGENT = 'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 Edg/120.0';
const UPDATE: UpdateInfo = { version: '1.2.0', notes: 'Faster search', date: null };

let host: FakeHost;
let store: RootStore;
let view: Rendered | undefined;

beforeEach(() => {
  localStorage.clear();
  setPlatformForTests('X11; Linux x86_64');
  host = rootHost();
  store = new RootStore();
});

afterEach(() => {
  view?.unmount();
  view = undefined;
  host.uninstall();
});

async function show(): Promise<HTMLElement> {
  view = render(<RootView store={store} />);
  await settle();
  return view.container;
}

const notice = (root: HTMLElement, kind: string) =>
  root.querySelector<HTMLElement>(`[data-notice="${kind}"]`);
const click = (element: Element | null | undefined) =>
  settle(() => element?.dispatchEvent(new MouseEvent('click', { bubbles: true })));
const menu = (id: string) => settle(() => host.emit('menu', id));

describe('the update notice', () => {
  it('comes from the start-up check, and a failed or empty check shows nothing', async () => {
    host.fail('check_for_update', 'offline');
    const root = await show();
    expect(root.querySelector('section[aria-label="Notices"]')).toBeNull();
  });

  it('renders the notes as text with their line breaks, never as markup', async () => {
    const notes = 'First line <img src=x onerror="window.hit=1">\nSecond line';
    host.on('check_for_update', () => ({ ...UPDATE, notes }));
    const root = await show();
    const box = notice(root, 'update');
    expect(box?.textContent).toContain('Velmarinth 1.2.0 is available.');
    await click(queryButton(root, "What's new"));
    const shown = root.querySelector('[data-part="update-notes"]');
    expect(shown?.textContent).toBe(notes);
    expect(shown?.querySelector('img')).toBeNull();
    expect(queryButton(root, 'Hide notes')).toBeDefined();
  });

  it.each([
    [{ downloaded: 1000, total: null }, '35%', 'Downloading… 1 KB'],
    [{ downloaded: 1000, total: 0 }, '35%', 'Downloading… 1 KB'],
    [{ downloaded: 3 * 2 ** 20, total: 2 * 2 ** 20 }, '100%', 'Downloading… 150% · 3 MB of 2 MB'],
    [{ downloaded: 2 ** 20, total: 4 * 2 ** 20 }, '25%', 'Downloading… 25% · 1 MB of 4 MB'],
  ])('progress %j fills %s and reads %s', async (payload, width, text) => {
    host.on('check_for_update', () => UPDATE).on('install_update', () => deferred().promise);
    const root = await show();
    await click(queryButton(root, 'Restart & Install'));
    expect(queryButton(root, 'Installing…')?.disabled).toBe(true);
    await settle(() => host.emit('update-progress', payload));
    const fill = root.querySelector<HTMLElement>('[data-part="update-fill"]');
    expect(fill?.style.width).toBe(width);
    expect(fill?.parentElement?.nextElementSibling?.textContent).toBe(text);
  });

  it('a failed install says why in red and lets the button work again', async () => {
    host.on('check_for_update', () => UPDATE).fail('install_update', 'Signature check failed.');
    const root = await show();
    await click(queryButton(root, 'Restart & Install'));
    expect(notice(root, 'error')?.textContent).toContain(
      "Couldn't install the update: Signature check failed.",
    );
    expect(notice(root, 'error')?.getAttribute('role')).toBe('alert');
    expect(queryButton(root, 'Restart & Install')?.disabled).toBe(false);
    expect(root.querySelector('[data-part="update-fill"]')).toBeNull();
  });

  it('is held while a backup runs', async () => {
    host.on('check_for_update', () => UPDATE);
    const root = await show();
    await settle(() => store.update({ backingUpUdid: 'A' }));
    const install = queryButton(root, 'Restart & Install');
    expect(install?.disabled).toBe(true);
    expect(install?.title).toBe('Finish the backup first');
  });
});

describe('"check-updates"', () => {
  it('answering null keeps a shown notice and says so in green', async () => {
    host.on('check_for_update', () => UPDATE);
    const root = await show();
    host.on('check_for_update', () => null);
    await menu('check-updates');
    expect(notice(root, 'update')).not.toBeNull();
    expect(notice(root, 'success')?.textContent).toContain("You're up to date.");
    expect(notice(root, 'success')?.getAttribute('role')).toBe('status');
  });

  it('shows "Checking…" while it waits, then the found update with no green notice', async () => {
    const root = await show();
    const answer = deferred<UpdateInfo | null>();
    host.on('check_for_update', () => answer.promise);
    await menu('check-updates');
    expect(notice(root, 'success')?.textContent).toContain('Checking for updates…');
    await settle(() => answer.resolve(UPDATE));
    expect(notice(root, 'success')).toBeNull();
    expect(notice(root, 'update')).not.toBeNull();
  });

  it('a failed check is a green notice, not a red one', async () => {
    const root = await show();
    host.fail('check_for_update', 'timeout');
    await menu('check-updates');
    expect(notice(root, 'success')?.textContent).toContain(
      "Couldn't check for updates right now. Please try again later.",
    );
    expect(notice(root, 'error')).toBeNull();
  });
});

describe('"report-problem"', () => {
  const opened = () => {
    const url = String(host.callsOf('plugin:opener|open_url').at(-1)?.url);
    const query = new URLSearchParams(url.slice(url.indexOf('?') + 1));
    return { url, subject: query.get('subject'), body: query.get('body')?.split('\n') ?? [] };
  };

  it('on Windows with app_info failing: "?" in the subject and "unknown" in the eighth line', async () => {
    setPlatformForTests(WINDOWS_AGENT);
    host.fail('app_info', 'no').on('apple_driver_present', () => true);
    await show();
    await menu('report-problem');
    const { url, subject, body } = opened();
    expect(url.startsWith(`mailto:${SUPPORT_ADDRESS}?subject=`)).toBe(true);
    expect(subject).toBe('Velmarinth problem report (v?, Windows)');
    expect(body[7]).toBe('Velmarinth unknown on Windows');
  });

  it.each([
    ['errorText first', { errorText: 'E', backupFailure: { kind: 'other', message: 'F' } }, 'E'],
    ['then the backup failure', { backupFailure: { kind: 'other', message: 'F' } }, 'F'],
    ['else none', {}, 'none'],
    [
      'the locked marker raw',
      { errorText: '__VLM_ENCRYPTED_LOCKED__' },
      '__VLM_ENCRYPTED_LOCKED__',
    ],
  ])('last error: %s', async (_name, patch, shown) => {
    host.on('app_info', () => ({ name: 'Velmarinth', version: '1.1.0' }));
    await show();
    await settle(() => store.update(patch as never));
    await menu('report-problem');
    const { subject, body } = opened();
    expect(subject).toBe('Velmarinth problem report (v1.1.0, Linux)');
    expect(body[8]).toBe(`Last error shown: ${shown}`);
  });

  it("keeps '()!~* unencoded in the body and ignores a refused open", async () => {
    host
      .on('app_info', () => ({ name: 'Velmarinth', version: '1.1.0' }))
      .fail('plugin:opener|open_url', 'refused');
    await show();
    await settle(() => store.update({ errorText: "it's (odd)!~*" }));
    await menu('report-problem');
    expect(opened().url).toContain("it's%20(odd)!~*");
  });
});

describe('the error, success and reminder notices', () => {
  it('shows the locked marker as its sentence, and ✕ dismisses each notice', async () => {
    const root = await show();
    await settle(() =>
      store.update({ errorText: '__VLM_ENCRYPTED_LOCKED__', successText: 'Archive saved.' }),
    );
    expect(notice(root, 'error')?.textContent).toContain(
      'That backup is encrypted. Open it and enter the backup password first.',
    );
    const dismiss = notice(root, 'error')?.querySelector('button[aria-label="Dismiss"]');
    expect(dismiss?.getAttribute('title')).toBe('Dismiss this message');
    await click(dismiss);
    expect(notice(root, 'error')).toBeNull();
    await click(notice(root, 'success')?.querySelector('button[aria-label="Dismiss"]'));
    expect(root.querySelector('section[aria-label="Notices"]')).toBeNull();
  });

  it('a dismissed reminder stays hidden while the page lives', async () => {
    const old = Date.now() - 45 * 86_400_000;
    host
      .on('list_devices', () => [device('A', 'Ann')])
      .on('get_storage_info', () => STORAGE)
      .on('list_archives', () => [
        {
          id: 'A@1',
          udid: 'A',
          timestamp: 't',
          created_ms: old,
          message_count: 1,
          conversation_count: 1,
          visible_message_count: 1,
          total_bytes: 1,
          encrypted: false,
          location: STORAGE.path,
          connected: true,
        },
      ]);
    const root = await show();
    expect(notice(root, 'reminder')?.textContent).toBe(
      "It's been 45 days since you last backed up Ann. Back up to keep its history current.Back up now✕",
    );
    await click(notice(root, 'reminder')?.querySelector('button[aria-label="Dismiss"]'));
    expect(notice(root, 'reminder')).toBeNull();
    await settle(() => store.refresh());
    expect(notice(root, 'reminder')).toBeNull();
  });
});

describe('the focus after ✕', () => {
  // jsdom lays nothing out: an element in the page counts as drawn.
  let drawn: PropertyDescriptor | undefined;
  beforeEach(() => {
    drawn = Object.getOwnPropertyDescriptor(Element.prototype, 'getClientRects');
    Element.prototype.getClientRects = function (this: Element) {
      const rects = this.isConnected ? [new DOMRect(0, 0, 10, 10)] : [];
      return Object.assign(rects, {
        item: (i: number) => rects[i] ?? null,
      });
    };
  });
  afterEach(() => {
    if (drawn) Object.defineProperty(Element.prototype, 'getClientRects', drawn);
  });
  const frame = () => settle(() => new Promise((done) => requestAnimationFrame(() => done(null))));

  it('goes to the next notice, then to the control that had it when the notice came', async () => {
    const root = await show();
    const control = document.createElement('button');
    root.appendChild(control);
    control.focus();
    host.on('check_for_update', () => UPDATE);
    await menu('check-updates');
    await settle(() => store.update({ errorText: 'The disk is full.' }));
    const dismissOf = (kind: string) =>
      notice(root, kind)?.querySelector<HTMLElement>('[aria-label=Dismiss]');
    expect(notice(root, 'update')).not.toBeNull();

    // The update notice is first: its ✕ hands the focus to the error notice after it.
    dismissOf('update')?.focus();
    await click(dismissOf('update'));
    await frame();
    expect(notice(root, 'update')).toBeNull();
    expect(document.activeElement).toBe(dismissOf('error'));
    // The last one gives it back to the control it came after.
    await click(dismissOf('error'));
    await frame();
    expect(root.querySelector('section[aria-label="Notices"]')).toBeNull();
    expect(document.activeElement).toBe(control);
  });
});
