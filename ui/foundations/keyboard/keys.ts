// Key names as the web view reports them.

/**
 * Tab, with or without Shift. WebKitGTK reports Shift+Tab (the key ISO_Left_Tab) with the key name
 * "Unidentified" and only the code "Tab", both for a real key press and for an automated one.
 */
export function isTabKey(event: Pick<KeyboardEvent, 'key' | 'code'>): boolean {
  return event.key === 'Tab' || event.code === 'Tab';
}
