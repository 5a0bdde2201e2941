import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { dialogFocusTrap } from './dialogFocusTrap';
import { menuKeyNavigation } from './menuKeyNavigation';

// jsdom lays nothing out; count an element as rendered unless it sits inside a hidden subtree.
beforeEach(() => {
  vi.spyOn(Element.prototype, 'getClientRects').mockImplementation(function (this: Element) {
    return (this.closest('[hidden]') ? [] : [new DOMRect(0, 0, 10, 10)]) as unknown as DOMRectList;
  });
});

afterEach(() => {
  document.body.replaceChildren();
});

function html(markup: string): HTMLElement {
  const holder = document.createElement('div');
  holder.innerHTML = markup;
  document.body.append(holder);
  return holder;
}

function press(key: string, shiftKey = false, code = ''): KeyboardEvent {
  const event = new KeyboardEvent('keydown', {
    key,
    code,
    shiftKey,
    bubbles: true,
    cancelable: true,
  });
  (document.activeElement ?? document.body).dispatchEvent(event);
  return event;
}

const byId = (id: string) => document.getElementById(id) as HTMLElement;

describe('dialogFocusTrap', () => {
  it('focuses the data-autofocus element first, else the first focusable one', () => {
    html(`<div id="d"><button id="a">A</button><input id="b" data-autofocus></div>
          <div id="e"><button id="x" disabled>X</button><a id="y">no href</a><a id="z" href="#">Z</a></div>`);
    const releaseD = dialogFocusTrap(byId('d'), () => undefined);
    expect(document.activeElement).toBe(byId('b'));
    releaseD();
    const releaseE = dialogFocusTrap(byId('e'), () => undefined);
    expect(document.activeElement).toBe(byId('z'));
    releaseE();
  });

  it('keeps the focus on a dialog without focusable elements, and Tab does nothing', () => {
    html(`<div id="d"><p>Working…</p><button hidden>Hidden</button></div>`);
    const release = dialogFocusTrap(byId('d'), () => undefined);
    expect(document.activeElement).toBe(byId('d'));
    expect(press('Tab').defaultPrevented).toBe(true);
    expect(press('Tab', true).defaultPrevented).toBe(true);
    expect(document.activeElement).toBe(byId('d'));
    release();
  });

  it('wraps Tab from the last element and Shift+Tab from the first', () => {
    html(`<div id="d"><button id="a">A</button><span tabindex="-1">skip</span>
          <select id="b"></select><textarea id="c"></textarea></div>`);
    const release = dialogFocusTrap(byId('d'), () => undefined);
    expect(document.activeElement).toBe(byId('a'));
    // in the middle the default order applies
    byId('b').focus();
    expect(press('Tab').defaultPrevented).toBe(false);
    byId('c').focus();
    expect(press('Tab').defaultPrevented).toBe(true);
    expect(document.activeElement).toBe(byId('a'));
    expect(press('Tab', true).defaultPrevented).toBe(true);
    expect(document.activeElement).toBe(byId('c'));
    release();
  });

  it('brings Shift+Tab from outside the dialog back to its last element', () => {
    html(`<button id="outside">Outside</button>
          <div id="d"><button id="a">A</button><button id="b">B</button></div>`);
    const release = dialogFocusTrap(byId('d'), () => undefined);
    byId('outside').focus();
    expect(press('Tab', true).defaultPrevented).toBe(true);
    expect(document.activeElement).toBe(byId('b'));
    release();
  });

  // WebKitGTK names Shift+Tab "Unidentified" and gives only its code; plain Tab may come the same way.
  it.each([
    ['Tab', 'Tab'],
    ['Unidentified', 'Tab'],
    ['Tab', ''],
  ])('takes key %s with code %s as Tab, with and without Shift', (key, code) => {
    html(`<button id="outside">Outside</button>
          <div id="d"><button id="a">A</button><button id="b">B</button></div>`);
    const release = dialogFocusTrap(byId('d'), () => undefined);
    expect(document.activeElement).toBe(byId('a'));
    expect(press(key, true, code).defaultPrevented).toBe(true);
    expect(document.activeElement).toBe(byId('b'));
    expect(press(key, false, code).defaultPrevented).toBe(true);
    expect(document.activeElement).toBe(byId('a'));
    byId('outside').focus();
    expect(press(key, true, code).defaultPrevented).toBe(true);
    expect(document.activeElement).toBe(byId('b'));
    release();
  });

  it('lets other unidentified keys pass', () => {
    html(`<div id="d"><button id="a">A</button><button id="b">B</button></div>`);
    const release = dialogFocusTrap(byId('d'), () => undefined);
    expect(press('Unidentified', true, 'KeyQ').defaultPrevented).toBe(false);
    expect(document.activeElement).toBe(byId('a'));
    release();
  });

  it('calls the close action on Escape', () => {
    html(`<div id="d"><button>A</button></div>`);
    const close = vi.fn();
    const release = dialogFocusTrap(byId('d'), close);
    const event = press('Escape');
    expect(event.defaultPrevented).toBe(true);
    expect(close).toHaveBeenCalledTimes(1);
    release();
    press('Escape');
    expect(close).toHaveBeenCalledTimes(1);
  });

  it('returns the focus to the opener when it still exists', () => {
    html(`<button id="opener">Open</button><div id="d"><button>A</button></div>`);
    byId('opener').focus();
    dialogFocusTrap(byId('d'), () => undefined)();
    expect(document.activeElement).toBe(byId('opener'));

    byId('opener').focus();
    const release = dialogFocusTrap(byId('d'), () => undefined);
    byId('opener').remove();
    release();
    // the opener is gone, so the focus stays where it was
    expect(document.activeElement?.textContent).toBe('A');
  });
});

