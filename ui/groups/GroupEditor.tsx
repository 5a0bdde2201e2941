// The "Edit group" dialog: the group's name, colour, emoji and note, saved with update_group.
import { useEffect, useRef, useState } from 'react';
import {
  ReservedWidthLabel,
  dialogAttributes,
  errorTextOf,
  invokeCommand,
  showMessage,
  useDialogFocusTrap,
} from '../foundations';
import type { Group } from '../records';
import { GroupBadge } from './GroupIcon';
import { GroupMarkerPicker } from './GroupMarkerPicker';

export interface GroupEditorProps {
  group: Group;
  onClose: () => void;
  onSaved: () => void;
}

export interface GroupEdits {
  name: string;
  color: string;
  icon: string;
  /** Null while the group had no note and the field was left alone. */
  note: string | null;
}

/** The group as update_group receives it: every field as it came, the edited ones replaced. */
export function editedGroup(group: Group, edits: GroupEdits): Group {
  return {
    ...group,
    name: edits.name.trim(),
    color: edits.color,
    icon: edits.icon.trim(),
    note: edits.note,
  };
}

const rule = 'border-t border-gray-200 pt-3 dark:border-gray-700';
const field =
  'mt-1 w-full rounded border border-gray-300 bg-transparent px-2 py-1 text-sm dark:border-gray-600';

export function GroupEditor({ group, onClose, onSaved }: GroupEditorProps) {
  const [name, setName] = useState(group.name);
  const [color, setColor] = useState(group.color);
  const [icon, setIcon] = useState(group.icon ?? '');
  const [note, setNote] = useState<string | null>(group.note);
  const [saving, setSaving] = useState(false);
  const panel = useDialogFocusTrap<HTMLDivElement>(onClose);

  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  const blank = name.trim() === '';
  const save = async () => {
    if (blank || saving) return;
    setSaving(true);
    try {
      await invokeCommand('update_group', {
        group: editedGroup(group, { name, color, icon, note }),
      });
      onSaved();
    } catch (failure) {
      showMessage(errorTextOf(failure), { title: "Couldn't save group", kind: 'error' }).catch(
        () => undefined,
      );
      if (mounted.current) setSaving(false);
    }
  };

  return (
    <div className="fixed inset-0 z-50 vlm-overlay bg-black/30">
      <div
        ref={panel}
        {...dialogAttributes(`Edit ${group.name}`)}
        className="w-full max-w-[384px] rounded-lg bg-(--vlm-app-bg) p-5 text-(--vlm-app-fg) shadow-xl"
      >
        <div className="space-y-2 pb-3">
          <div className="text-xs text-gray-500 dark:text-gray-400">Edit group</div>
          <GroupBadge name={name} color={color} icon={icon} caption={note} size={44} />
        </div>
        <label className={`block ${rule} pb-3 text-sm`}>
          Name
          <input
            type="text"
            data-autofocus
            placeholder="Group name"
            value={name}
            onChange={(event) => setName(event.target.value)}
            className={field}
          />
        </label>
        <label className={`block ${rule} pb-3 text-sm`}>
          Note
          <input
            type="text"
            placeholder="Optional, shown under the name"
            value={note ?? ''}
            onChange={(event) => setNote(event.target.value)}
            className={field}
          />
        </label>
        <div className={`${rule} pb-3 text-sm`}>
          <div className="mb-1">Icon</div>
          <GroupMarkerPicker
            color={color}
            onColor={setColor}
            icon={icon}
            onIcon={setIcon}
            swatchSize={24}
          />
        </div>
        <div className={`flex justify-end gap-2 ${rule}`}>
          <button
            type="button"
            title="Close without saving changes"
            disabled={saving}
            onClick={onClose}
            className="rounded border border-gray-300 px-3 py-1 text-sm disabled:opacity-50 dark:border-gray-600"
          >
            Cancel
          </button>
          <button
            type="button"
            title={blank ? 'Enter a group name first' : 'Save these changes to the group'}
            disabled={saving || blank}
            onClick={() => void save()}
            className="vlm-cta rounded px-3 py-1 text-sm disabled:opacity-50"
          >
            <ReservedWidthLabel
              alternatives={['Save', 'Saving…']}
              text={saving ? 'Saving…' : 'Save'}
            />
          </button>
        </div>
      </div>
    </div>
  );
}
