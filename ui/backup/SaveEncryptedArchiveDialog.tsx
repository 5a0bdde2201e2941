// Finishes the archive of an encrypted backup the back end could not archive without its password.
import { useState, type FormEvent } from 'react';
import {
  dialogAttributes,
  errorLineText,
  invokeCommand,
  ReservedWidthLabel,
  useDialogFocusTrap,
} from '../foundations';
import { useRootStore } from '../state';
import { archiveCopyId, type ArchiveInfo } from '../records';

export interface SaveEncryptedArchiveDialogProps {
  udid: string;
  name: string;
  onCancel: () => void;
  onDone: (archiveId: string) => void;
}

const SAVE_LABELS = ['Save Archive', 'Saving…'] as const;

export function SaveEncryptedArchiveDialog({
  udid,
  name,
  onCancel,
  onDone,
}: SaveEncryptedArchiveDialogProps) {
  const [password, setPassword] = useState('');
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const panel = useDialogFocusTrap<HTMLFormElement>(onCancel);
  const store = useRootStore();

  const save = async (event: FormEvent) => {
    event.preventDefault();
    if (password === '' || saving) return;
    setSaving(true);
    setError(null);
    let archive: ArchiveInfo;
    try {
      await invokeCommand('unlock_backup', { udid, password });
      // An archive being built holds back every new backup, as Archive now does.
      store.markArchiving(udid, true);
      try {
        archive = await invokeCommand<ArchiveInfo>('archive_backup', { udid });
      } finally {
        store.markArchiving(udid, false);
      }
    } catch (failure) {
      setError(errorLineText(failure));
      setSaving(false);
      return;
    }
    // Stays "Saving…" until the root closes the dialog; also reached after Escape closed it.
    // The row of the copy just made, in the location it was made in.
    onDone(archiveCopyId(archive));
  };

  return (
    <div className="fixed inset-0 z-50 vlm-overlay bg-black/30">
      <form
        ref={panel}
        {...dialogAttributes('Save encrypted archive')}
        className="w-full max-w-[448px] rounded-lg bg-(--vlm-app-bg) p-5 text-sm text-(--vlm-app-fg) shadow-xl"
        onSubmit={(event) => void save(event)}
      >
        <h2 className="text-lg font-bold">Save Encrypted Archive</h2>
        <p className="mt-2">
          {`${name}'s backup is encrypted, so its archive is too. Enter the backup password to finish saving this archive.`}
        </p>
        <input
          type="password"
          autoFocus
          autoComplete="current-password"
          placeholder="Backup password"
          aria-label="Backup password"
          className="mt-3 w-full rounded border border-(--vlm-side-border) bg-transparent px-2 py-1.5"
          value={password}
          onChange={(event) => setPassword(event.target.value)}
        />
        {error !== null && (
          <p data-part="error" role="alert" className="mt-2 break-words text-red-600">
            {error}
          </p>
        )}
        <p className="mt-3 text-xs text-gray-500 dark:text-gray-400">
          Velmarinth remembers this for the session, so you won&apos;t be asked again for this
          device until you quit. Kept in memory only, never written to disk. The backup itself is
          safe on disk; you can also do this later from the device&apos;s &quot;Not archived
          yet&quot; row.
        </p>
        <div className="mt-5 flex justify-end gap-2">
          <button
            type="button"
            title="Skip for now. You can archive later from the device's row"
            className="rounded border border-(--vlm-side-border) px-3 py-1.5 disabled:opacity-50"
            disabled={saving}
            onClick={onCancel}
          >
            Not now
          </button>
          <button
            type="submit"
            title="Unlock the backup with this password and finish saving the archive"
            className="vlm-cta rounded px-3 py-1.5 font-medium disabled:opacity-50"
            disabled={password === '' || saving}
          >
            <ReservedWidthLabel
              alternatives={SAVE_LABELS}
              text={saving ? SAVE_LABELS[1] : SAVE_LABELS[0]}
            />
          </button>
        </div>
      </form>
    </div>
  );
}
