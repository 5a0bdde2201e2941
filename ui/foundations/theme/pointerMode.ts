// Focus rings are for the keyboard: a pointer press hides them, Tab brings them back.
import { isTabKey } from '../keyboard/keys';

export const POINTER_CLASS = 'vlm-mouse';

/** Installed once when the script loads, before the root view mounts. */
export function installPointerModeListeners(target: Window = window): void {
  const root = target.document.documentElement;
  target.addEventListener('pointerdown', () => root.classList.add(POINTER_CLASS), true);
  target.addEventListener(
    'keydown',
    (event) => {
      if (isTabKey(event)) root.classList.remove(POINTER_CLASS);
    },
    true,
  );
}
