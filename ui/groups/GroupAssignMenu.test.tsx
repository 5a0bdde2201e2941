import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeHost } from '../foundations/bridge/fakeHost';
import { render, settle, type Rendered, deferred } from '../testing';
import type { ConversationSummary, Group } from '../records';
import { GroupAssignMenu } from './GroupAssignMenu';
import { conversation, group } from './testGroups';
import { buttonIn, click, inputBy, typeInto } from './testDom';

const ARCHIVE = 'dev1@2024-05-01_120000';
const ann = '+15550001111';
const family = group('g1', { name: 'Family', icon: '🏠', handles: [ann] });
const work = group('g2', { name: 'Work', color: '#007AFF' });

let host: FakeHost;
let view: Rendered | null = null;
let onChanged: ReturnType<typeof vi.fn>;

beforeEach(() => {
  onChanged = vi.fn();
  host = new FakeHost()
    .on('assign_chat', () => [])
    .on('create_group', (args) => group('g9', { name: String(args.name) || 'Group 1' }))
    .on('plugin:dialog|message', () => 'Ok')
    .install();
});
afterEach(() => {
  view?.unmount();
  view = null;
  host.uninstall();
});

function show(groups: Group[], chat: ConversationSummary = conversation(), udid = ARCHIVE) {
  view = render(<GroupAssignMenu chat={chat} udid={udid} groups={groups} onChanged={onChanged} />);
  return view.container;
}

const root = () => view!.container;
const trigger = () => root().querySelector<HTMLButtonElement>('button[aria-haspopup]')!;
const menu = () => root().querySelector<HTMLElement>('[data-testid=group-menu]');
const backdrop = () => root().querySelector<HTMLElement>('.fixed.inset-0');
const rowTitled = (title: string) =>
  root().querySelector<HTMLButtonElement>(`button[title="${title}"]`);
const nameField = () => inputBy(root(), 'input[placeholder^="Name (optional"]');
const boxes = () => host.callsOf('plugin:dialog|message');

async function openCreateForm() {
  await click(trigger());
  await click(buttonIn(root(), '＋ New group…'));
}

describe('the group button', () => {
  it('reads "＋ Group" without a group, and shows the chip of the group it is in', () => {
    show([]);
    expect(trigger().textContent).toBe('＋ Group');
    expect(trigger().title).toBe('Assign this conversation to a group');
    expect(trigger().dataset.assigned).toBe('false');
    view!.rerender(
      <GroupAssignMenu
        chat={conversation()}
        udid={ARCHIVE}
        groups={[work, family]}
        onChanged={onChanged}
      />,
    );
    expect(trigger().textContent).toBe('🏠Family');
    expect(trigger().title).toBe('Group: Family');
    expect(trigger().dataset.assigned).toBe('true');
  });

  it('says "No groups yet." until the create form is shown', async () => {
    show([]);
    await click(trigger());
    expect(trigger().getAttribute('aria-expanded')).toBe('true');
    expect(menu()?.textContent).toContain('No groups yet.');
    await click(buttonIn(root(), '＋ New group…'));
    expect(menu()?.textContent).not.toContain('No groups yet.');
    expect(document.activeElement).toBe(nameField());
  });

  it('marks the current group and offers to take the conversation out', async () => {
    show([work, family]);
    await click(trigger());
    const current = rowTitled('Remove this conversation from Family')!;
    expect(current.textContent).toBe('🏠Family✓');
    // The groups are one choice, the current one checked; its check mark is not read in its name.
    const other = rowTitled('Put this conversation in Work')!;
    expect(other.textContent).toBe('Work');
    expect(
      [current, other].map((item) => [
        item.getAttribute('role'),
        item.getAttribute('aria-checked'),
      ]),
    ).toEqual([
      ['menuitemradio', 'true'],
      ['menuitemradio', 'false'],
    ]);
    const spoken = current.cloneNode(true) as HTMLElement;
    spoken.querySelectorAll('[aria-hidden=true]').forEach((hidden) => hidden.remove());
    expect(spoken.textContent).toBe('Family');
    expect(current.closest('[role=group]')?.getAttribute('aria-label')).toBe('Groups');
    expect(document.activeElement).toBe(other);
    expect(
      rowTitled('Take this conversation out of its group. Nothing is deleted')?.textContent,
    ).toBe('Remove from Family');
  });
});

