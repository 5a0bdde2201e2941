"""End-to-end tests of the page's zoom: the real executable under Xvfb, on a seeded home.

    zoom_e2e.py --app BIN --driver WebKitWebDriver --artifacts DIR --stand-in TOOL [unittest args]

Real key presses on the display (xdotool) for Ctrl+plus, Ctrl+minus and Ctrl+0; the level the page
is drawn at is read from the page's CSS width against the window's. At 200 % in a 1600×1000 window
an open conversation's layout is checked whole: nothing scrolls sideways, no control lies outside
the viewport or its clipping box, the header's controls do not overlap, and Print is in view. A
second run on the first run's .window-state.json starts at the level the first one ended on.
"""

import argparse
import json
import unittest
from pathlib import Path

from page_session import OPEN_LIVE_BACKUP, PageSession, page_session, run_page_suites

ARGS = argparse.Namespace()

UDID = "00008110-ZOOMLAYOUT18"
DEVICE = "Zoom Phone"
WIDTH, HEIGHT = 1600, 1000
# Ctrl+plus from 100 %: 110, 125, 150, 175, 200.
UP_TO_200 = (1.1, 1.25, 1.5, 1.75, 2.0)

ZOOM = "return window.outerWidth > 0 ? window.innerWidth : 0"
# What at this level breaks the layout: sideways scrolling, controls outside the viewport or cut by
# a clipping ancestor, and controls of one bar lying over each other. Truncated text (an ellipsis)
# is drawn whole on purpose and is not counted.
LAYOUT_FAULTS = """
const faults = [];
const root = document.scrollingElement;
if (root.scrollWidth > root.clientWidth + 1) faults.push(`the page scrolls sideways by ${root.scrollWidth - root.clientWidth}px`);
const viewWidth = document.documentElement.clientWidth, viewHeight = document.documentElement.clientHeight;
const name = (el) => (el.getAttribute('aria-label') || el.title || el.textContent || el.tagName).trim().slice(0, 40);
for (const el of document.querySelectorAll('body *')) {
  const style = getComputedStyle(el);
  if ((style.overflowX === 'auto' || style.overflowX === 'scroll') && el.scrollWidth > el.clientWidth + 1)
    faults.push(`${name(el)} scrolls sideways by ${el.scrollWidth - el.clientWidth}px`);
}
const controls = [...document.querySelectorAll('button, input, select, [role=option], h1, h2')].filter((el) => {
  const box = el.getBoundingClientRect();
  return box.width > 0 && box.height > 0 && getComputedStyle(el).visibility !== 'hidden';
});
for (const el of controls) {
  const box = el.getBoundingClientRect();
  if (box.left < -1 || box.right > viewWidth + 1) faults.push(`${name(el)} lies outside the viewport sideways`);
  for (let up = el.parentElement; up && up !== document.body; up = up.parentElement) {
    const style = getComputedStyle(up);
    if (style.overflowX === 'visible' && style.overflowY === 'visible') continue;
    const clip = up.getBoundingClientRect();
    // Rows of a list that scrolls up and down may lie below its fold; sideways they must fit.
    if (box.left < clip.left - 1 || box.right > clip.right + 1) faults.push(`${name(el)} is cut by its box`);
    break;
  }
}
for (const bar of document.querySelectorAll('[data-testid=conversation-header], header')) {
  const inBar = [...bar.querySelectorAll('button, h2, input')].map((el) => [el, el.getBoundingClientRect()])
    .filter(([, b]) => b.width > 0 && b.height > 0);
  for (let i = 0; i < inBar.length; ++i)
    for (let j = i + 1; j < inBar.length; ++j) {
      const [a, p] = inBar[i], [b, q] = inBar[j];
      if (a.contains(b) || b.contains(a)) continue;
      if (p.left < q.right - 1 && q.left < p.right - 1 && p.top < q.bottom - 1 && q.top < p.bottom - 1)
        faults.push(`${name(a)} overlaps ${name(b)}`);
    }
}
return faults;
"""
PRINT_IN_VIEW = """
const button = [...document.querySelectorAll('[data-testid=conversation-header] button')]
  .find((b) => b.textContent.trim() === 'Print');
if (!button) return 'no Print button';
const box = button.getBoundingClientRect();
const top = document.elementFromPoint(box.left + box.width / 2, box.top + box.height / 2);
if (box.right > document.documentElement.clientWidth || box.bottom > document.documentElement.clientHeight)
  return 'Print lies outside the window';
return button.contains(top) ? 'in view' : 'Print is covered';
"""


