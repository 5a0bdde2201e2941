import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { FakeHost } from '../foundations/bridge/fakeHost';
import {
  queryButton,
  render,
  settle,
  type Rendered,
  archive,
  deferred,
  device,
  known,
  rootHost,
  STORAGE,
} from '../testing';
import { ENCRYPTED_LOCKED, setPlatformForTests } from '../foundations';
import { RootStore } from '../state';
import { RootView } from './RootView';
import type { Group } from '../records';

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
  document.body.removeAttribute('style');
});

async function show(): Promise<HTMLElement> {
  view = render(<RootView store={store} />);
  await settle();
  return view.container;
}

const sidebar = (root: HTMLElement) =>
  root.querySelector<HTMLElement>('aside[aria-label="Backups"]');
const mainPane = (root: HTMLElement) => root.querySelector('main');
const headings = (root: HTMLElement) =>
  [...root.querySelectorAll('main h2')].map((heading) => heading.textContent);

describe('sidebar width', () => {
  it.each([
    ['150', 200],
    ['600', 520],
    ['abc', 320],
    ['0', 320],
    [null, 320],
  ])('a stored %s starts at %d px and is written back', async (stored, width) => {
    if (stored !== null) localStorage.setItem('vlm.treeWidth', stored);
    const root = await show();
    expect(sidebar(root)?.style.width).toBe(`${width}px`);
    expect(localStorage.getItem('vlm.treeWidth')).toBe(String(width));
  });

  it('follows the pointer while the grip is held, clamped, and keeps the last width', async () => {
    const root = await show();
    const grip = root.querySelector('[role="separator"]');
    await settle(() => grip?.dispatchEvent(new MouseEvent('mousedown', { bubbles: true })));
    expect(document.body.style.cursor).toBe('col-resize');
    await settle(() => window.dispatchEvent(new MouseEvent('mousemove', { clientX: 410 })));
    expect(sidebar(root)?.style.width).toBe('410px');
    await settle(() => window.dispatchEvent(new MouseEvent('mousemove', { clientX: 90 })));
    expect(sidebar(root)?.style.width).toBe('200px');
    await settle(() => window.dispatchEvent(new MouseEvent('mousemove', { clientX: 444 })));
    await settle(() => window.dispatchEvent(new MouseEvent('mouseup')));
    expect(document.body.style.cursor).toBe('');
    await settle(() => window.dispatchEvent(new MouseEvent('mousemove', { clientX: 300 })));
    expect(sidebar(root)?.style.width).toBe('444px');
    expect(localStorage.getItem('vlm.treeWidth')).toBe('444');
  });
});

describe('main pane', () => {
  const group: Group = {
    id: 'g1',
    name: 'Family',
    color: '#123456',
    icon: null,
    note: null,
    handles: [],
    group_guids: [],
    device_udids: [],
  };

  it('shows the drive-missing state, and Check Again refreshes', async () => {
    host.on('get_storage_info', () => ({ ...STORAGE, missing: true, free_bytes: null }));
    const root = await show();
    expect(headings(root)).toEqual(['Archive Drive Not Connected']);
    expect(mainPane(root)?.textContent).toContain('~/Documents/Velmarinth Backups');
    expect(sidebar(root)?.textContent).toContain('Archive drive not connected');

    const devices = deferred();
    host.on('list_devices', () => devices.promise);
    host.on('get_storage_info', () => STORAGE);
    const button = queryButton(root, 'Look for the archive drive again', 'title');
    await settle(() => button?.click());
    expect(button?.disabled).toBe(true);
    expect(button?.textContent).toContain('Checking…');
    await settle(() => devices.resolve([]));
    expect(headings(root)).toEqual(['No Backup Loaded']);
    expect(sidebar(root)?.textContent).toContain('No Velmarinth Archives');
  });

  it.each([
    ['a named paired device', [device('a', 'Ann’s iPhone')], 'Ann’s iPhone is connected.'],
    ['a paired device without a name', [device('a', null)], 'Your iOS device is connected.'],
  ])('with no archive names %s', async (_case, devices, line) => {
    host.on('list_devices', () => devices);
    const root = await show();
    expect(headings(root)).toEqual(['No Backup Loaded']);
    expect(mainPane(root)?.textContent).toContain(line);
  });

  it('asks for a selection once there are archives', async () => {
    host.on('list_archives', () => [archive('u', 1)]);
    const root = await show();
    expect(headings(root)).toEqual(['No Archive Selected']);
  });

  it('is blank for a group that is gone, and opens the browser for a selected backup', async () => {
    host.on('list_groups', () => [group]);
    const root = await show();
    await settle(() => store.selectGroup('g1'));
    expect(headings(root)).toEqual(['Family']);
    await settle(() => store.update({ groups: [] }));
    expect(mainPane(root)?.textContent).toBe('');
    await settle(() => store.selectBackup('u@t'));
    expect(host.callsOf('list_chats')).toEqual([{ udid: 'u@t' }]);
  });
});

describe('headings', () => {
  it.each([
    ['no selection', () => undefined],
    ['a group open', () => store.selectGroup('g1')],
  ])('step down one level at a time with %s', async (_case, select) => {
    host.on('list_known_backups', () => [known('u1', 'Ann’s iPhone'), known('u2', 'Old phone')]);
    host.on('list_groups', () => [
      {
        id: 'g1',
        name: 'Family',
        color: '#123456',
        icon: null,
        note: null,
        handles: [],
        group_guids: [],
        device_udids: [],
      },
    ]);
    host.on('group_conversations', () => ({ conversations: [], locked: [] }));
    const root = await show();
    await settle(select);
    const levels = [...root.querySelectorAll('h1, h2, h3, h4, h5, h6')].map((heading) =>
      Number(heading.tagName.slice(1)),
    );
    expect(levels[0]).toBe(1);
    expect(levels.length).toBeGreaterThan(3);
    const skips = levels.filter((level, index) => index > 0 && level > levels[index - 1]! + 1);
    expect(skips, levels.join(' ')).toEqual([]);
  });
});

