/** A padlock, closed or open, drawn in the current text colour. */
export function LockGlyph({ closed }: { closed: boolean }) {
  return (
    <svg
      aria-hidden="true"
      width="22"
      height="22"
      viewBox="0 0 24 24"
      fill="none"
      stroke="currentColor"
      strokeWidth="1.8"
      strokeLinecap="round"
      className="mt-0.5 shrink-0"
    >
      <rect x="4.5" y="10.5" width="15" height="10" rx="2" />
      <path d={closed ? 'M8 10.5V7.5a4 4 0 0 1 8 0v3' : 'M8 10.5V7.5a4 4 0 0 1 7.7-1.5'} />
    </svg>
  );
}
