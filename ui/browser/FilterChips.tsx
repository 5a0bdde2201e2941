import type { Group } from '../records';

interface FilterChipsProps {
  groups: Group[];
  hasDeleted: boolean;
  deletedOnly: boolean;
  groupFilterId: string | null;
  onAll: () => void;
  onDeleted: () => void;
  onGroup: (id: string) => void;
}

const chip = 'min-h-6 shrink-0 rounded-full border px-2.5 py-0.5 text-xs whitespace-nowrap';
const idle = `${chip} border-gray-300 text-gray-700 hover:bg-gray-100 dark:border-gray-600 dark:text-gray-200 dark:hover:bg-gray-800`;

export function FilterChips(props: FilterChipsProps) {
  const { groups, hasDeleted, deletedOnly, groupFilterId } = props;
  if (groups.length === 0 && !hasDeleted) return null;
  const allOn = groupFilterId === null && !deletedOnly;
  return (
    <div className="flex shrink-0 gap-1.5 overflow-x-auto px-3 py-2" data-testid="filter-chips">
      <button
        type="button"
        title="Show every conversation"
        aria-pressed={allOn}
        onClick={props.onAll}
        className={
          allOn ? `${chip} border-transparent bg-(--vlm-select-bg) text-(--vlm-on-select)` : idle
        }
      >
        All
      </button>
      {hasDeleted && (
        <button
          type="button"
          aria-pressed={deletedOnly}
          title={
            deletedOnly
              ? 'Stop filtering to deleted messages'
              : 'Show only conversations with messages deleted on the device'
          }
          onClick={props.onDeleted}
          className={
            deletedOnly
              ? `${chip} border-transparent bg-amber-500 text-white dark:bg-amber-600`
              : idle
          }
        >
          🗑 Deleted
        </button>
      )}
      {groups.map((group) => {
        const on = group.id === groupFilterId;
        return (
          <button
            key={group.id}
            type="button"
            aria-pressed={on}
            title={on ? 'Stop filtering by group' : `Show only ${group.name}'s conversations`}
            onClick={() => props.onGroup(group.id)}
            className={on ? `${chip} border-transparent text-white` : idle}
            style={on ? { backgroundColor: group.color } : undefined}
          >
            <span className="inline-flex items-center gap-1">
              {group.icon ? (
                <span aria-hidden="true">{group.icon}</span>
              ) : (
                !on && (
                  <span
                    aria-hidden="true"
                    className="inline-block size-2 rounded-full"
                    style={{ backgroundColor: group.color }}
                  />
                )
              )}
              {group.name}
            </span>
          </button>
        );
      })}
    </div>
  );
}
