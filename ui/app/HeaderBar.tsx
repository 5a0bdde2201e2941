// The bar along the top of the window: product name, the backup button, palette, light/dark and Refresh.
import { paletteNames, ReservedWidthLabel, type PaletteKey } from '../foundations';
import { UNNAMED_DEVICE, firstPairedDevice, useRootState, useRootStore } from '../state';
import { backupButtonView, PRODUCT_NAME } from './notices';
import type { ThemeMode } from '../foundations';

export interface HeaderBarProps {
  theme: ThemeMode;
  onSetTheme: (mode: ThemeMode) => void;
  palette: PaletteKey;
  onSetPalette: (key: PaletteKey) => void;
}

const iconButton =
  'inline-flex items-center gap-1.5 rounded px-2 py-1 text-[13px] hover:bg-white/10 disabled:cursor-default disabled:opacity-40 disabled:hover:bg-transparent';

export function HeaderBar({ theme, onSetTheme, palette, onSetPalette }: HeaderBarProps) {
  const store = useRootStore();
  const state = useRootState();
  const button = backupButtonView(state);
  const paired = firstPairedDevice(state.devices);
  const backupRunning = state.backingUpUdid !== null;
  const dark = theme === 'dark';

  const startBackup = () => {
    if (!paired || !state.storageInfo || state.storageInfo.missing) return;
    store.openPreBackup(paired.udid, paired.name || UNNAMED_DEVICE);
  };

  return (
    <header className="vlm-navbar flex flex-wrap items-center justify-between gap-x-3 gap-y-1 px-3 py-1.5">
      {/* The backup button's label gives way with an ellipsis; narrower still, the controls wrap. */}
      <div className="flex min-w-0 items-center">
        <h1 className="vlm-brand shrink-0 text-[15px] font-semibold tracking-wider">
          {PRODUCT_NAME}
        </h1>
        <span aria-hidden="true" className="mx-2 h-5 w-px shrink-0 bg-white/20" />
        <button
          type="button"
          className={`${iconButton} min-w-0`}
          disabled={button.disabled}
          title={button.tooltip}
          onClick={startBackup}
        >
          <TrayIcon />
          <span className="min-w-0 truncate">{button.label}</span>
        </button>
      </div>
      <div className="flex shrink-0 items-center gap-2">
        <select
          aria-label="Theme"
          title="Theme"
          className="rounded border border-white/30 bg-white px-1.5 py-0.5 text-[13px] text-black dark:border-white/20 dark:bg-gray-800 dark:text-gray-100"
          value={palette}
          onChange={(event) => onSetPalette(event.target.value as PaletteKey)}
        >
          {paletteNames.map(({ key, name }) => (
            <option
              key={key}
              value={key}
              className="text-black dark:bg-gray-800 dark:text-gray-100"
            >
              {name}
            </option>
          ))}
        </select>
        <button
          type="button"
          className={iconButton}
          title={dark ? 'Switch to light mode' : 'Switch to dark mode'}
          aria-label={dark ? 'Switch to light mode' : 'Switch to dark mode'}
          onClick={() => onSetTheme(dark ? 'light' : 'dark')}
        >
          {dark ? <SunIcon /> : <MoonIcon />}
        </button>
        <button
          type="button"
          className={iconButton}
          title="Rescan connected devices and reload your archives"
          disabled={state.scanning || backupRunning}
          onClick={() => void store.refresh()}
        >
          <ReservedWidthLabel
            alternatives={['Refresh', 'Scanning…']}
            text={state.scanning ? 'Scanning…' : 'Refresh'}
          />
        </button>
      </div>
    </header>
  );
}

function TrayIcon() {
  return (
    <svg
      aria-hidden="true"
      className="shrink-0"
      width="14"
      height="14"
      viewBox="0 0 16 16"
      fill="none"
      stroke="currentColor"
      strokeWidth="1.5"
    >
      <path d="M8 2v7m-3-3 3 3 3-3M2 10v3h12v-3" strokeLinecap="round" strokeLinejoin="round" />
    </svg>
  );
}

function SunIcon() {
  return (
    <svg
      aria-hidden="true"
      data-icon="sun"
      width="16"
      height="16"
      viewBox="0 0 16 16"
      fill="none"
      stroke="currentColor"
      strokeWidth="1.5"
    >
      <circle cx="8" cy="8" r="3" />
      <path
        d="M8 1v1.5M8 13.5V15M1 8h1.5M13.5 8H15M3 3l1 1M12 12l1 1M3 13l1-1M12 4l1-1"
        strokeLinecap="round"
      />
    </svg>
  );
}

function MoonIcon() {
  return (
    <svg
      aria-hidden="true"
      data-icon="moon"
      width="16"
      height="16"
      viewBox="0 0 16 16"
      fill="none"
      stroke="currentColor"
      strokeWidth="1.5"
    >
      <path d="M13 9.5A5.5 5.5 0 0 1 6.5 3a5.5 5.5 0 1 0 6.5 6.5Z" strokeLinejoin="round" />
    </svg>
  );
}
