// One password form per locked archive of the group.
import { useEffect, useRef } from 'react';
import { lockedTexts, type LockedBackup } from './model';

interface LockedPanelProps {
  locked: readonly LockedBackup[];
  passwords: Record<string, string>;
  errors: Record<string, string>;
  unlocking: string | null;
  onPassword: (backupId: string, password: string) => void;
  onUnlock: (backupId: string) => void;
}

export function LockedPanel(props: LockedPanelProps) {
  const { locked, unlocking } = props;
  const texts = lockedTexts(locked.length);
  const several = locked.length > 1;
  const first = useRef<HTMLInputElement>(null);
  useEffect(() => first.current?.focus(), []);
  return (
    <div className="flex flex-1 items-center justify-center overflow-y-auto p-6">
      <div className="w-full max-w-[384px] text-center">
        <div aria-hidden="true" className="text-[48px] leading-none">
          🔒
        </div>
        <h2 className="mt-2 text-lg font-semibold">{texts.heading}</h2>
        <p className="mt-1 text-sm text-gray-600 dark:text-gray-300">{texts.intro}</p>
        {locked.map((entry, index) => {
          const password = props.passwords[entry.backup_id] ?? '';
          const disabled = unlocking !== null || password === '';
          const error = props.errors[entry.backup_id];
          return (
            <form
              key={entry.backup_id}
              className="mt-4 text-left"
              onSubmit={(event) => {
                event.preventDefault();
                if (!disabled) props.onUnlock(entry.backup_id);
              }}
            >
              {several && (
                <h3 dir="auto" className="mb-1 text-sm font-semibold">
                  {entry.name}
                </h3>
              )}
              <input
                ref={index === 0 ? first : undefined}
                data-autofocus={index === 0 ? true : undefined}
                type="password"
                placeholder="Backup password"
                aria-label={several ? `Backup password for ${entry.name}` : 'Backup password'}
                aria-invalid={!!error}
                aria-describedby={error ? `unlock-error-${index}` : undefined}
                value={password}
                onChange={(event) => props.onPassword(entry.backup_id, event.target.value)}
                className="w-full rounded border border-gray-300 bg-transparent px-2 py-1.5 text-sm dark:border-gray-600"
              />
              <div role="alert" className="contents">
                {error && (
                  <p id={`unlock-error-${index}`} className="mt-1 text-sm text-red-600">
                    {error}
                  </p>
                )}
              </div>
              <button
                type="submit"
                title="Decrypt this backup with its password"
                disabled={disabled}
                className="vlm-cta mt-2 w-full rounded px-3 py-1.5 text-sm disabled:opacity-50"
              >
                {unlocking === entry.backup_id
                  ? 'Unlocking…'
                  : several
                    ? `Unlock ${entry.name}`
                    : 'Unlock'}
              </button>
            </form>
          );
        })}
        <p className="mt-4 text-xs text-gray-500 dark:text-gray-400">{texts.remembered}</p>
      </div>
    </div>
  );
}
