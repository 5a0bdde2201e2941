// A device's block in the sidebar: its header line, then its live backup and archive rows.
import { ArchiveRows } from '../archives';
import { DeviceEntryHeader } from '../devices';
import type { DeviceEntry } from '../state';

export interface DeviceBlockProps {
  entry: DeviceEntry;
}

export function DeviceBlock({ entry }: DeviceBlockProps) {
  return (
    <section aria-label={entry.name} className="mb-4">
      <DeviceEntryHeader entry={entry} />
      <ArchiveRows entry={entry} />
    </section>
  );
}