def new_session() -> PageSession:
    session = page_session(ARGS)
    root = session.location("Zoom Drive")
    session.seed_settings([root], default=root)
    session.write_scenario({"usbmux list": [{"devices": []}]})
    session.make_live_backup(root, UDID, device_name=DEVICE, messages=60)
    return session


class Zoom(unittest.TestCase):
    def level(self, session: PageSession) -> float:
        """The zoom level the page is drawn at: the window's width over the page's CSS width."""
        css_width = session.script(ZOOM)
        view_width = session.script("return window.outerWidth")
        return round(view_width / css_width, 2)

    def press_until(self, session: PageSession, keys: str, level: float) -> None:
        before = self.level(session)
        session.press_keys("main", keys)
        session.wait_for(lambda: self.level(session) != before, timeout=5)
        self.assertEqual(self.level(session), level, keys)

    def open_conversation(self, session: PageSession) -> None:
        session.wait_for(lambda: session.script(OPEN_LIVE_BACKUP, DEVICE), timeout=30)
        session.wait_for(lambda: session.script("return document.querySelectorAll('[role=option]').length > 0"),
                         timeout=60)
        session.wait_for(lambda: session.script(
            "const row = document.querySelector('[role=option]'); row?.click();"
            "return !!document.querySelector('[data-testid=conversation-header]')"
            " && document.querySelectorAll('[data-message-id]').length > 0"), timeout=60)

    def test_zoom_keys_a_whole_layout_at_200_and_the_level_kept_for_the_next_start(self):
        shots = Path(ARGS.artifacts)
        state = None
        with new_session() as session:
            session.driver.set_window_rect(x=0, y=0, width=WIDTH, height=HEIGHT)
            session.wait_for(lambda: session.current_window("main").width == WIDTH, timeout=10)
            self.open_conversation(session)
            self.assertEqual(self.level(session), 1.0)
            session.screenshot("zoom-100")
            for level in UP_TO_200:
                self.press_until(session, "ctrl+plus", level)
            session.wait_for(lambda: session.script(PRINT_IN_VIEW) == "in view", timeout=5)
            self.assertEqual(session.script(LAYOUT_FAULTS), [])
            session.display_screenshot("zoom-200")
            # Out, back in, then the reset; the keypad's keys and Ctrl+= do the same.
            self.press_until(session, "ctrl+minus", 1.75)
            self.press_until(session, "ctrl+equal", 2.0)
            self.press_until(session, "ctrl+KP_Subtract", 1.75)
            self.press_until(session, "ctrl+0", 1.0)
            for level in UP_TO_200:
                self.press_until(session, "ctrl+plus", level)
            # Kept at once, beside the geometry, so the next start has it however this one ends.
            state = json.loads((session.config_dir / ".window-state.json").read_text())
            self.assertEqual(state["main"]["zoom"], 2.0)
        second = new_session()
        (second.config_dir / ".window-state.json").write_text(json.dumps(state))
        with second as session:
            session.wait_for(lambda: session.current_window("main") is not None, timeout=30)
            self.assertEqual(self.level(session), 2.0)
            self.open_conversation(session)
            session.wait_for(lambda: session.script(PRINT_IN_VIEW) == "in view", timeout=5)
            self.assertEqual(session.script(LAYOUT_FAULTS), [])
            self.press_until(session, "ctrl+0", 1.0)
        self.assertTrue((shots / "zoom-200.png").exists())


if __name__ == "__main__":
    run_page_suites(ARGS)
