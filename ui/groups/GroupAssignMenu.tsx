// The group button of a conversation header and its menu: put the conversation into a group,
// take it out, or create a new group for it.
import { useEffect, useRef, useState } from 'react';
import {
  MenuBackdrop,
  dialogAttributes,
  errorTextOf,
  focusFirstMenuItem,
  isTabKey,
  menuKeyNavigation,
  showMessage,
  useDialogFocusTrap,
} from '../foundations';
import { type ConversationSummary, type Group, groupOfChat } from '../records';
import { assignToGroup, createGroupFor } from './assignFlows';
import { FIRST_GROUP_COLOR } from './colors';
import { GroupBadge, GroupChip } from './GroupIcon';
import { GroupMarkerPicker } from './GroupMarkerPicker';

export interface GroupAssignMenuProps {
  chat: ConversationSummary;
  /** The backup identifier the conversation was read from. */
  udid: string;
  groups: Group[];
  onChanged: () => void;
}

const row =
  'flex w-full items-center gap-2 rounded px-2 py-1 text-left text-[12px] hover:bg-gray-100 disabled:opacity-50 dark:hover:bg-gray-800';

export function GroupAssignMenu({ chat, udid, groups, onChanged }: GroupAssignMenuProps) {
  const [open, setOpen] = useState(false);
  const [creating, setCreating] = useState(false);
  const [name, setName] = useState('');
  const [color, setColor] = useState(FIRST_GROUP_COLOR);
  const [icon, setIcon] = useState('');
  const [busy, setBusy] = useState(false);
  const current = groupOfChat(chat, groups);
  const trigger = useRef<HTMLButtonElement>(null);
  const newGroupItem = useRef<HTMLButtonElement>(null);
  // While the create form shows, the menu's panel is a dialog: the focus stays in it and Escape
  // goes back to the menu.
  const panel = useDialogFocusTrap<HTMLDivElement>(() => leaveCreateForm(), open && creating);
  const backFromForm = useRef(false);
  useEffect(() => {
    if (!open || creating) return;
    if (backFromForm.current) newGroupItem.current?.focus();
    else focusFirstMenuItem(panel.current);
    backFromForm.current = false;
  }, [open, creating, panel]);

  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const leaveCreateForm = () => {
    backFromForm.current = true;
    setCreating(false);
  };

  const closeAndReset = () => {
    setOpen(false);
    setCreating(false);
    setName('');
    setColor(FIRST_GROUP_COLOR);
    setIcon('');
  };

  const run = async (work: () => Promise<void>, failureTitle: string) => {
    setBusy(true);
    try {
      await work();
      onChanged();
      if (mounted.current) {
        closeAndReset();
        trigger.current?.focus();
      }
    } catch (failure) {
      showMessage(errorTextOf(failure), { title: failureTitle, kind: 'error' }).catch(
        () => undefined,
      );
    } finally {
      if (mounted.current) setBusy(false);
    }
  };

  const assign = (groupId: string | null) => {
    if (busy) return;
    void run(() => assignToGroup(chat, udid, groupId), "Couldn't update group");
  };

  const create = () => {
    if (busy) return;
    void run(() => createGroupFor(chat, udid, { name, color, icon }), "Couldn't create group");
  };

  return (
    <div className="relative shrink-0">
      <button
        ref={trigger}
        type="button"
        aria-haspopup="menu"
        aria-expanded={open}
        data-assigned={current !== undefined}
        title={current ? `Group: ${current.name}` : 'Assign this conversation to a group'}
        onClick={() => (open ? closeAndReset() : setOpen(true))}
        // In a narrow header the title keeps some room beside the three actions.
        className={`flex max-w-[160px] items-center rounded border @max-[28rem]:max-w-[110px] px-2 py-0.5 text-[12px] ${
          current
            ? 'border-solid border-gray-300 dark:border-gray-600'
            : 'border-dashed border-gray-400 text-gray-600 dark:text-gray-300'
        }`}
      >
        {current ? <GroupChip group={current} /> : '＋ Group'}
      </button>
      {open && (
        <>
          <MenuBackdrop onClose={closeAndReset} />
          <div
            ref={panel}
            {...(creating
              ? dialogAttributes('New group')
              : { role: 'menu', 'aria-label': 'Group' })}
            onKeyDown={(event) => {
              if (creating) return;
              // Tab leaves a menu: it closes rather than stay open behind the focus.
              if (isTabKey(event)) closeAndReset();
              else menuKeyNavigation(event, closeAndReset, trigger.current);
            }}
            data-testid="group-menu"
            className="absolute top-full right-0 z-50 mt-1 w-64 rounded-md border border-gray-200 bg-(--vlm-app-bg) p-1.5 text-(--vlm-app-fg) shadow-lg dark:border-gray-700"
          >
            {/* The groups are one choice: a conversation is in one group at most. */}
            <div
              role={creating || groups.length === 0 ? undefined : 'group'}
              aria-label={creating || groups.length === 0 ? undefined : 'Groups'}
              className="max-h-[240px] overflow-y-auto"
            >
              {groups.length === 0 && !creating ? (
                <p className="px-2 py-1 text-[12px] text-gray-500">No groups yet.</p>
              ) : (
                groups.map((group) => {
                  const isCurrent = group.id === current?.id;
                  return (
                    <button
                      key={group.id}
                      type="button"
                      role={creating ? undefined : 'menuitemradio'}
                      aria-checked={creating ? undefined : isCurrent}
                      disabled={busy}
                      title={
                        isCurrent
                          ? `Remove this conversation from ${group.name}`
                          : `Put this conversation in ${group.name}`
                      }
                      onClick={() => assign(isCurrent ? null : group.id)}
                      className={row}
                    >
                      <span className="min-w-0 flex-1">
                        <GroupChip group={group} />
                      </span>
                      {isCurrent && (
                        <span aria-hidden="true" className="text-(--vlm-link)">
                          ✓
                        </span>
                      )}
                    </button>
                  );
                })
              )}
            </div>
            {current && (
              <button
                type="button"
                role={creating ? undefined : 'menuitem'}
                disabled={busy}
                title="Take this conversation out of its group. Nothing is deleted"
                onClick={() => assign(null)}
                className={`${row} mt-1 border-t border-gray-200 pt-1.5 dark:border-gray-700`}
              >
                <span className="truncate">
                  Remove from <bdi>{current.name}</bdi>
                </span>
              </button>
            )}
            <div className="mt-1 border-t border-gray-200 pt-1.5 dark:border-gray-700">
              {creating ? (
                <CreateForm
                  name={name}
                  onName={setName}
                  color={color}
                  onColor={setColor}
                  icon={icon}
                  onIcon={setIcon}
                  busy={busy}
                  onCancel={leaveCreateForm}
                  onCreate={create}
                />
              ) : (
                <button
                  ref={newGroupItem}
                  type="button"
                  role="menuitem"
                  title="Create a new group for this conversation"
                  onClick={() => setCreating(true)}
                  className={`${row} text-(--vlm-link)`}
                >
                  ＋ New group…
                </button>
              )}
            </div>
          </div>
        </>
      )}
    </div>
  );
}

