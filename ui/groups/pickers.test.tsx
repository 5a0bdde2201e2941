import { afterEach, describe, expect, it, vi } from 'vitest';
import { useState } from 'react';
import { FakeHost } from '../foundations/bridge/fakeHost';
import { setPlatformForTests } from '../foundations';
import { render, settle, type Rendered } from '../testing';
import { GroupColorPicker } from './GroupColorPicker';
import { GroupBadge, GroupIcon } from './GroupIcon';
import { GroupMarkerPicker } from './GroupMarkerPicker';
import { buttonIn, click, inputBy, typeInto } from './testDom';

let view: Rendered | null = null;
afterEach(() => {
  view?.unmount();
  view = null;
  setPlatformForTests('X11; Linux x86_64');
});

const MAC = 'Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15';
const WINDOWS = 'Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 Edg/120.0';
const LINUX = 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko)';

/** The picker with its value held by a parent, as the create form and the editor hold it. */
function HeldPicker({ start, reported }: { start: string; reported: (color: string) => void }) {
  const [value, setValue] = useState(start);
  return (
    <GroupColorPicker
      value={value}
      onChange={(color) => {
        reported(color);
        setValue(color);
      }}
    />
  );
}

const swatch = (name: string) =>
  view!.container.querySelector<HTMLElement>(`[role=radio][aria-label="${name}"]`)!;
const checkedSwatches = () =>
  [...view!.container.querySelectorAll('[role=radio][aria-checked=true]')].map((element) =>
    element.getAttribute('aria-label'),
  );
const customSwatch = () =>
  view!.container.querySelector<HTMLElement>('[data-testid=custom-swatch]')!;
const hexField = () => inputBy(view!.container, 'input[aria-label="Hex color"]');

