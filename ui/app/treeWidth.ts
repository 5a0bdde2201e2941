// The sidebar's width, kept in local storage.
export const TREE_WIDTH_KEY = 'vlm.treeWidth';
export const TREE_WIDTH_DEFAULT = 320;
export const TREE_WIDTH_MIN = 200;
export const TREE_WIDTH_MAX = 520;

export function clampTreeWidth(pointerX: number): number {
  return Math.min(TREE_WIDTH_MAX, Math.max(TREE_WIDTH_MIN, pointerX));
}