describe('outside texts', () => {
  it('shows a device name and a storage path made of markup as text', async () => {
    const name = '<img src=x onerror="window.__pwned=1">';
    host.on('list_devices', () => [device('u', name)]);
    host.on('list_known_backups', () => [known('k', '<b>bold</b>')]);
    host.on('get_storage_info', () => ({
      path: '/mnt/<svg onload=alert(1)>',
      missing: true,
      free_bytes: null,
    }));
    const root = await show();
    expect(root.querySelector('img, svg[onload], b')).toBeNull();
    expect(sidebar(root)?.textContent).toContain(name);
    expect(sidebar(root)?.textContent).toContain('<b>bold</b>');
    expect(mainPane(root)?.textContent).toContain('/mnt/<svg onload=alert(1)>');
  });
});

describe('sidebar', () => {
  it('shows its empty text only once the first listings settled, then one block per entry', async () => {
    const archives = deferred();
    host.on('list_archives', () => archives.promise);
    const root = await show();
    expect(sidebar(root)?.textContent).not.toContain('No Velmarinth Archives');
    await settle(() => archives.resolve([archive('z', 1, '2024-01-01_120000')]));
    const blocks = [...(sidebar(root)?.querySelectorAll('section') ?? [])];
    expect(blocks.map((block) => block.getAttribute('aria-label'))).toEqual(['Unknown device']);
    expect(sidebar(root)?.textContent).not.toContain('No Velmarinth Archives');
  });
});

describe('one pane at a time', () => {
  beforeEach(() => {
    // A window too narrow for the columns side by side; what the page hides is not drawn.
    vi.stubGlobal('matchMedia', (media: string) => ({
      matches: true,
      media,
      addEventListener: () => undefined,
      removeEventListener: () => undefined,
    }));
    vi.spyOn(Element.prototype, 'getClientRects').mockImplementation(function (this: Element) {
      return (this.closest('.hidden') ? [] : [new DOMRect(0, 0, 10, 10)]) as unknown as DOMRectList;
    });
  });
  afterEach(() => {
    vi.unstubAllGlobals();
    vi.restoreAllMocks();
  });

  it.each([
    ['a plain backup', false, '‹ Backups'],
    ['a locked backup, whose password field', true, 'Backup password'],
  ])('opening %s from the sidebar takes the focus', async (_case, encrypted, focused) => {
    host.on('list_known_backups', () => [known('u1', 'Ann’s iPhone', encrypted)]);
    host
      .on('list_chats', () => {
        if (encrypted) throw new Error(ENCRYPTED_LOCKED);
        return [];
      })
      .on('backup_stats', () => null)
      .on('prewarm_search_index', () => null)
      .on('list_contacts', () => ({}));
    const root = await show();
    const row = queryButton(sidebar(root), "View this backup's messages", 'title')!;
    row.focus();
    await settle(() => row.click());
    await settle();
    expect(sidebar(root)?.closest('.hidden')).not.toBeNull();
    const active = document.activeElement as HTMLElement;
    expect(active.getAttribute('placeholder') ?? active.textContent).toBe(focused);
  });

  it('gives a locked group chosen again after the way back its password field', async () => {
    host.on('list_groups', () => [
      {
        id: 'g1',
        name: 'Family',
        color: '#123456',
        icon: null,
        note: null,
        handles: [],
        group_guids: [],
        device_udids: [],
      },
    ]);
    host
      .on('group_conversations', () => ({
        conversations: [],
        locked: [{ backup_id: 'u1', name: 'Ann’s iPhone' }],
      }))
      .on('list_contacts', () => ({}));
    const root = await show();
    const groupButton = () =>
      sidebar(root)!.querySelector<HTMLButtonElement>('[aria-label="Groups"] button')!;
    await settle(() => groupButton().click());
    await settle(() => queryButton(root, 'Back to the backups and groups', 'title')!.click());
    await settle(() => new Promise((done) => requestAnimationFrame(done)));
    groupButton().focus();
    await settle(() => groupButton().click());
    expect(document.activeElement?.getAttribute('placeholder')).toBe('Backup password');
  });

  it('brings the open backup back into view when it is chosen again after the way back', async () => {
    host.on('list_known_backups', () => [known('u1', 'Ann’s iPhone')]);
    host
      .on('list_chats', () => [])
      .on('backup_stats', () => null)
      .on('prewarm_search_index', () => null)
      .on('list_contacts', () => ({}));
    const root = await show();
    const row = () => queryButton(sidebar(root), "View this backup's messages", 'title')!;
    await settle(() => row().click());
    const back = queryButton(root, 'Back to the backups and groups', 'title')!;
    await settle(() => back.click());
    // The way back hands the focus to the sidebar in the next frame.
    await settle(() => new Promise((done) => requestAnimationFrame(done)));
    expect(document.activeElement?.closest('aside')).toBe(sidebar(root));
    expect(sidebar(root)?.closest('.hidden')).toBeNull();
    expect(mainPane(root)?.closest('.hidden')).not.toBeNull();
    row().focus();
    await settle(() => row().click());
    expect(mainPane(root)?.closest('.hidden')).toBeNull();
    expect(document.activeElement).toBe(
      queryButton(root, 'Back to the backups and groups', 'title'),
    );
  });
});
