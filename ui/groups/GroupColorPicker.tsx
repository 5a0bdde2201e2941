// Choosing a group's colour: the palette swatches, a custom swatch over the native colour input,
// and a hex field.
import { useRef, useState, type KeyboardEvent } from 'react';
import {
  GROUP_COLORS,
  NEUTRAL_PICKER_COLOR,
  colorOfHexText,
  isCustomColor,
  isHexColor,
  sameColor,
  swatchRing,
} from './colors';

const RAINBOW = 'conic-gradient(#f00, #ff0, #0f0, #0ff, #00f, #f0f, #f00)';

interface GroupColorPickerProps {
  value: string;
  onChange: (color: string) => void;
  size?: number;
}

export function GroupColorPicker({ value, onChange, size = 24 }: GroupColorPickerProps) {
  const custom = isCustomColor(value);
  const dot = Math.round(size * 0.55);
  const swatches = useRef<HTMLDivElement>(null);
  const checkedIndex = GROUP_COLORS.findIndex((entry) => sameColor(entry.hex, value));
  // One Tab stop for the palette: the checked swatch, else the first.
  const tabStop = checkedIndex < 0 ? 0 : checkedIndex;
  const onKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    const step = ARROW_STEPS[event.key];
    if (step === undefined) return;
    const radios = [...(swatches.current?.querySelectorAll<HTMLElement>('[role=radio]') ?? [])];
    const at = radios.indexOf(document.activeElement as HTMLElement);
    if (at < 0) return;
    event.preventDefault();
    const next = (at + step + radios.length) % radios.length;
    radios[next]?.focus();
    onChange(GROUP_COLORS[next]!.hex);
  };
  return (
    <div className="flex flex-wrap items-center gap-2">
      <div
        ref={swatches}
        role="radiogroup"
        aria-label="Group color"
        onKeyDown={onKeyDown}
        className="flex flex-wrap items-center gap-2"
      >
        {GROUP_COLORS.map((entry, index) => {
          const checked = index === checkedIndex;
          return (
            <button
              key={entry.hex}
              type="button"
              role="radio"
              aria-checked={checked}
              aria-label={entry.name}
              title={entry.name}
              tabIndex={index === tabStop ? 0 : -1}
              onClick={() => onChange(entry.hex)}
              className="shrink-0 rounded-full transition-transform hover:scale-110"
              style={{
                width: size,
                height: size,
                backgroundColor: entry.hex,
                boxShadow: checked ? swatchRing(entry.hex) : undefined,
              }}
            />
          );
        })}
      </div>
      <span
        data-testid="custom-swatch"
        className="relative flex shrink-0 items-center justify-center rounded-full transition-transform hover:scale-110"
        style={{
          width: size,
          height: size,
          backgroundImage: RAINBOW,
          boxShadow: custom ? swatchRing(value) : undefined,
        }}
      >
        {custom && (
          <span
            aria-hidden="true"
            data-testid="custom-dot"
            className="rounded-full"
            style={{ width: dot, height: dot, backgroundColor: value }}
          />
        )}
        <input
          type="color"
          title="Any color: opens the color picker"
          aria-label="Custom color"
          value={isHexColor(value) ? value.toLowerCase() : NEUTRAL_PICKER_COLOR}
          onChange={(event) => onChange(event.target.value)}
          className="absolute inset-0 h-full w-full cursor-pointer opacity-0"
        />
      </span>
      <HexField value={value} onChange={onChange} />
    </div>
  );
}

/** The arrows move through the swatches as in a radio group, and round from the last to the first. */
const ARROW_STEPS: Record<string, number> = {
  ArrowRight: 1,
  ArrowDown: 1,
  ArrowLeft: -1,
  ArrowUp: -1,
};

/** Keeps what the user types; a new `value` from outside replaces it. */
function HexField({ value, onChange }: { value: string; onChange: (color: string) => void }) {
  const [text, setText] = useState(value);
  const [shownFor, setShownFor] = useState(value);
  if (shownFor !== value) {
    setShownFor(value);
    setText(value);
  }
  return (
    <input
      type="text"
      title="Or type a hex color"
      aria-label="Hex color"
      placeholder="#RRGGBB"
      maxLength={7}
      spellCheck={false}
      value={text}
      onChange={(event) => {
        const typed = event.target.value.trim();
        setText(typed);
        const color = colorOfHexText(typed);
        if (color !== null) onChange(color);
      }}
      className="w-[80px] rounded border border-gray-300 bg-transparent px-1.5 py-0.5 font-mono text-xs uppercase dark:border-gray-600"
    />
  );
}
