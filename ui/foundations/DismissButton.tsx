// The "✕" that closes a notice of the notice area.
export function DismissButton({
  tooltip,
  disabled,
  onClick,
}: {
  tooltip: string;
  disabled?: boolean;
  onClick: () => void;
}) {
  return (
    <button
      type="button"
      aria-label="Dismiss"
      title={tooltip}
      disabled={disabled}
      className="rounded px-1 leading-none opacity-70 hover:opacity-100 disabled:opacity-30"
      onClick={onClick}
    >
      ✕
    </button>
  );
}
