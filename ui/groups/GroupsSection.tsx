// The sidebar's "Groups" section: one row per group; a click opens the group in the main pane.
import { useRootState, useRootStore } from '../state';
import type { Group } from '../records';
import { GroupIcon } from './GroupIcon';

export function GroupsSection({ groups }: { groups: Group[] }) {
  const store = useRootStore();
  const { selectedGroupId } = useRootState();
  if (groups.length === 0) return null;
  return (
    <div role="region" aria-label="Groups" className="mt-4">
      <h2 className="px-2 pb-1 text-[11px] font-semibold tracking-wider text-gray-500 uppercase dark:text-gray-400">
        Groups
      </h2>
      <ul>
        {groups.map((group) => {
          const selected = group.id === selectedGroupId;
          return (
            <li key={group.id}>
              <button
                type="button"
                aria-current={selected ? 'true' : undefined}
                title={`Open ${group.name}: its conversations across every device`}
                onClick={() => store.selectGroup(group.id)}
                className={`flex w-full items-center gap-2 rounded px-2 py-1 text-left text-sm ${
                  selected
                    ? 'bg-(--vlm-select-bg) text-(--vlm-on-select)'
                    : 'hover:bg-(--vlm-select-bg)/30'
                }`}
              >
                <GroupIcon icon={group.icon} color={group.color} size={14} />
                <span dir="auto" className="min-w-0 truncate">
                  {group.name}
                </span>
              </button>
            </li>
          );
        })}
      </ul>
    </div>
  );
}
