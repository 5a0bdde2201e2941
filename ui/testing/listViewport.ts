// jsdom lays nothing out, so every element is 0 pixels high and a windowed list would draw no row.
// The areas that scroll a windowed list (marked data-windowed-scroll) get a tall view instead, which
// holds every row of the suites' lists; the rows' positions stay as estimated.
const VIEW_HEIGHT_PX = 4000;

export function giveWindowedListsAView(): void {
  const original = Object.getOwnPropertyDescriptor(HTMLElement.prototype, 'clientHeight');
  Object.defineProperty(HTMLElement.prototype, 'clientHeight', {
    configurable: true,
    get(this: HTMLElement): number {
      if (this.hasAttribute('data-windowed-scroll')) return VIEW_HEIGHT_PX;
      return (original?.get?.call(this) as number | undefined) ?? 0;
    },
  });
}

giveWindowedListsAView();
