import type { ThemeMode } from './theme';

const MODES: readonly { mode: ThemeMode; tooltip: string }[] = [
  { mode: 'light', tooltip: 'Use the light appearance' },
  { mode: 'dark', tooltip: 'Use the dark appearance' },
];

interface ThemeToggleProps {
  mode: ThemeMode;
  onChange: (mode: ThemeMode) => void;
}

export function ThemeToggle({ mode, onChange }: ThemeToggleProps) {
  return (
    <div className="inline-flex overflow-hidden rounded border border-gray-300 dark:border-gray-600">
      {MODES.map((option) => {
        const active = option.mode === mode;
        return (
          <button
            key={option.mode}
            type="button"
            title={option.tooltip}
            aria-pressed={active}
            onClick={() => onChange(option.mode)}
            className={`px-3 py-1 text-sm font-medium capitalize ${
              active
                ? 'vlm-cta text-white'
                : 'bg-white hover:bg-gray-50 dark:bg-gray-700 dark:hover:bg-gray-600'
            }`}
          >
            {option.mode}
          </button>
        );
      })}
    </div>
  );
}
