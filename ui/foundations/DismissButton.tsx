// The "✕" that closes a notice of the notice area. The focus then goes to the next notice, else
// the one before, else back to what had it when the notice came (the control it is about).
import { useState } from 'react';
import { moveFocusAfterRemoval } from './keyboard/focusFallback';

export function DismissButton({
  tooltip,
  disabled,
  onClick,
}: {
  tooltip: string;
  disabled?: boolean;
  onClick: () => void;
}) {
  const [cameAfter] = useState(() => document.activeElement);
  const dismiss = (button: HTMLElement) => {
    const notice = button.closest('[data-notice]');
    const notices = [...(notice?.parentElement?.querySelectorAll(':scope > [data-notice]') ?? [])];
    const at = notice ? notices.indexOf(notice) : -1;
    onClick();
    moveFocusAfterRemoval([
      notices[at + 1],
      notices[at - 1],
      cameAfter === document.body ? null : cameAfter,
      'main [data-testid=message-list]',
      'main',
      'aside[aria-label="Backups"]',
    ]);
  };
  return (
    <button
      type="button"
      aria-label="Dismiss"
      title={tooltip}
      disabled={disabled}
      className="rounded px-1 leading-none opacity-70 hover:opacity-100 disabled:opacity-30"
      onClick={(event) => dismiss(event.currentTarget)}
    >
      ✕
    </button>
  );
}
