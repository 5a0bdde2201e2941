// jsdom lays nothing out, so every element is 0 pixels high and a windowed list would draw no row
// (or, its rows measured at 0, every row). The areas that scroll a windowed list (marked
// data-windowed-scroll) get a tall view instead, and the rows drawn in them (data-index) a row's
// height, so that a list of the suites' usual length is drawn whole and a long one in part.
const VIEW_HEIGHT_PX = 4000;
const ROW_HEIGHT_PX = 64;

function stubHeight(
  property: 'clientHeight' | 'offsetHeight',
  height: (element: HTMLElement) => number | null,
) {
  const original = Object.getOwnPropertyDescriptor(HTMLElement.prototype, property);
  Object.defineProperty(HTMLElement.prototype, property, {
    configurable: true,
    get(this: HTMLElement): number {
      return height(this) ?? (original?.get?.call(this) as number | undefined) ?? 0;
    },
  });
}

// Suites that run without a document (node) have no elements to stub.
if (typeof HTMLElement !== 'undefined') {
  stubHeight('clientHeight', (element) =>
    element.hasAttribute('data-windowed-scroll') ? VIEW_HEIGHT_PX : null,
  );
  stubHeight('offsetHeight', (element) =>
    element.hasAttribute('data-index') && element.closest('[data-windowed-scroll]')
      ? ROW_HEIGHT_PX
      : null,
  );
}
