// The palette variables, resolved per palette and mode as the stylesheet's cascade does, checked
// pair by pair for what axe cannot see on a screen at rest: gradient ends, hover shades, focus rings.
import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';
import { paletteNames } from '../foundations';

const css = readFileSync(join(dirname(fileURLToPath(import.meta.url)), 'palettes.css'), 'utf8');

type Variables = Record<string, string>;

/** One selector of a rule on the root element, with what it asks of the root. */
interface RootRule {
  palette: string | undefined; // data-vlm-theme, when the selector names one
  dark: boolean; // the class "dark"
  specificity: number; // :root, .dark and the attribute count one each
  order: number;
  variables: Variables;
}

function rulesOf(source: string): RootRule[] {
  const rules: RootRule[] = [];
  for (const [, selectors = '', body = ''] of source
    .replace(/\/\*[^]*?\*\//g, '')
    .matchAll(/([^{}]+)\{([^{}]*)\}/g)) {
    const variables: Variables = {};
    for (const [, name = '', value = ''] of body.matchAll(/--vlm-([\w-]+):\s*([^;]+);/g))
      variables[name] = value.trim();
    for (const selector of selectors.split(',').map((text) => text.trim())) {
      if (!selector.startsWith(':root')) continue;
      const palette = /data-vlm-theme='(\w+)'/.exec(selector)?.[1];
      const dark = selector.includes('.dark');
      rules.push({
        palette,
        dark,
        specificity: 1 + (dark ? 1 : 0) + (palette ? 1 : 0),
        order: rules.length,
        variables,
      });
    }
  }
  return rules;
}

/** The variables on a root of that palette and mode, as the cascade resolves them: every rule
 * whose selector matches, the more specific and then the later one winning. */
function variablesOf(
  palette: string,
  mode: 'light' | 'dark',
  rules: readonly RootRule[] = sheet,
): Variables {
  const matching = rules
    .filter(
      (rule) =>
        (rule.palette === undefined || rule.palette === palette) && (!rule.dark || mode === 'dark'),
    )
    .sort((a, b) => a.specificity - b.specificity || a.order - b.order);
  return Object.assign({}, ...matching.map((rule) => rule.variables)) as Variables;
}

const sheet = rulesOf(css);

describe('the cascade the contrast checks read', () => {
  // A palette without a dark rule takes the unthemed dark rule over its own light values, since
  // both selectors weigh the same and the dark one comes later.
  const rules = rulesOf(`
    :root, :root[data-vlm-theme='classic'] { --vlm-app-bg: #fff; --vlm-link: #00f; }
    :root[data-vlm-theme='plain'] { --vlm-app-bg: #eee; --vlm-link: #008; }
    :root.dark, :root.dark[data-vlm-theme='classic'] { --vlm-app-bg: #000; }
    :root.dark[data-vlm-theme='night'] { --vlm-link: #8cf; }
  `);
  it.each([
    ['plain', 'light', { 'app-bg': '#eee', link: '#008' }],
    ['plain', 'dark', { 'app-bg': '#000', link: '#008' }],
    ['night', 'dark', { 'app-bg': '#000', link: '#8cf' }],
    ['classic', 'dark', { 'app-bg': '#000', link: '#00f' }],
  ] as const)('%s in %s mode', (palette, mode, expected) => {
    expect(variablesOf(palette, mode, rules)).toEqual(expected);
  });

  it('the stylesheet themes exactly the palettes the page offers', () => {
    const themed = new Set(sheet.flatMap((rule) => (rule.palette ? [rule.palette] : [])));
    expect([...themed].sort()).toEqual(paletteNames.map(({ key }) => key).sort());
  });
});

type Rgba = [number, number, number, number];

function parseHex(hex: string): Rgba {
  let digits = hex.replace('#', '');
  if (digits.length <= 4) digits = [...digits].map((digit) => digit + digit).join('');
  const channel = (at: number) => parseInt(digits.slice(at, at + 2), 16);
  return [channel(0), channel(2), channel(4), digits.length === 8 ? channel(6) / 255 : 1];
}

/** Every colour a value paints with: one, or each stop of a gradient. */
function coloursOf(value: string): Rgba[] {
  return (value.match(/#[0-9a-fA-F]{3,8}\b/g) ?? []).map(parseHex);
}

function luminance([r, g, b]: Rgba): number {
  const linear = (c: number) => {
    const s = c / 255;
    return s <= 0.04045 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
  };
  return 0.2126 * linear(r) + 0.7152 * linear(g) + 0.0722 * linear(b);
}

/** WCAG contrast of a colour, composited over its ground when translucent, against that ground. */
function contrast(front: Rgba, ground: Rgba): number {
  const a = front[3];
  const shown: Rgba = [0, 1, 2].map(
    (i) => (front[i] ?? 0) * a + (ground[i] ?? 0) * (1 - a),
  ) as Rgba;
  const [light, dark] = [luminance(shown), luminance(ground)].sort((x, y) => y - x);
  return ((light ?? 0) + 0.05) / ((dark ?? 0) + 0.05);
}

// Text drawn on a ground: 4.5:1 (the sizes are small text).
const TEXT_PAIRS: [string, string][] = [
  ['app-fg', 'app-bg'],
  ['app-fg', 'side-bg'],
  ['on-select', 'select-bg'],
  ['on-select-dim', 'select-bg'],
  ['on-sent', 'sent-bg'],
  ['recv-fg', 'recv-bg'],
  ['link', 'recv-bg'],
  ['link', 'app-bg'],
  ['link', 'side-bg'],
  ['on-grad', 'grad-from'],
  ['on-grad', 'grad-to'],
  ['on-grad', 'grad-from-h'],
  ['on-grad', 'grad-to-h'],
  ['navbar-fg', 'navbar-bg'],
];
// A focus ring against the grounds it is drawn on: 3:1. In the title bar the ring takes its text
// colour, which the text pairs above already hold to more.
const RING_PAIRS: [string, string][] = [
  ['focus', 'app-bg'],
  ['focus', 'side-bg'],
  ['focus', 'recv-bg'],
];

const looks = paletteNames.flatMap(({ key }) =>
  (['light', 'dark'] as const).map((mode) => ({ key, mode })),
);

describe('palette contrast', () => {
  it('reads every palette in both modes from the stylesheet', () => {
    for (const { key, mode } of looks) {
      const variables = variablesOf(key, mode);
      for (const [front, ground] of [...TEXT_PAIRS, ...RING_PAIRS]) {
        expect(coloursOf(variables[front] ?? ''), `${key}/${mode} ${front}`).toHaveLength(1);
        expect(
          coloursOf(variables[ground] ?? '').length,
          `${key}/${mode} ${ground}`,
        ).toBeGreaterThan(0);
      }
    }
  });

  it.each(looks)(
    '$key in $mode mode keeps 4.5:1 for text and 3:1 for focus rings',
    ({ key, mode }) => {
      const variables = variablesOf(key, mode);
      const failing: string[] = [];
      for (const [pairs, needed] of [
        [TEXT_PAIRS, 4.5],
        [RING_PAIRS, 3],
      ] as const) {
        for (const [front, ground] of pairs) {
          const [colour] = coloursOf(variables[front] ?? '');
          for (const stop of coloursOf(variables[ground] ?? '')) {
            const ratio = contrast(colour ?? [0, 0, 0, 1], stop);
            if (ratio < needed) failing.push(`${front} on ${ground}: ${ratio.toFixed(2)}`);
          }
        }
      }
      // Accent text on a chip of its own colour at 10 % over the page, as light mode draws it.
      const [accent] = coloursOf(variables.accent ?? '');
      for (const ground of mode === 'light' && accent ? ['app-bg'] : []) {
        const [under] = coloursOf(variables[ground] ?? '');
        const tint = [0, 1, 2].map((i) => (accent?.[i] ?? 0) * 0.1 + (under?.[i] ?? 0) * 0.9);
        const ratio = contrast(accent ?? [0, 0, 0, 1], [...tint, 1] as Rgba);
        if (ratio < 4.5) failing.push(`accent on its tint over ${ground}: ${ratio.toFixed(2)}`);
      }
      expect(failing).toEqual([]);
    },
  );

  it('computes the ratios WCAG gives for known pairs', () => {
    expect(contrast(parseHex('#000'), parseHex('#fff'))).toBeCloseTo(21, 5);
    expect(contrast(parseHex('#767676'), parseHex('#fff'))).toBeCloseTo(4.54, 2);
    // Half-transparent white over black is drawn as mid grey.
    expect(contrast(parseHex('#ffffff80'), parseHex('#000'))).toBeCloseTo(
      contrast(parseHex('#808080'), parseHex('#000')),
      5,
    );
  });
});
