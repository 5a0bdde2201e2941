import { useEffect, useRef, useState } from 'react';
import { copyText } from '../foundations';

export const COPIED_MS = 1200;

/** A copy icon that shows its row's value is on the clipboard for a moment. */
export function CopyValueButton({ value, label }: { value: string; label: string }) {
  const [copied, setCopied] = useState(false);
  const timer = useRef<number | null>(null);
  useEffect(
    () => () => {
      if (timer.current !== null) window.clearTimeout(timer.current);
    },
    [],
  );
  const copy = () => {
    copyText(value).then(
      () => {
        setCopied(true);
        if (timer.current !== null) window.clearTimeout(timer.current);
        timer.current = window.setTimeout(() => {
          timer.current = null;
          setCopied(false);
        }, COPIED_MS);
      },
      () => undefined,
    );
  };
  const name = copied ? 'Copied' : `Copy ${label}`;
  return (
    <button
      type="button"
      onClick={copy}
      title={name}
      aria-label={name}
      className={`shrink-0 rounded p-1 hover:bg-gray-100 dark:hover:bg-gray-800 ${
        copied
          ? 'text-green-600'
          : 'text-gray-500 opacity-0 group-hover:opacity-100 focus:opacity-100'
      }`}
    >
      <svg
        viewBox="0 0 16 16"
        width="14"
        height="14"
        fill="none"
        stroke="currentColor"
        strokeWidth="1.5"
        aria-hidden="true"
      >
        {copied ? (
          <path d="M3 8.5l3 3 7-7" strokeLinecap="round" strokeLinejoin="round" />
        ) : (
          <>
            <rect x="5" y="5" width="8" height="9" rx="1.5" />
            <path d="M3 11V3.5A1.5 1.5 0 0 1 4.5 2H10" strokeLinecap="round" />
          </>
        )}
      </svg>
    </button>
  );
}
