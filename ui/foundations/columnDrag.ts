/** While a column splitter is dragged the page selects no text and shows the resize cursor. */
export function setColumnDragMode(on: boolean): void {
  const style = document.body.style;
  if (on) {
    style.setProperty('user-select', 'none');
    style.setProperty('-webkit-user-select', 'none');
    style.setProperty('cursor', 'col-resize');
  } else {
    style.removeProperty('user-select');
    style.removeProperty('-webkit-user-select');
    style.removeProperty('cursor');
  }
}
