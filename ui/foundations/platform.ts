// Which system the page runs on, read once from the web view's user agent. Tests set it.

export interface Platform {
  isWindows: boolean;
  isLinux: boolean;
  isMac: boolean;
}

export function platformOf(userAgent: string): Platform {
  return {
    isWindows: userAgent.includes('Windows'),
    // Android agents also say "Linux".
    isLinux: userAgent.includes('Linux') && !userAgent.includes('Android'),
    isMac: userAgent.includes('Mac'),
  };
}

let current: Platform = platformOf(typeof navigator === 'undefined' ? '' : navigator.userAgent);

export function platform(): Platform {
  return current;
}

export const isWindows = (): boolean => current.isWindows;
export const isLinux = (): boolean => current.isLinux;
export const isMac = (): boolean => current.isMac;

/** For tests: pretend the page runs under this user agent. */
export function setPlatformForTests(userAgent: string): void {
  current = platformOf(userAgent);
}
