// Line art for the device views, drawn in the current text colour with accent parts.
const line = {
  fill: 'none',
  stroke: 'currentColor',
  strokeLinecap: 'round',
  strokeLinejoin: 'round',
} as const;
const accent = { fill: 'var(--vlm-accent)', stroke: 'none' } as const;

/** A phone with the Trust question over it. */
export function TrustIllustration({ height }: { height: number }) {
  return (
    <svg
      aria-hidden="true"
      viewBox="0 0 120 110"
      height={height}
      width={(height * 120) / 110}
      {...line}
      strokeWidth="2.5"
    >
      <rect x="34" y="5" width="52" height="98" rx="10" />
      <path d="M54 13h12M57 107h6" />
      <rect x="14" y="32" width="92" height="46" rx="7" className="fill-white dark:fill-gray-900" />
      <path d="M26 43h44" />
      <path d="M26 52h64" opacity="0.45" />
      <rect x="24" y="60" width="34" height="12" rx="6" opacity="0.45" strokeWidth="1.5" />
      <rect x="62" y="60" width="34" height="12" rx="6" {...accent} />
      <text
        x="79"
        y="68.8"
        textAnchor="middle"
        fill="white"
        stroke="none"
        fontSize="8"
        fontWeight="600"
        fontFamily="system-ui, sans-serif"
      >
        Trust
      </text>
    </svg>
  );
}

function HintIcon({ children }: { children: React.ReactNode }) {
  return (
    <svg
      aria-hidden="true"
      viewBox="0 0 32 32"
      width="32"
      height="32"
      {...line}
      strokeWidth="2"
      className="relative top-0.5 shrink-0 text-gray-400 dark:text-gray-500"
    >
      {children}
    </svg>
  );
}

export function PhoneQuestionIcon() {
  return (
    <HintIcon>
      <rect x="9" y="2" width="14" height="28" rx="3" />
      <rect x="4" y="11" width="24" height="11" rx="2" className="fill-white dark:fill-gray-900" />
      <rect x="16" y="16" width="9" height="4" rx="2" {...accent} />
    </HintIcon>
  );
}

export function CablePlugIcon() {
  return (
    <HintIcon>
      <path d="M12 3v5M20 3v5" />
      <rect x="9" y="8" width="14" height="9" rx="2" />
      <path d="M16 17v4c0 5-8 3-8 8" />
    </HintIcon>
  );
}

export function LaptopIcon() {
  return (
    <HintIcon>
      <rect x="6" y="7" width="20" height="14" rx="2" />
      <path d="M3 25h26" />
      <rect x="26.5" y="13" width="3" height="4" rx="1" {...accent} />
    </HintIcon>
  );
}

function Small({ children, label }: { children: React.ReactNode; label?: string }) {
  return (
    <svg
      role={label ? 'img' : undefined}
      aria-label={label}
      aria-hidden={label ? undefined : 'true'}
      viewBox="0 0 12 12"
      width="12"
      height="12"
      className="shrink-0"
    >
      {children}
    </svg>
  );
}

/** Filled, for the connection badge. */
export function WifiBadgeIcon() {
  return (
    <Small>
      <path
        fill="currentColor"
        d="M6 2.2a7 7 0 0 1 5 2.1l-.9.9A5.7 5.7 0 0 0 6 3.5a5.7 5.7 0 0 0-4.1 1.7L1 4.3a7 7 0 0 1 5-2.1Zm0 2.6a4.3 4.3 0 0 1 3.1 1.3l-.9.9A3 3 0 0 0 6 6.1a3 3 0 0 0-2.2.9l-.9-.9A4.3 4.3 0 0 1 6 4.8Z"
      />
      <circle cx="6" cy="9.3" r="1.2" fill="currentColor" />
    </Small>
  );
}

export function UsbBadgeIcon() {
  return (
    <Small>
      <path
        fill="currentColor"
        d="M6 .5 7.6 3H6.6v5.2l2-1.4V5.6H8V4h2v1.6h-.6v1.6L6.6 9.2v.4a1.3 1.3 0 1 1-1.2 0v-1L2.6 6.6V5.3a1 1 0 1 1 .8 0v.9l2 1.4V3h-1Z"
      />
    </Small>
  );
}

export function PadlockIcon({ closed }: { closed: boolean }) {
  return (
    <Small label={closed ? 'Encrypted' : 'Not encrypted'}>
      <g {...line} strokeWidth="1.4">
        <rect x="2" y="5.5" width="8" height="5.5" rx="1" />
        <path
          d={closed ? 'M3.8 5.5V3.8a2.2 2.2 0 0 1 4.4 0v1.7' : 'M3.8 5.5V3.8a2.2 2.2 0 0 1 4.3-.6'}
        />
      </g>
    </Small>
  );
}

export function WifiSwitchIcon({ allowed }: { allowed: boolean }) {
  return (
    <Small label={allowed ? 'Wi-Fi backups allowed' : 'Wi-Fi backups off'}>
      <g {...line} strokeWidth="1.6">
        <path d="M1.5 4.8a6.5 6.5 0 0 1 9 0M3.4 6.9a3.8 3.8 0 0 1 5.2 0" />
        {!allowed && <path d="M1.5 11 10.5 1" />}
      </g>
      <circle cx="6" cy="9.4" r="1.1" fill="currentColor" />
    </Small>
  );
}

export function DownloadIcon() {
  return (
    <Small>
      <path {...line} strokeWidth="1.5" d="M6 1.5v6.5M3.2 5.4 6 8.2l2.8-2.8M2 10.5h8" />
    </Small>
  );
}
