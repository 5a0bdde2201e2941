// Small line icons of the archive rows, drawn in the current text colour.
const line = {
  fill: 'none',
  stroke: 'currentColor',
  strokeWidth: 1.6,
  strokeLinecap: 'round',
  strokeLinejoin: 'round',
} as const;

function Icon({ children, size = 12 }: { children: React.ReactNode; size?: number }) {
  return (
    <svg aria-hidden="true" viewBox="0 0 16 16" width={size} height={size} {...line}>
      {children}
    </svg>
  );
}

export function ExportIcon() {
  return (
    <Icon>
      <path d="M8 2v8M4.5 6.5 8 10l3.5-3.5M3 13h10" />
    </Icon>
  );
}

export function ImportIcon() {
  return (
    <Icon>
      <path d="M8 11V3M4.5 6.5 8 3l3.5 3.5M3 13h10" />
    </Icon>
  );
}

export function ShieldTickIcon() {
  return (
    <Icon>
      <path d="M8 1.8 13 3.6v4c0 3-2.1 5.3-5 6.6-2.9-1.3-5-3.6-5-6.6v-4Z" />
      <path d="m5.8 8 1.6 1.6 2.9-3.1" />
    </Icon>
  );
}

export function ClosedPadlockIcon() {
  return (
    <Icon size={11}>
      <rect x="3.5" y="7" width="9" height="7" rx="1.5" />
      <path d="M5.5 7V5a2.5 2.5 0 0 1 5 0v2" />
    </Icon>
  );
}
