// The group colours: the palette in the order it is shown, and how typed colours are read.

export interface PaletteColor {
  hex: string;
  name: string;
}

export const GROUP_COLORS: readonly PaletteColor[] = [
  { hex: '#FF3B30', name: 'Red' },
  { hex: '#FF9500', name: 'Orange' },
  { hex: '#FFCC00', name: 'Yellow' },
  { hex: '#34C759', name: 'Green' },
  { hex: '#32ADE6', name: 'Cyan' },
  { hex: '#007AFF', name: 'Blue' },
  { hex: '#5856D6', name: 'Indigo' },
  { hex: '#AF52DE', name: 'Purple' },
  { hex: '#EC4899', name: 'Pink' },
  { hex: '#D8A7A0', name: 'Rose' },
  { hex: '#A2845E', name: 'Brown' },
  { hex: '#8E8E93', name: 'Gray' },
];

/** What a new group starts with. */
export const FIRST_GROUP_COLOR = '#FF3B30';

/** Where the native colour input starts when the value is no colour it can show. */
export const NEUTRAL_PICKER_COLOR = '#808080';

export function isHexColor(text: string): boolean {
  return /^#[0-9a-fA-F]{6}$/.test(text);
}

export function sameColor(a: string, b: string): boolean {
  return a.toLowerCase() === b.toLowerCase();
}

export function isPaletteColor(color: string): boolean {
  return GROUP_COLORS.some((entry) => sameColor(entry.hex, color));
}

/** A valid colour outside the palette: the custom swatch shows it. */
export function isCustomColor(color: string): boolean {
  return isHexColor(color) && !isPaletteColor(color);
}

/** The colour a hex field's text stands for ("#" put in front when missing), or null. */
export function colorOfHexText(text: string): string | null {
  const trimmed = text.trim();
  const candidate = trimmed.startsWith('#') ? trimmed : `#${trimmed}`;
  return isHexColor(candidate) ? candidate.toUpperCase() : null;
}

/** The colour at about 15 % opacity, for a tile behind a colour dot. */
export function tintOf(color: string): string {
  return `${color}26`;
}

/** The ring of a checked swatch: a gap in the page background, then the colour. */
export function swatchRing(color: string): string {
  return `0 0 0 2px var(--vlm-app-bg), 0 0 0 4px ${color}`;
}
