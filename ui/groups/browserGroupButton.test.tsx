import { afterEach, expect, it, vi } from 'vitest';
import { FakeHost } from '../foundations/bridge/fakeHost';
import { ArchiveBrowser } from '../browser';
import { GroupAssignMenu } from './GroupAssignMenu';
import { render, settle, type Rendered } from '../testing';
import type { Group } from '../records';
import { conversation, group } from './testGroups';
import { buttonIn, click } from './testDom';

const ARCHIVE = 'dev1@2024-05-01_120000';

let view: Rendered | null = null;
let host: FakeHost | null = null;
afterEach(() => {
  view?.unmount();
  view = null;
  host?.uninstall();
  localStorage.clear();
});

it("puts the group button in the conversation's header and reloads the groups after a change", async () => {
  let groups: Group[] = [group('g1', { name: 'Family' })];
  host = new FakeHost()
    .on('backup_stats', () => null)
    .on('list_groups', () => groups)
    .on('list_chats', () => [conversation({ display_name: 'Ann' })])
    .on('list_contacts', () => ({}))
    .on('prewarm_search_index', () => null)
    .on('list_messages', () => [])
    .on('assign_chat', () => {
      groups = [group('g1', { name: 'Family', handles: ['+15550001111'] })];
      return groups;
    })
    .install();
  const onGroupsChanged = vi.fn();
  view = render(
    <ArchiveBrowser
      backupId={ARCHIVE}
      onGroupsChanged={onGroupsChanged}
      groupButton={GroupAssignMenu}
    />,
  );
  await settle();
  expect(view.container.querySelector('button[aria-haspopup]')).toBeNull();
  await click(view.container.querySelector('[role=option]'));
  const header = view.container.querySelector('h2')!.parentElement!;
  // The title, then the group button (the export actions follow it).
  expect(header.textContent).toMatch(/^Ann＋ Group/);
  await click(buttonIn(header, '＋ Group'));
  await click(header.querySelector('button[title="Put this conversation in Family"]'));
  expect(host.callsOf('list_groups')).toHaveLength(2);
  expect(onGroupsChanged).toHaveBeenCalledTimes(1);
  expect(header.querySelector('button[aria-haspopup]')?.textContent).toBe('Family');
});
