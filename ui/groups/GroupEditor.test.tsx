import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { FakeHost } from '../foundations/bridge/fakeHost';
import { render, settle, type Rendered, deferred } from '../testing';
import type { Group } from '../records';
import { GroupEditor } from './GroupEditor';
import { group } from './testGroups';
import { buttonIn, click, inputBy, typeInto } from './testDom';

const plain = group('g1', {
  name: 'Family',
  color: '#34C759',
  icon: null,
  note: null,
  handles: ['+15550001111'],
  group_guids: ['chat1'],
  device_udids: ['dev1'],
});

let host: FakeHost;
let view: Rendered | null = null;
let onClose: ReturnType<typeof vi.fn>;
let onSaved: ReturnType<typeof vi.fn>;

beforeEach(() => {
  onClose = vi.fn();
  onSaved = vi.fn();
  host = new FakeHost()
    .on('update_group', () => null)
    .on('plugin:dialog|message', () => 'Ok')
    .install();
});
afterEach(() => {
  view?.unmount();
  view = null;
  host.uninstall();
});

function show(edited: Group = plain) {
  view = render(<GroupEditor group={edited} onClose={onClose} onSaved={onSaved} />);
  return view.container;
}

const root = () => view!.container;
const save = () =>
  root().querySelector<HTMLButtonElement>(
    'button[title="Save these changes to the group"], button[title="Enter a group name first"]',
  )!;
const nameField = () => inputBy(root(), 'input[placeholder="Group name"]');
const noteField = () => inputBy(root(), 'input[placeholder="Optional, shown under the name"]');
const sent = () => host.callsOf('update_group').map((args) => args.group);

describe('the "Edit group" dialog', () => {
  it('opens on the name, named after the group, and Escape closes it', async () => {
    show();
    const dialog = root().querySelector('[role=dialog]')!;
    expect(dialog.getAttribute('aria-label')).toBe('Edit Family');
    expect(dialog.getAttribute('aria-modal')).toBe('true');
    expect(document.activeElement).toBe(nameField());
    await settle(() =>
      document.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true })),
    );
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it.each(['', '   '])('keeps "Save" disabled for the name %j', async (name) => {
    show();
    await typeInto(nameField(), name);
    expect(save().disabled).toBe(true);
    expect(save().title).toBe('Enter a group name first');
    await click(save());
    expect(sent()).toEqual([]);
  });

  it('saves a group without an emoji, the icon untouched: the dot stays and the note is null', async () => {
    show();
    expect(root().querySelector('[data-testid=group-dot]')).not.toBeNull();
    await click(save());
    expect(sent()).toEqual([{ ...plain, icon: '', note: null }]);
    expect(onSaved).toHaveBeenCalledTimes(1);
  });

  it('sends the trimmed name, the colour typed, the emoji trimmed and the note as typed', async () => {
    show({ ...plain, note: 'Mum and Dad' });
    await typeInto(nameField(), '  Close family ');
    await typeInto(inputBy(root(), 'input[aria-label="Hex color"]'), 'a1b2c3');
    await click(buttonIn(root(), 'Emoji'));
    await typeInto(inputBy(root(), 'input[maxlength="8"]'), ' 🏡 ');
    await typeInto(noteField(), '');
    expect(root().querySelector('[data-testid=group-badge]')?.textContent).toContain(
      'Close familyHow it appears in your Groups list',
    );
    await click(save());
    expect(sent()).toEqual([
      { ...plain, name: 'Close family', color: '#A1B2C3', icon: '🏡', note: '' },
    ]);
  });

  it('keeps an existing emoji and note when they are left alone', async () => {
    const marked = { ...plain, icon: '🏠', note: 'Mum and Dad' };
    show(marked);
    expect(inputBy(root(), 'input[maxlength="8"]').value).toBe('🏠');
    await click(save());
    expect(sent()).toEqual([marked]);
  });

  it('shows "Saving…" and disables both buttons while the call runs', async () => {
    const answer = deferred();
    host.on('update_group', () => answer.promise);
    show();
    await click(save());
    expect(save().textContent).toContain('Saving…');
    expect(save().disabled).toBe(true);
    expect(buttonIn(root(), 'Cancel').disabled).toBe(true);
    await settle(() => answer.resolve(null));
    expect(onSaved).toHaveBeenCalledTimes(1);
  });

  it('stays open after a failure and shows it titled "Couldn\'t save group"', async () => {
    host.fail('update_group', 'That group no longer exists.');
    show();
    await click(save());
    expect(host.callsOf('plugin:dialog|message')).toEqual([
      expect.objectContaining({
        message: 'That group no longer exists.',
        title: "Couldn't save group",
        kind: 'error',
      }),
    ]);
    expect(onSaved).not.toHaveBeenCalled();
    expect(onClose).not.toHaveBeenCalled();
    expect(root().querySelector('[role=dialog]')).not.toBeNull();
    expect(save().disabled).toBe(false);
  });
});
