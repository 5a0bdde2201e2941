// Keyboard behaviour of the drop-down menus (role "menu" with entries of role "menuitem", or its
// checked kinds).

const MENU_ITEM = [
  '[role="menuitem"]:not([disabled])',
  '[role="menuitemradio"]:not([disabled])',
  '[role="menuitemcheckbox"]:not([disabled])',
].join(',');

function menuItems(menu: Element): HTMLElement[] {
  return [...menu.querySelectorAll<HTMLElement>(MENU_ITEM)];
}

/** Gives the first entry the focus; call when the menu opens. */
export function focusFirstMenuItem(menu: Element | null): void {
  if (menu) menuItems(menu)[0]?.focus();
}

interface MenuKeyEvent {
  key: string;
  currentTarget: EventTarget | null;
  preventDefault(): void;
}

/** The menu's key handler: attach it as the menu element's key-down handler. */
export function menuKeyNavigation(
  event: MenuKeyEvent,
  close: () => void,
  trigger: HTMLElement | null,
): void {
  if (event.key === 'Escape') {
    event.preventDefault();
    close();
    trigger?.focus();
    return;
  }
  if (!(event.currentTarget instanceof Element)) return;
  const items = menuItems(event.currentTarget);
  if (items.length === 0) return;
  const current = items.indexOf(document.activeElement as HTMLElement);
  let next: number;
  switch (event.key) {
    case 'ArrowDown':
      next = current < 0 ? 0 : (current + 1) % items.length;
      break;
    case 'ArrowUp':
      next = current < 0 ? items.length - 1 : (current - 1 + items.length) % items.length;
      break;
    case 'Home':
      next = 0;
      break;
    case 'End':
      next = items.length - 1;
      break;
    default:
      return;
  }
  event.preventDefault();
  items[next]?.focus();
}
