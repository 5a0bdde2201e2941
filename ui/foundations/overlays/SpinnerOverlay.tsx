interface SpinnerOverlayProps {
  message: string;
  /** Hides the overlay only; the work goes on in the background. */
  onCancel?: () => void;
}

export function SpinnerOverlay({ message, onCancel }: SpinnerOverlayProps) {
  return (
    <div
      role="alertdialog"
      aria-busy="true"
      aria-label={message}
      className="fixed inset-0 z-60 flex items-center justify-center bg-black/40"
    >
      <div className="max-w-xs rounded-lg bg-white px-5 py-4 text-sm text-gray-800 shadow-lg dark:bg-gray-800 dark:text-gray-100">
        <div className="flex items-center gap-3">
          <span
            aria-hidden="true"
            className="size-4 shrink-0 animate-spin rounded-full border-2 border-gray-300 border-t-(--vlm-accent) dark:border-gray-600 dark:border-t-(--vlm-accent)"
          />
          <span>{message}</span>
        </div>
        {onCancel && (
          <div className="mt-3 flex justify-end">
            <button
              type="button"
              onClick={onCancel}
              title="Dismiss this and keep working. The operation finishes in the background"
              className="rounded border border-gray-300 px-2.5 py-1 text-xs hover:bg-gray-50 dark:border-gray-600 dark:hover:bg-gray-700"
            >
              Cancel
            </button>
          </div>
        )}
      </div>
    </div>
  );
}