interface CreateFormProps {
  name: string;
  onName: (name: string) => void;
  color: string;
  onColor: (color: string) => void;
  icon: string;
  onIcon: (icon: string) => void;
  busy: boolean;
  onCancel: () => void;
  onCreate: () => void;
}

function CreateForm(props: CreateFormProps) {
  return (
    <div className="space-y-2 px-1 py-1">
      <GroupBadge name={props.name} color={props.color} icon={props.icon} size={36} />
      <input
        type="text"
        data-autofocus
        aria-label="Group name"
        placeholder="Name (optional, defaults to Group)"
        value={props.name}
        onChange={(event) => props.onName(event.target.value)}
        onKeyDown={(event) => {
          if (event.key !== 'Enter') return;
          event.preventDefault();
          props.onCreate();
        }}
        className="w-full rounded border border-gray-300 bg-transparent px-2 py-1 text-[12px] dark:border-gray-600"
      />
      <GroupMarkerPicker
        color={props.color}
        onColor={props.onColor}
        icon={props.icon}
        onIcon={props.onIcon}
        swatchSize={20}
      />
      <div className="flex justify-end gap-2 pt-1">
        <button
          type="button"
          title="Close without creating a group"
          onClick={props.onCancel}
          className="rounded border border-gray-300 px-2.5 py-0.5 text-[12px] dark:border-gray-600"
        >
          Cancel
        </button>
        <button
          type="button"
          title="Create this group and put the conversation in it"
          disabled={props.busy}
          onClick={props.onCreate}
          className="vlm-cta rounded px-2.5 py-0.5 text-[12px] disabled:opacity-50"
        >
          Add &amp; assign
        </button>
      </div>
    </div>
  );
}
