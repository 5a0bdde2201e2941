/**
 * A ref for an `<img>` whose picture is large: once the element has left the document, it lets go
 * of its source. A removed element lives on until the script engine collects its wrapper, and
 * keeps its decoded picture until then; without a source it holds none, and the web view frees
 * the picture with its other unused ones.
 */
export function releasePictureOnRemoval(
  element: HTMLImageElement | null,
): (() => void) | undefined {
  if (!element) return undefined;
  return () => {
    // React lets the ref go before it takes the element out; a ref that is only re-attached (as
    // in development's double mount) finds the element still in place and keeps its source.
    queueMicrotask(() => {
      if (!element.isConnected) element.removeAttribute('src');
    });
  };
}