describe('the colour picker', () => {
  it('checks Orange and reports upper case for "ff9500" typed without "#"', async () => {
    const reported = vi.fn();
    view = render(<HeldPicker start="#FF3B30" reported={reported} />);
    expect(checkedSwatches()).toEqual(['Red']);
    await typeInto(hexField(), 'ff9500');
    expect(reported).toHaveBeenCalledWith('#FF9500');
    expect(checkedSwatches()).toEqual(['Orange']);
    expect(hexField().value).toBe('#FF9500');
  });

  it('reports nothing for four digits and keeps what was typed', async () => {
    const reported = vi.fn();
    view = render(<HeldPicker start="#FF3B30" reported={reported} />);
    await typeInto(hexField(), 'ff95');
    expect(reported).not.toHaveBeenCalled();
    expect(hexField().value).toBe('ff95');
    expect(checkedSwatches()).toEqual(['Red']);
  });

  it('takes the hex field back to the value when a swatch is clicked', async () => {
    view = render(<HeldPicker start="#FF3B30" reported={() => undefined} />);
    await typeInto(hexField(), '12');
    await click(swatch('Blue'));
    expect(hexField().value).toBe('#007AFF');
  });

  it('matches a lower-case colour from the native input to its swatch', async () => {
    const reported = vi.fn();
    view = render(<HeldPicker start="#FF3B30" reported={reported} />);
    await typeInto(inputBy(view.container, 'input[type=color]'), '#ff9500');
    expect(reported).toHaveBeenCalledWith('#ff9500');
    expect(checkedSwatches()).toEqual(['Orange']);
    expect(customSwatch().style.boxShadow).toBe('');
    expect(view.container.querySelector('[data-testid=custom-dot]')).toBeNull();
  });

  it('puts the ring and the dot on the custom swatch for a colour outside the palette', () => {
    view = render(<GroupColorPicker value="#123456" onChange={() => undefined} />);
    expect(checkedSwatches()).toEqual([]);
    expect(customSwatch().style.boxShadow).toContain('4px #123456');
    const dot = view.container.querySelector<HTMLElement>('[data-testid=custom-dot]')!;
    expect(dot.style.backgroundColor).toBe('rgb(18, 52, 86)');
    expect(dot.style.width).toBe(`${Math.round(24 * 0.55)}px`);
    expect(inputBy(view.container, 'input[type=color]').value).toBe('#123456');
  });

  it('is one Tab stop whose arrows move the focus and the choice, round the ends', async () => {
    const reported = vi.fn();
    view = render(<HeldPicker start="#FF3B30" reported={reported} />);
    const stops = () =>
      [...view!.container.querySelectorAll<HTMLElement>('[role=radio]')]
        .filter((radio) => radio.tabIndex === 0)
        .map((radio) => radio.getAttribute('aria-label'));
    expect(view.container.querySelectorAll('[role=radio]')).toHaveLength(12);
    expect(stops()).toEqual(['Red']);
    // The custom input and the hex field are outside the group, each its own stop.
    const group = view.container.querySelector('[role=radiogroup]')!;
    expect(group.getAttribute('aria-label')).toBe('Group color');
    expect(group.querySelector('input')).toBeNull();
    swatch('Red').focus();
    const press = (key: string) =>
      settle(() =>
        document.activeElement!.dispatchEvent(
          new KeyboardEvent('keydown', { key, bubbles: true, cancelable: true }),
        ),
      );
    for (const [key, name, hex] of [
      ['ArrowRight', 'Orange', '#FF9500'],
      ['ArrowDown', 'Yellow', '#FFCC00'],
      ['ArrowUp', 'Orange', '#FF9500'],
      ['ArrowLeft', 'Red', '#FF3B30'],
      ['ArrowLeft', 'Gray', '#8E8E93'],
      ['ArrowRight', 'Red', '#FF3B30'],
    ] as const) {
      await press(key);
      expect(document.activeElement?.getAttribute('aria-label'), key).toBe(name);
      expect(reported).toHaveBeenLastCalledWith(hex);
      expect(checkedSwatches()).toEqual([name]);
      expect(stops()).toEqual([name]);
    }
    // Other keys are left to the page.
    reported.mockClear();
    await press('a');
    expect(reported).not.toHaveBeenCalled();
  });

  it('makes the first swatch the Tab stop while no swatch is checked', () => {
    view = render(<GroupColorPicker value="#123456" onChange={() => undefined} />);
    const stops = [...view.container.querySelectorAll<HTMLElement>('[role=radio]')].filter(
      (radio) => radio.tabIndex === 0,
    );
    expect(stops.map((radio) => radio.getAttribute('aria-label'))).toEqual(['Red']);
    expect(
      [...view.container.querySelectorAll('[role=radio]')].map((radio) =>
        radio.getAttribute('aria-checked'),
      ),
    ).toEqual(Array(12).fill('false'));
  });

  it('starts the native input at grey and paints nothing for a colour that is not one', () => {
    view = render(
      <GroupColorPicker value="red; background: url(https://x.test/)" onChange={() => undefined} />,
    );
    expect(inputBy(view.container, 'input[type=color]').value).toBe('#808080');
    expect(customSwatch().style.boxShadow).toBe('');
    expect(checkedSwatches()).toEqual([]);
  });
});

