// Finding a page's buttons the way a person names them: by their words, their shown label or
// their tooltip.

/**
 * How a name is matched against a button:
 * - `contains`: its text holds the name;
 * - `text`: its text, trimmed, is the name;
 * - `exact`: its text, untrimmed, is the name;
 * - `shown`: the label it shows is the name (a reserved-width label keeps every variant in the
 *   button's text, only its last layer is shown);
 * - `title`, `label`: its tooltip, or its `aria-label`, is the name;
 * - `titleStart`: its tooltip starts with the name.
 */
export type ButtonMatch =
  'contains' | 'text' | 'exact' | 'shown' | 'title' | 'label' | 'titleStart';

const matches: Record<ButtonMatch, (button: HTMLButtonElement, name: string) => boolean> = {
  contains: (b, name) => b.textContent?.includes(name) ?? false,
  text: (b, name) => b.textContent?.trim() === name,
  exact: (b, name) => b.textContent === name,
  shown: (b, name) =>
    (b.querySelector('.inline-grid > :last-child') ?? b).textContent?.trim() === name,
  title: (b, name) => b.title === name,
  label: (b, name) => b.getAttribute('aria-label') === name,
  titleStart: (b, name) => b.title.startsWith(name),
};

/** Every button under `root` that one of the ways in `by` matches, in document order. */
export function allButtons(
  root: ParentNode | null | undefined,
  name: string,
  by: ButtonMatch | readonly ButtonMatch[] = 'contains',
): HTMLButtonElement[] {
  const ways = typeof by === 'string' ? [by] : by;
  return [...(root?.querySelectorAll('button') ?? [])].filter((b) =>
    ways.some((way) => matches[way](b, name)),
  );
}

/** The first such button, or undefined: for tests that look for a button that may be absent. */
export function queryButton(
  root: ParentNode | null | undefined,
  name: string,
  by: ButtonMatch | readonly ButtonMatch[] = 'contains',
): HTMLButtonElement | undefined {
  return allButtons(root, name, by)[0];
}

/** The first such button; throws, naming the buttons there are, when there is none. */
export function getButton(
  root: ParentNode | null | undefined,
  name: string,
  by: ButtonMatch | readonly ButtonMatch[] = 'contains',
): HTMLButtonElement {
  const found = queryButton(root, name, by);
  if (found) return found;
  const present = [...(root?.querySelectorAll('button') ?? [])].map(
    (b) => b.title || b.textContent?.trim() || '(unnamed)',
  );
  throw new Error(`no button "${name}" (${String(by)}) among: ${present.join(' | ') || 'none'}`);
}
