// Before a backup: whether it will be encrypted, read from the device each time the dialog opens.
import { useEffect, useRef, useState } from 'react';
import { dialogAttributes, invokeCommand, useDialogFocusTrap } from '../foundations';
import { useRootState } from '../state';
import { backupBlocked } from './flow';
import { LockGlyph } from './LockGlyph';

export interface ConnectedPreBackupDialogProps {
  udid: string;
  name: string;
  knownEncrypted: boolean | undefined;
  onEncryption: (encrypted: boolean) => void;
  onCancel: () => void;
  onBackup: () => void;
  onEditEncryption: () => void;
}

export interface PreBackupDialogProps extends ConnectedPreBackupDialogProps {
  /** A backup runs or an archive is being made: "Back Up & Archive" waits. */
  blocked: boolean;
}

export function PreBackupDialog(props: PreBackupDialogProps) {
  const { udid, name, knownEncrypted, onEncryption, onCancel, onBackup, onEditEncryption } = props;
  const [checking, setChecking] = useState(knownEncrypted === undefined);
  const [encrypted, setEncrypted] = useState(knownEncrypted ?? false);
  const panel = useDialogFocusTrap<HTMLDivElement>(onCancel);
  // Enter starts the backup: the focus waits on "Back Up & Archive", not on the encryption link
  // before it, and comes to it once the setting has been read.
  const backUp = useRef<HTMLButtonElement>(null);
  const allowed = !checking && !props.blocked;
  useEffect(() => {
    if (allowed) backUp.current?.focus();
  }, [allowed]);

  // The callback changes with every render of the root; the query follows the device only.
  const report = useRef(onEncryption);
  useEffect(() => {
    report.current = onEncryption;
  });
  useEffect(() => {
    let open = true;
    invokeCommand<unknown>('get_backup_encryption', { udid }).then(
      (answer) => {
        if (!open) return;
        if (typeof answer === 'boolean') {
          setEncrypted(answer);
          report.current(answer);
        }
        setChecking(false);
      },
      () => {
        if (open) setChecking(false);
      },
    );
    return () => {
      open = false;
    };
  }, [udid]);

  return (
    <div data-layer="dialogs" className="fixed inset-0 z-50 vlm-overlay bg-black/30">
      <div
        ref={panel}
        {...dialogAttributes(`Back up ${name}`)}
        className="w-full max-w-[448px] rounded-lg bg-(--vlm-app-bg) p-5 text-(--vlm-app-fg) shadow-xl"
      >
        <h2 className="text-lg font-bold">{`Back Up ${name}`}</h2>
        {checking ? (
          <p className="mt-3 text-sm text-gray-500 dark:text-gray-400">Checking encryption…</p>
        ) : (
          <>
            <EncryptionStatus encrypted={encrypted} />
            <button
              type="button"
              title="Turn backup encryption on or off before backing up"
              className="mt-2 text-xs text-(--vlm-accent) underline underline-offset-2"
              onClick={onEditEncryption}
            >
              Change encryption (device-wide setting)…
            </button>
          </>
        )}
        <div className="mt-5 flex justify-end gap-2">
          <button
            type="button"
            title="Close without backing up"
            className="rounded border border-(--vlm-side-border) px-3 py-1.5 text-sm"
            onClick={onCancel}
          >
            Cancel
          </button>
          <button
            type="button"
            ref={backUp}
            data-autofocus
            title="Copy this device's messages to your computer and save them as an archive"
            className="vlm-cta rounded px-3 py-1.5 text-sm font-medium disabled:opacity-50"
            disabled={!allowed}
            onClick={onBackup}
          >
            Back Up &amp; Archive
          </button>
        </div>
      </div>
    </div>
  );
}

function EncryptionStatus({ encrypted }: { encrypted: boolean }) {
  const box = encrypted
    ? 'border-green-300 bg-green-50 text-green-900 dark:border-green-800 dark:bg-green-950/40 dark:text-green-200'
    : 'border-amber-300 bg-amber-50 text-amber-950 dark:border-amber-800 dark:bg-amber-950/40 dark:text-amber-200';
  return (
    <div
      data-encryption={encrypted ? 'on' : 'off'}
      className={`mt-3 flex gap-3 rounded-md border p-3 text-sm ${box}`}
    >
      <LockGlyph closed={encrypted} />
      <div>
        <p className="font-bold">
          {encrypted ? 'This backup will be encrypted' : 'This backup will NOT be encrypted'}
        </p>
        <p className="mt-1">
          {encrypted
            ? "Its archive is protected by your device's backup password. Nobody can read it without that password."
            : 'Its archive is saved in the clear. Anyone with access to the files can read your messages.'}
        </p>
      </div>
    </div>
  );
}

/** The dialog as the root mounts it. */
export function ConnectedPreBackupDialog(props: ConnectedPreBackupDialogProps) {
  return <PreBackupDialog {...props} blocked={backupBlocked(useRootState())} />;
}
