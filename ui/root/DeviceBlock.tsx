// A plain stand-in for a device's block in the sidebar: its name, its live backup and its
// archives, each selectable. The devices and archive list areas replace it with their own rows.
import { DeviceEntryHeader } from '../devices/DeviceEntryHeader';
import { useRootState, useRootStore } from './RootContext';
import type { DeviceBlockSlotProps } from './slots';

export function DeviceBlock({ entry }: DeviceBlockSlotProps) {
  const store = useRootStore();
  const { selectedBackupId } = useRootState();
  const rows = [
    ...(entry.known ? [{ id: entry.udid, label: 'Live backup' }] : []),
    ...entry.archives.map((archive) => ({ id: archive.id, label: archive.timestamp })),
  ];
  return (
    <section aria-label={entry.name} className="mb-4">
      <DeviceEntryHeader entry={entry} />
      <ul className="mt-1.5">
        {rows.map((row) => (
          <li key={row.id}>
            <button
              type="button"
              aria-current={row.id === selectedBackupId ? 'true' : undefined}
              onClick={() => store.selectBackup(row.id)}
              className="w-full truncate rounded px-2 py-1 text-left text-sm hover:bg-(--vlm-select-bg)/30 aria-[current=true]:bg-(--vlm-select-bg)"
            >
              {row.label}
            </button>
          </li>
        ))}
      </ul>
    </section>
  );
}
