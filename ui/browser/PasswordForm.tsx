import { useId } from 'react';
import { ReservedWidthLabel } from '../foundations';

interface PasswordFormProps {
  password: string;
  onPassword: (value: string) => void;
  unlocking: boolean;
  error: string | null;
  onSubmit: () => void;
}

export function PasswordForm({
  password,
  onPassword,
  unlocking,
  error,
  onSubmit,
}: PasswordFormProps) {
  const disabled = password === '' || unlocking;
  const errorId = useId();
  return (
    <div className="flex flex-1 items-center justify-center p-6">
      <form
        className="flex w-full max-w-sm flex-col items-center gap-3 text-center"
        onSubmit={(event) => {
          event.preventDefault();
          onSubmit();
        }}
      >
        <span aria-hidden="true" className="text-5xl text-gray-300">
          🔒
        </span>
        <h2 className="text-xl font-bold">Encrypted Backup</h2>
        <p className="text-sm text-gray-600 dark:text-gray-300">
          This backup is encrypted. Enter the backup password you set on your iPhone to open it.
        </p>
        <input
          type="password"
          autoFocus
          data-autofocus
          placeholder="Backup password"
          aria-label="Backup password"
          aria-invalid={error !== null}
          aria-describedby={error !== null ? errorId : undefined}
          value={password}
          onChange={(event) => onPassword(event.target.value)}
          className="w-full rounded border border-gray-300 px-3 py-2 text-sm dark:border-gray-600 dark:bg-gray-800"
        />
        {/* In the page from the start, so that a screen reader announces the text put in it. */}
        <div role="alert" className="contents">
          {error !== null && (
            <p id={errorId} className="text-sm text-red-600">
              {error}
            </p>
          )}
        </div>
        <button
          type="submit"
          disabled={disabled}
          title="Decrypt this backup with its password"
          className="vlm-cta w-full"
        >
          <ReservedWidthLabel
            alternatives={['Unlock', 'Unlocking…']}
            text={unlocking ? 'Unlocking…' : 'Unlock'}
          />
        </button>
        <p className="text-xs text-gray-500">
          Velmarinth remembers this for the session, so you won't be asked again for this device
          until you quit. It's kept in memory only, never written to disk.
        </p>
      </form>
    </div>
  );
}