describe('assigning', () => {
  it.each([
    ['another group', 'Put this conversation in Work', 'g2'],
    ["the current group's row", 'Remove this conversation from Family', null],
    ['"Remove from …"', 'Take this conversation out of its group. Nothing is deleted', null],
  ])('through %s sends its group id', async (_row, title, groupId) => {
    show([work, family]);
    await click(trigger());
    await click(rowTitled(title));
    expect(host.callsOf('assign_chat')).toEqual([
      { handles: [ann], groupGuid: null, groupId, deviceUdid: 'dev1' },
    ]);
    expect(onChanged).toHaveBeenCalledTimes(1);
    expect(menu()).toBeNull();
  });

  it('names a group chat by its guid and a live backup by its whole identifier', async () => {
    show(
      [work],
      conversation({ is_group: true, guid: 'chat42', participants: [ann, 'bo'] }),
      'dev1',
    );
    await click(trigger());
    await click(rowTitled('Put this conversation in Work'));
    expect(host.callsOf('assign_chat')).toEqual([
      { handles: [], groupGuid: 'chat42', groupId: 'g2', deviceUdid: 'dev1' },
    ]);
  });

  it('disables every row and "Add & assign" while a call runs', async () => {
    const answer = deferred();
    host.on('assign_chat', () => answer.promise);
    show([work, family]);
    await click(trigger());
    await click(buttonIn(root(), '＋ New group…'));
    await click(rowTitled('Put this conversation in Work'));
    const disabled = [
      'Put this conversation in Work',
      'Remove this conversation from Family',
      'Take this conversation out of its group. Nothing is deleted',
      'Create this group and put the conversation in it',
    ].map((title) => rowTitled(title)?.disabled);
    expect(disabled).toEqual([true, true, true, true]);
    // A second click while busy sends nothing more.
    await click(rowTitled('Put this conversation in Work'));
    expect(host.callsOf('assign_chat')).toHaveLength(1);
    await settle(() => answer.resolve([]));
    expect(menu()).toBeNull();
  });

  it('keeps the menu open and shows the error in a box titled "Couldn\'t update group"', async () => {
    host.fail('assign_chat', 'That group no longer exists.');
    show([work]);
    await click(trigger());
    await click(rowTitled('Put this conversation in Work'));
    expect(boxes()).toEqual([
      expect.objectContaining({
        message: 'That group no longer exists.',
        title: "Couldn't update group",
        kind: 'error',
      }),
    ]);
    expect(onChanged).not.toHaveBeenCalled();
    expect(menu()).not.toBeNull();
    expect(rowTitled('Put this conversation in Work')?.disabled).toBe(false);
  });
});

describe('creating', () => {
  it.each([
    ['a blank name sends empty text', '   ', null, { name: '', icon: null }],
    ['a name is trimmed', '  Family ', null, { name: 'Family', icon: null }],
    ['an emoji of spaces only sends null', 'Family', '   ', { name: 'Family', icon: null }],
    ['an emoji is trimmed', 'Family', ' 🏠 ', { name: 'Family', icon: '🏠' }],
  ])('%s', async (_case, name, emoji, expected) => {
    show([]);
    await openCreateForm();
    await typeInto(nameField(), name);
    if (emoji !== null) {
      await click(buttonIn(root(), 'Emoji'));
      await typeInto(inputBy(root(), 'input[maxlength="8"]'), emoji);
    }
    await click(buttonIn(root(), 'Add & assign'));
    expect(host.callsOf('create_group')).toEqual([{ color: '#FF3B30', note: null, ...expected }]);
    expect(host.callsOf('assign_chat')).toEqual([
      { handles: [ann], groupGuid: null, groupId: 'g9', deviceUdid: 'dev1' },
    ]);
    expect(onChanged).toHaveBeenCalledTimes(1);
    expect(menu()).toBeNull();
  });

  it('creates on Enter in the name field, with the colour chosen', async () => {
    show([]);
    await openCreateForm();
    await click(root().querySelector('[role=radio][aria-label="Blue"]'));
    await typeInto(nameField(), 'Work');
    await settle(() =>
      nameField().dispatchEvent(new KeyboardEvent('keydown', { key: 'Enter', bubbles: true })),
    );
    expect(host.callsOf('create_group')).toEqual([
      { name: 'Work', color: '#007AFF', icon: null, note: null },
    ]);
  });

  it('leaves a group created before a failed assignment for the next reload', async () => {
    host.fail('assign_chat', 'Unable to write groups: disk full');
    show([]);
    await openCreateForm();
    await typeInto(nameField(), 'Family');
    await click(buttonIn(root(), 'Add & assign'));
    expect(host.callsOf('create_group')).toHaveLength(1);
    expect(host.calls.map((call) => call.cmd)).not.toContain('delete_group');
    expect(boxes()).toEqual([
      expect.objectContaining({
        message: 'Unable to write groups: disk full',
        title: "Couldn't create group",
        kind: 'error',
      }),
    ]);
    expect(onChanged).not.toHaveBeenCalled();
    expect(nameField().value).toBe('Family');
    expect(buttonIn(root(), 'Add & assign').disabled).toBe(false);
  });

  it('assigns nothing when the group cannot be created', async () => {
    host.fail('create_group', 'Unable to create config dir: permission denied');
    show([]);
    await openCreateForm();
    await click(buttonIn(root(), 'Add & assign'));
    expect(host.callsOf('assign_chat')).toEqual([]);
    expect(boxes()[0]).toMatchObject({ title: "Couldn't create group" });
    expect(menu()).not.toBeNull();
  });

  it('keeps what was typed past "Cancel" and forgets it once the menu closes', async () => {
    show([]);
    await openCreateForm();
    await typeInto(nameField(), 'Family');
    await click(root().querySelector('[role=radio][aria-label="Green"]'));
    await click(buttonIn(root(), 'Cancel'));
    expect(menu()?.textContent).toContain('No groups yet.');
    await click(buttonIn(root(), '＋ New group…'));
    expect(nameField().value).toBe('Family');
    await click(backdrop());
    expect(menu()).toBeNull();
    await openCreateForm();
    expect(nameField().value).toBe('');
    expect(
      root().querySelector('[role=radio][aria-checked=true]')?.getAttribute('aria-label'),
    ).toBe('Red');
  });
});
