import { useEffect, useRef } from 'react';
import { closeBusy, useBusyState } from './busyState';

/** The page-wide busy overlay; the root view mounts it once. No key closes it while busy. */
export function BusyOverlay() {
  const state = useBusyState();
  if (!state) return null;
  const done = state.doneText !== null;
  return (
    <div
      role="alertdialog"
      aria-modal="true"
      aria-label={state.doneText ?? state.label}
      className="fixed inset-0 z-70 vlm-overlay bg-black/40 px-6"
    >
      <div className="w-full max-w-sm rounded-md border border-black/15 bg-gray-100 p-6 text-center text-gray-900 shadow-lg dark:border-white/10 dark:bg-gray-900 dark:text-gray-100">
        {done ? <DonePanel text={state.doneText ?? ''} /> : <BusyPanel label={state.label} />}
      </div>
    </div>
  );
}

function BusyPanel({ label }: { label: string }) {
  return (
    <>
      <div
        aria-hidden="true"
        className="mx-auto size-8 animate-spin rounded-full border-3 border-gray-300 border-t-(--vlm-accent) dark:border-gray-600 dark:border-t-(--vlm-accent)"
      />
      <p className="mt-3 text-sm">{label}</p>
    </>
  );
}

function DonePanel({ text }: { text: string }) {
  const ok = useRef<HTMLButtonElement>(null);
  useEffect(() => {
    ok.current?.focus();
  }, []);
  return (
    <>
      <div
        aria-hidden="true"
        className="mx-auto flex size-10 items-center justify-center rounded-full bg-green-100 text-green-700 dark:bg-green-900/40 dark:text-green-300"
      >
        ✓
      </div>
      <p className="mt-3 text-sm">{text}</p>
      <button
        ref={ok}
        type="button"
        onClick={closeBusy}
        className="mt-4 rounded bg-(--vlm-accent) px-5 py-1.5 text-sm font-medium text-white hover:opacity-90"
      >
        OK
      </button>
    </>
  );
}