describe('markers', () => {
  it('clears the emoji on "Color dot", and "Emoji" comes back empty', async () => {
    const onIcon = vi.fn();
    function Held() {
      const [icon, setIcon] = useState('🏠');
      return (
        <GroupMarkerPicker
          color="#FF3B30"
          onColor={() => undefined}
          icon={icon}
          onIcon={(next) => {
            onIcon(next);
            setIcon(next);
          }}
        />
      );
    }
    view = render(<Held />);
    const emojiField = () =>
      view!.container.querySelector<HTMLInputElement>('input[maxlength="8"]');
    expect(buttonIn(view.container, 'Emoji').getAttribute('aria-pressed')).toBe('true');
    expect(emojiField()?.value).toBe('🏠');
    await click(buttonIn(view.container, 'Color dot'));
    expect(onIcon).toHaveBeenLastCalledWith('');
    expect(view.container.querySelector('[role=radiogroup]')).not.toBeNull();
    expect(buttonIn(view.container, 'Color dot').getAttribute('aria-pressed')).toBe('true');
    await click(buttonIn(view.container, 'Emoji'));
    expect(emojiField()?.value).toBe('');
  });

  it.each([
    ['a Mac', MAC, 'Emoji: blank uses the color', true],
    ['Windows', WINDOWS, 'Emoji (Win+.): blank uses the color', false],
    ['Linux', LINUX, 'Emoji: blank uses the color', false],
  ])('on %s the emoji field reads its placeholder', (_system, agent, placeholder, pickerButton) => {
    setPlatformForTests(agent);
    view = render(
      <GroupMarkerPicker
        color="#FF3B30"
        onColor={() => undefined}
        icon="x"
        onIcon={() => undefined}
      />,
    );
    expect(inputBy(view.container, 'input[maxlength="8"]').placeholder).toBe(placeholder);
    expect(view.container.querySelector('button[title^="Browse all emoji"]') !== null).toBe(
      pickerButton,
    );
  });

  it('has the Mac picker button focus the field and ask for the picker, ignoring its failure', async () => {
    setPlatformForTests(MAC);
    const host = new FakeHost().fail('open_emoji_picker', 'no picker').install();
    try {
      view = render(
        <GroupMarkerPicker
          color="#FF3B30"
          onColor={() => undefined}
          icon="x"
          onIcon={() => undefined}
        />,
      );
      await click(view.container.querySelector('button[title^="Browse all emoji"]'));
      expect(document.activeElement).toBe(inputBy(view.container, 'input[maxlength="8"]'));
      expect(host.callsOf('open_emoji_picker')).toHaveLength(1);
    } finally {
      host.uninstall();
    }
  });

  it('shows "New group" and the default caption in a badge with blank texts', () => {
    view = render(<GroupBadge name="   " color="#FF3B30" icon="" caption=" " />);
    expect(view.container.textContent).toBe('New groupHow it appears in your Groups list');
  });

  it('tints the badge with the colour, or greys it behind an emoji', () => {
    view = render(<GroupBadge name="Family" color="#FF3B30" icon={null} caption="Mum and Dad" />);
    const tile = () =>
      view!.container.querySelector<HTMLElement>('[data-testid=group-badge] > div')!;
    expect(tile().style.backgroundColor).toBe('rgba(255, 59, 48, 0.15)');
    expect(view.container.textContent).toBe('FamilyMum and Dad');
    view.rerender(<GroupBadge name="Family" color="#FF3B30" icon="🏠" />);
    expect(tile().style.backgroundColor).toBe('');
    expect(tile().dataset.tint).toBe('grey');
  });

  it('draws a dot of 72 % of the size, or the emoji at the size', () => {
    view = render(<GroupIcon icon={null} color="#007AFF" size={15} />);
    const dot = view.container.querySelector<HTMLElement>('[data-testid=group-dot]')!;
    expect([dot.style.width, dot.style.backgroundColor]).toEqual(['11px', 'rgb(0, 122, 255)']);
    expect(dot.getAttribute('aria-hidden')).toBe('true');
    view.rerender(<GroupIcon icon="🏠" color="#007AFF" size={15} />);
    expect(view.container.textContent).toBe('🏠');
    expect(view.container.querySelector<HTMLElement>('span')!.style.fontSize).toBe('15px');
  });

  it('never paints a colour that is a url', () => {
    view = render(<GroupBadge name="x" color="url(https://x.test/a.png)" icon={null} />);
    const painted = [...view.container.querySelectorAll<HTMLElement>('*')].map(
      (element) => element.getAttribute('style') ?? '',
    );
    expect(painted.join(' ')).not.toContain('url(');
  });
});