describe('dialogFocusTrap with dialogs over one another', () => {
  it('gives Escape and Tab to the dialog on top only, and the one beneath takes them back', () => {
    html(`<div id="under"><button id="u1">U1</button><button id="u2">U2</button></div>
          <div id="over"><button id="o1">O1</button><button id="o2">O2</button></div>`);
    const closeUnder = vi.fn();
    const closeOver = vi.fn();
    const releaseUnder = dialogFocusTrap(byId('under'), closeUnder);
    byId('u2').focus();
    const releaseOver = dialogFocusTrap(byId('over'), closeOver);
    expect(document.activeElement).toBe(byId('o1'));

    press('Escape');
    expect(closeOver).toHaveBeenCalledTimes(1);
    expect(closeUnder).not.toHaveBeenCalled();
    byId('o2').focus();
    expect(press('Tab').defaultPrevented).toBe(true);
    expect(document.activeElement).toBe(byId('o1'));

    // Closing the top one hands the focus back to where it was in the one beneath.
    releaseOver();
    expect(document.activeElement).toBe(byId('u2'));
    press('Escape');
    expect(closeUnder).toHaveBeenCalledTimes(1);
    expect(closeOver).toHaveBeenCalledTimes(1);
    releaseUnder();
  });

  it('a dialog opened beneath an open one leaves it the focus and the keys', () => {
    html(`<div id="under"><button id="u1">U1</button></div>
          <div id="over"><button id="o1">O1</button></div>`);
    const closeUnder = vi.fn();
    const closeOver = vi.fn();
    const releaseOver = dialogFocusTrap(byId('over'), closeOver);
    const releaseUnder = dialogFocusTrap(byId('under'), closeUnder);
    expect(document.activeElement).toBe(byId('o1'));
    press('Escape');
    expect(closeOver).toHaveBeenCalledTimes(1);
    expect(closeUnder).not.toHaveBeenCalled();
    // Its opener lies outside the one left open, so the focus goes into that one.
    releaseOver();
    expect(document.activeElement).toBe(byId('u1'));
    releaseUnder();
  });

  it('a top dialog that leaves the page at once on Escape still spends that Escape alone', () => {
    html(`<div id="under"><button>U1</button></div><div id="over"><button>O1</button></div>`);
    const closeUnder = vi.fn();
    // Opened in this order, the top one hears the key first.
    const releaseOver = dialogFocusTrap(byId('over'), () => byId('over').remove());
    const releaseUnder = dialogFocusTrap(byId('under'), closeUnder);
    press('Escape');
    expect(document.getElementById('over')).toBeNull();
    expect(closeUnder).not.toHaveBeenCalled();
    releaseOver();
    releaseUnder();
  });

  it('a dialog closed beneath the top one does not move the focus', () => {
    html(`<div id="under"><button id="u1">U1</button></div>
          <div id="over"><button id="o1">O1</button></div>`);
    const releaseUnder = dialogFocusTrap(byId('under'), () => undefined);
    const releaseOver = dialogFocusTrap(byId('over'), () => undefined);
    releaseUnder();
    expect(document.activeElement).toBe(byId('o1'));
    releaseOver();
  });
});

describe('menuKeyNavigation', () => {
  function menu() {
    html(`<button id="trigger">Menu</button>
          <div id="menu" role="menu"><button id="m1" role="menuitem">One</button>
          <div role="group"><button id="m2" role="menuitemradio" aria-checked="true">Two</button></div>
          <button role="menuitem" disabled>Off</button>
          <button id="m3" role="menuitemcheckbox" aria-checked="false">Three</button></div>`);
    const element = byId('menu');
    const close = vi.fn();
    element.addEventListener('keydown', (event) =>
      menuKeyNavigation(event, close, byId('trigger')),
    );
    return close;
  }

  it.each([
    ['m1', 'ArrowDown', 'm2'],
    ['m3', 'ArrowDown', 'm1'],
    ['m2', 'ArrowUp', 'm1'],
    ['m1', 'ArrowUp', 'm3'],
    ['m2', 'Home', 'm1'],
    ['m1', 'End', 'm3'],
  ])('from %s, %s focuses %s', (from, key, to) => {
    menu();
    byId(from).focus();
    expect(press(key).defaultPrevented).toBe(true);
    expect(document.activeElement).toBe(byId(to));
  });

  it('Escape closes the menu and focuses the trigger; other keys pass', () => {
    const close = menu();
    byId('m2').focus();
    expect(press('a').defaultPrevented).toBe(false);
    expect(press('Escape').defaultPrevented).toBe(true);
    expect(close).toHaveBeenCalledTimes(1);
    expect(document.activeElement).toBe(byId('trigger'));
  });
});
