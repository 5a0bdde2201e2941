// The marks of a group: its emoji or colour dot, the chip with its name, and the preview badge.
// A group's colour comes from outside (imported bundles merge their groups), so it only ever
// reaches the page as a colour value of the style object, never as style text.
import type { Group } from '../records';
import { tintOf } from './colors';

interface GroupIconProps {
  icon: string | null | undefined;
  color: string;
  size?: number;
}

export function GroupIcon({ icon, color, size = 14 }: GroupIconProps) {
  if (icon) {
    return (
      <span
        aria-hidden="true"
        className="inline-block shrink-0 leading-none"
        style={{ fontSize: size }}
      >
        {icon}
      </span>
    );
  }
  const diameter = Math.round(size * 0.72);
  return (
    <span
      aria-hidden="true"
      data-testid="group-dot"
      className="inline-block shrink-0 rounded-full"
      style={{ width: diameter, height: diameter, backgroundColor: color }}
    />
  );
}

export function GroupChip({ group }: { group: Group }) {
  return (
    <span className="inline-flex min-w-0 items-center gap-1">
      <GroupIcon icon={group.icon} color={group.color} size={13} />
      <span dir="auto" className="truncate">
        {group.name}
      </span>
    </span>
  );
}

interface GroupBadgeProps {
  name: string;
  color: string;
  icon: string | null | undefined;
  caption?: string | null;
  size?: number;
}

export const BADGE_DEFAULT_CAPTION = 'How it appears in your Groups list';

/** A preview of a group as it will look in the lists. */
export function GroupBadge({ name, color, icon, caption, size = 44 }: GroupBadgeProps) {
  const emoji = !!icon;
  return (
    <div className="flex min-w-0 items-center gap-3" data-testid="group-badge">
      <div
        className={`flex shrink-0 items-center justify-center rounded-[12px] ${emoji ? 'bg-gray-200 dark:bg-gray-700' : ''}`}
        data-tint={emoji ? 'grey' : 'colour'}
        style={{ width: size, height: size, backgroundColor: emoji ? undefined : tintOf(color) }}
      >
        <GroupIcon icon={icon} color={color} size={Math.round(size / 2)} />
      </div>
      <div className="min-w-0">
        <div className="truncate text-[14px] font-semibold">{name.trim() || 'New group'}</div>
        <div className="truncate text-[12px] text-gray-500 dark:text-gray-400">
          {caption?.trim() || BADGE_DEFAULT_CAPTION}
        </div>
      </div>
    </div>
  );
}
