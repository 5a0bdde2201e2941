// A device's block in the sidebar: its header line, then its live backup and archive rows.
import { ArchiveRows } from '../archives/ArchiveRows';
import { DeviceEntryHeader } from '../devices/DeviceEntryHeader';
import type { DeviceBlockSlotProps } from './slots';

export function DeviceBlock({ entry }: DeviceBlockSlotProps) {
  return (
    <section aria-label={entry.name} className="mb-4">
      <DeviceEntryHeader entry={entry} />
      <ArchiveRows entry={entry} />
    </section>
  );
}
