// Turns a device's backup encryption on or off: a device-wide setting that binds every backup tool.
import { useEffect, useState } from 'react';
import {
  dialogAttributes,
  errorLineText,
  invokeCommand,
  ReservedWidthLabel,
  useDialogFocusTrap,
} from '../foundations';
import { ACTION_LABELS, encryptionActionAllowed, passwordsDiffer } from './encryptionRules';

export interface BackupEncryptionDialogProps {
  udid: string;
  name: string;
  onClose: () => void;
  onChanged: (encrypted: boolean) => void;
}

const field =
  'mt-2 w-full rounded border border-(--vlm-side-border) bg-transparent px-2 py-1.5 text-sm';

export function BackupEncryptionDialog({
  udid,
  name,
  onClose,
  onChanged,
}: BackupEncryptionDialogProps) {
  const [loading, setLoading] = useState(true);
  const [encrypted, setEncrypted] = useState(false);
  const [password, setPassword] = useState('');
  const [confirmation, setConfirmation] = useState('');
  const [applying, setApplying] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [acknowledged, setAcknowledged] = useState(false);
  const panel = useDialogFocusTrap<HTMLDivElement>(onClose);

  useEffect(() => {
    let open = true;
    invokeCommand<unknown>('get_backup_encryption', { udid }).then(
      (answer) => {
        if (!open) return;
        setEncrypted(answer === true);
        setLoading(false);
      },
      (failure: unknown) => {
        if (!open) return;
        setError(errorLineText(failure));
        setLoading(false);
      },
    );
    return () => {
      open = false;
    };
  }, [udid]);

  const enabling = !encrypted;
  const form = { encrypted, password, confirmation, acknowledged, applying };
  const allowed = encryptionActionAllowed(form);

  const apply = async () => {
    if (!encryptionActionAllowed(form)) return;
    setApplying(true);
    setError(null);
    try {
      await invokeCommand('set_backup_encryption', { udid, enable: enabling, password });
    } catch (failure) {
      // A closed dialog ignores this: its state is gone with it.
      setError(errorLineText(failure));
      setApplying(false);
      return;
    }
    // Also after Escape closed the dialog: the setting did change on the device.
    onChanged(enabling);
  };

  let actionLabel: string = enabling ? ACTION_LABELS[0] : ACTION_LABELS[1];
  if (applying) actionLabel = ACTION_LABELS[2];

  return (
    <div className="fixed inset-0 z-50 vlm-overlay bg-black/30">
      <div
        ref={panel}
        {...dialogAttributes(`Backup encryption for ${name}`)}
        className="max-h-[90vh] w-full max-w-[448px] overflow-y-auto rounded-lg bg-(--vlm-app-bg) p-5 text-(--vlm-app-fg) shadow-xl"
      >
        <h2 className="text-lg font-bold">{`Backup Encryption: ${name}`}</h2>
        {loading ? (
          <p className="mt-3 text-sm text-gray-500 dark:text-gray-400">Checking current setting…</p>
        ) : (
          <div className="mt-3 text-sm">
            <p>
              {'Backups for this device are currently '}
              <b>{encrypted ? 'encrypted' : 'not encrypted'}</b>.
            </p>
            {enabling ? (
              <TurnOnForm
                password={password}
                confirmation={confirmation}
                onPassword={setPassword}
                onConfirmation={setConfirmation}
              />
            ) : (
              <TurnOffForm
                password={password}
                acknowledged={acknowledged}
                onPassword={setPassword}
                onAcknowledged={setAcknowledged}
              />
            )}
          </div>
        )}
        {error !== null && (
          <p data-part="error" role="alert" className="mt-3 text-sm break-words text-red-600">
            {error}
          </p>
        )}
        <div className="mt-5 flex justify-end gap-2">
          <button
            type="button"
            title="Close without changing encryption"
            className="rounded border border-(--vlm-side-border) px-3 py-1.5 text-sm disabled:opacity-50"
            disabled={applying}
            onClick={onClose}
          >
            Cancel
          </button>
          {!loading && (
            <button
              type="button"
              title={
                enabling
                  ? 'Set this password on the device. Future backups will be encrypted'
                  : 'Turn encryption off for this device in every backup tool'
              }
              className={`rounded px-3 py-1.5 text-sm font-medium disabled:opacity-50 ${
                enabling ? 'vlm-cta' : 'bg-red-600 text-white hover:enabled:bg-red-700'
              }`}
              disabled={!allowed}
              onClick={() => void apply()}
            >
              <ReservedWidthLabel alternatives={ACTION_LABELS} text={actionLabel} />
            </button>
          )}
        </div>
      </div>
    </div>
  );
}

