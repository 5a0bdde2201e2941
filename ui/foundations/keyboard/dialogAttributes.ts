/** What every page dialog's root element carries. */
export function dialogAttributes(label: string) {
  return { role: 'dialog', 'aria-modal': 'true', 'aria-label': label } as const;
}
