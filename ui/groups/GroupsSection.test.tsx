import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import type { FakeHost } from '../foundations/bridge/fakeHost';
import { RootStore } from '../state';
import { RootView } from '../app';
import { setPlatformForTests } from '../foundations';
import { render, settle, type Rendered, rootHost } from '../testing';
import { group } from './testGroups';
import { click } from './testDom';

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

const family = group('g1', { name: 'Family', icon: '🏠' });
const work = group('g2', { name: 'Work', color: '#007AFF' });

async function show(): Promise<HTMLElement> {
  view = render(<RootView store={store} />);
  await settle();
  return view.container;
}

const section = (root: HTMLElement) => root.querySelector('aside [role=region][aria-label=Groups]');
const rows = (root: HTMLElement) => [...(section(root)?.querySelectorAll('button') ?? [])];

describe('the sidebar\'s "Groups" section', () => {
  it('has no "Groups" heading while there are no groups', async () => {
    const root = await show();
    expect(section(root)).toBeNull();
    expect(root.querySelector('aside')?.textContent).not.toContain('Groups');
  });

  it('lists the groups in order and opens one, which clears the selected backup', async () => {
    host.on('list_groups', () => [family, work]);
    const root = await show();
    await settle(() => store.selectBackup('dev1@2024-05-01_120000'));
    expect(section(root)?.querySelector('h2')?.textContent).toBe('Groups');
    expect(rows(root).map((row) => [row.textContent, row.title])).toEqual([
      ['🏠Family', 'Open Family: its conversations across every device'],
      ['Work', 'Open Work: its conversations across every device'],
    ]);
    await click(rows(root)[1]);
    expect(store.getState()).toMatchObject({ selectedGroupId: 'g2', selectedBackupId: null });
    expect(rows(root).map((row) => row.getAttribute('aria-current'))).toEqual([null, 'true']);
  });

  it('opens the editor from the root state, and a save closes it and reloads the groups', async () => {
    host.on('list_groups', () => [family]).on('update_group', () => null);
    const root = await show();
    const loads = host.callsOf('list_groups').length;
    await settle(() => store.update({ editingGroup: family }));
    expect(root.querySelector('[role=dialog][aria-label="Edit Family"]')).not.toBeNull();
    await click(root.querySelector('button[title="Save these changes to the group"]'));
    expect(store.getState().editingGroup).toBeNull();
    expect(root.querySelector('[aria-label="Edit Family"]')).toBeNull();
    expect(host.callsOf('list_groups')).toHaveLength(loads + 1);
  });
});