interface TurnOnFormProps {
  password: string;
  confirmation: string;
  onPassword: (text: string) => void;
  onConfirmation: (text: string) => void;
}

function TurnOnForm({ password, confirmation, onPassword, onConfirmation }: TurnOnFormProps) {
  return (
    <>
      <div className="mt-3 rounded-md border border-amber-300 bg-amber-50 p-3 text-amber-950 dark:border-amber-800 dark:bg-amber-950/40 dark:text-amber-200">
        <p className="font-bold">
          This changes a setting for the whole device, not just Velmarinth.
        </p>
        <ul className="mt-1 list-disc pl-5">
          <li>
            {'From now on '}
            <em>every</em>
            {
              ' backup tool (Velmarinth and any other) will need this password to back up or open this device.'
            }
          </li>
          <li>
            <em>The password can&apos;t be recovered.</em>
            {
              " If you lose it, you can't open any past backup or even turn encryption back off. The only way out is erasing the device."
            }
          </li>
        </ul>
      </div>
      <p className="mt-3">
        Choose a strong password and keep it somewhere safe (a password manager).
      </p>
      <input
        type="password"
        autoFocus
        autoComplete="new-password"
        placeholder="New backup password"
        aria-label="New backup password"
        className={field}
        value={password}
        onChange={(event) => onPassword(event.target.value)}
      />
      <input
        type="password"
        autoComplete="new-password"
        placeholder="Confirm password"
        aria-label="Confirm password"
        className={field}
        value={confirmation}
        onChange={(event) => onConfirmation(event.target.value)}
      />
      {passwordsDiffer({ password, confirmation }) && (
        <p data-part="mismatch" className="mt-1 text-xs text-red-600">
          Passwords don&apos;t match.
        </p>
      )}
    </>
  );
}

interface TurnOffFormProps {
  password: string;
  acknowledged: boolean;
  onPassword: (text: string) => void;
  onAcknowledged: (ticked: boolean) => void;
}

function TurnOffForm({ password, acknowledged, onPassword, onAcknowledged }: TurnOffFormProps) {
  return (
    <>
      <div className="mt-3 rounded-md border border-red-300 bg-red-50 p-3 text-red-950 dark:border-red-800 dark:bg-red-950/40 dark:text-red-200">
        <p className="font-bold">This lowers the security of every backup of this device.</p>
        <p className="mt-1">
          {'Encryption is a device-wide iOS setting, so turning it off affects '}
          <em>all</em>
          {
            ' backup tools, not just Velmarinth. Future backups (and the archives made from them) will be stored '
          }
          <em>unencrypted</em>
          {". Archives you've already saved stay encrypted. Most people should leave this on."}
        </p>
      </div>
      <p className="mt-3">Enter the current backup password to turn encryption off.</p>
      <input
        type="password"
        autoFocus
        autoComplete="current-password"
        placeholder="Current backup password"
        aria-label="Current backup password"
        className={field}
        value={password}
        onChange={(event) => onPassword(event.target.value)}
      />
      <label className="mt-3 flex items-start gap-2">
        <input
          type="checkbox"
          className="mt-0.5"
          checked={acknowledged}
          onChange={(event) => onAcknowledged(event.target.checked)}
        />
        <span>
          I understand this turns off encryption for this device in every app, not just Velmarinth.
        </span>
      </label>
    </>
  );
}
