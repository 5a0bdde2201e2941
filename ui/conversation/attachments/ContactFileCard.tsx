// A shared contact or location: its name, a phone number or a maps link, and "Save".
import { useEffect, useState } from 'react';
import { openUrl } from '../../foundations';
import {
  formatPhone,
  type MessageAttachment,
  attachmentDisplayName,
  saveButtonName,
} from '../../records';
import { readContactFile, type ContactFileReading } from './contactFile';

export interface ContactFileCardProps {
  backupId: string;
  attachment: MessageAttachment;
  onSave: () => void;
}

export function ContactFileCard({ backupId, attachment, onSave }: ContactFileCardProps) {
  const [reading, setReading] = useState<ContactFileReading | null>(null);
  const path = attachment.path;
  useEffect(() => {
    setReading(null);
    if (path === null) return;
    let wanted = true;
    readContactFile(backupId, path).then(
      (read) => wanted && setReading(read),
      () => undefined,
    );
    return () => {
      wanted = false;
    };
  }, [backupId, path]);

  const location = reading?.kind === 'location';
  const title = location
    ? reading.name || 'Shared location'
    : reading?.name || attachmentDisplayName(attachment) || 'Contact card';
  const mapsUrl = location ? reading.mapsUrl : null;
  return (
    <div
      className="flex max-w-full items-center gap-2 rounded-lg bg-gray-100 px-2.5 py-1.5 text-xs dark:bg-gray-800"
      data-testid="contact-file"
    >
      <span aria-hidden="true">{location ? '📍' : '👤'}</span>
      <div className="min-w-0 flex-1">
        <div dir="auto" className="truncate font-medium">
          {title}
        </div>
        {mapsUrl ? (
          <a
            href={mapsUrl}
            target="_blank"
            rel="noreferrer"
            title="Open this location in Apple Maps"
            onClick={(event) => {
              event.preventDefault();
              void openUrl(mapsUrl).catch(() => undefined);
            }}
            className="text-(--vlm-link)"
          >
            Open in Maps
          </a>
        ) : (
          !location &&
          reading?.detail && (
            <div dir="auto" className="truncate opacity-70">
              {formatPhone(reading.detail)}
            </div>
          )
        )}
      </div>
      <button
        type="button"
        onClick={onSave}
        title="Save the contact file to your computer"
        aria-label={saveButtonName(attachment)}
        className="shrink-0 text-(--vlm-link)"
      >
        Save
      </button>
    </div>
  );
}
