// Driving form fields the way the browser does, for the group suites.
import { getButton, settle } from '../testing';

/** Sets an input's value past React's tracker and sends the input event. */
export async function typeInto(input: HTMLInputElement, value: string): Promise<void> {
  await settle(() => {
    Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value')?.set?.call(input, value);
    input.dispatchEvent(new Event('input', { bubbles: true }));
  });
}

export async function click(element: Element | null | undefined): Promise<void> {
  if (!element) throw new Error('nothing to click');
  await settle(() => (element as HTMLElement).click());
}

export const buttonIn = (root: ParentNode, label: string) => getButton(root, label, 'text');

export function inputBy(root: ParentNode, selector: string): HTMLInputElement {
  const found = root.querySelector<HTMLInputElement>(selector);
  if (!found) throw new Error(`no input ${selector}`);
  return found;
}
