"""End-to-end tests of the page's zoom: the real executable under Xvfb, on a seeded home.

    zoom_e2e.py --app BIN --driver WebKitWebDriver --artifacts DIR --stand-in TOOL [unittest args]

Real key presses on the display (xdotool) for Ctrl+plus, Ctrl+minus and Ctrl+0; the level the page
is drawn at is read from the page's CSS width against the window's. At 200 % in a 1600×1000 window
an open conversation's layout is checked whole: nothing scrolls sideways, no control lies outside
the viewport or its clipping box, the header's controls do not overlap, and Print is in view. At
200 % and 300 % in a 1280×800 window the panes show one at a time, the dialogs fit, and the search
filters and the Locations dialog keep targets of 24 px. A
second run on the first run's .window-state.json starts at the level the first one ended on.
"""

import argparse
import json
import unittest
from pathlib import Path

from page_session import OPEN_LIVE_BACKUP, SMALL_TARGETS, PageSession, page_session, run_page_suites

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


# A dialog at this level: inside the view sideways, its top in reach, and where it is taller than
# the view its backdrop scrolls until its last button is in view.
DIALOG_FAULTS = """
const dialog = document.querySelector(arguments[0]);
if (!dialog) return ['no dialog'];
const viewWidth = document.documentElement.clientWidth, viewHeight = document.documentElement.clientHeight;
const faults = [];
let scroller = dialog.parentElement;
while (scroller && scroller !== document.body && scroller.scrollHeight <= scroller.clientHeight + 1)
  scroller = scroller.parentElement;
const scrolls = !!scroller && scroller !== document.body && scroller !== document.documentElement;
// The focus may have scrolled the backdrop down to its field: the top is judged from the start.
if (scrolls) scroller.scrollTop = 0;
const box = dialog.getBoundingClientRect();
if (box.left < -1 || box.right > viewWidth + 1) faults.push(`sideways ${box.left}..${box.right} in ${viewWidth}`);
if (box.top < -1) faults.push(`its top at ${box.top}`);
if (box.bottom > viewHeight + 1) {
  if (!scrolls) {
    faults.push(`runs to ${box.bottom} in ${viewHeight} and nothing scrolls`);
  } else {
    scroller.scrollTop = scroller.scrollHeight;
    const buttons = [...dialog.querySelectorAll('button')];
    const last = buttons[buttons.length - 1].getBoundingClientRect();
    if (last.bottom > viewHeight + 1 || last.top < 0) faults.push(`its last button at ${last.top}..${last.bottom}`);
  }
}
return faults;
"""
# The open conversation as one pane: its list at least half the width, its title shown whole.
CONVERSATION_PANE = """
const list = document.querySelector('[data-testid=message-list]');
const title = document.querySelector('[data-testid=conversation-header] h2');
const viewWidth = document.documentElement.clientWidth;
const box = (el) => el ? el.getBoundingClientRect() : null;
return {listWidth: box(list)?.width ?? 0, viewWidth, title: title?.textContent ?? null,
        titleWidth: box(title)?.width ?? 0, titleRight: box(title)?.right ?? 0,
        sidebar: box(document.querySelector('aside[aria-label=Backups]'))?.width ?? 0};
"""
# A control by selector, or a button by its visible text.
CLICK = """
const e = arguments[0].startsWith('text=')
  ? [...document.querySelectorAll('button')].find((b) => b.textContent.trim() === arguments[0].slice(5))
  : document.querySelector(arguments[0]);
e?.click();
return !!e;
"""
REFLOW_WIDTH, REFLOW_HEIGHT = 1280, 800
FILTER_TARGETS = ("button[aria-label='Search filters'], [data-testid=search-filters] button,"
                  " [data-testid=search-filters] input, [data-testid=filter-chips] button")


def new_session() -> PageSession:
    session = page_session(ARGS)
    root = session.location("Zoom Drive")
    session.seed_settings([root], default=root)
    session.write_scenario({"usbmux list": [{"devices": []}]})
    session.make_live_backup(root, UDID, device_name=DEVICE, messages=60)
    answer = session.invoke_offline("create_group", {"name": "Walks", "color": "#34C759", "icon": None,
                                                      "note": None})
    if not answer.get("ok"):
        raise AssertionError(f"create_group failed: {answer}")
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
            self.reflow_at_200_and_300(session)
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

    def reflow_at_200_and_300(self, session: PageSession) -> None:
        """In a 1280×800 window, 200 % and 300 % leave 640 and 427 CSS pixels: one pane at a time."""
        session.driver.set_window_rect(x=0, y=0, width=REFLOW_WIDTH, height=REFLOW_HEIGHT)
        session.wait_for(lambda: session.current_window("main").width == REFLOW_WIDTH, timeout=10)
        for level, presses in ((2.0, ()), (3.0, (2.5, 3.0))):
            for step in presses:
                self.press_until(session, "ctrl+plus", step)
            with self.subTest(level=level):
                self.one_pane_at(session, round(level * 100))

    def one_pane_at(self, session: PageSession, percent: int) -> None:
        shots = Path("/work/shots") if Path("/work/shots").is_dir() else None
        session.wait_for(lambda: session.script(
            "return document.documentElement.clientWidth") <= REFLOW_WIDTH * 100 / percent + 1, timeout=5)
        # The open conversation, alone: the sidebar and the list gave way. The page lays itself out
        # anew on the resize that follows the zoom, a moment after the width has changed.
        try:
            session.wait_for(lambda: (lambda p: p["listWidth"] > 0 and p["sidebar"] == 0)(
                session.script(CONVERSATION_PANE)), timeout=10)
        except AssertionError:
            pass  # the assertions below say what the layout is
        pane = session.script(CONVERSATION_PANE)
        self.assertEqual(pane["sidebar"], 0, pane)
        self.assertGreaterEqual(pane["listWidth"], pane["viewWidth"] / 2, pane)
        self.assertTrue(pane["title"] and pane["titleWidth"] > 0 and pane["titleRight"] <= pane["viewWidth"], pane)
        self.assertEqual(session.script(LAYOUT_FAULTS), [])
        self.keep_shot(session, f"reflow-{percent}-conversation", shots)

        # Dialogs: the summary's, the group editor's and Export all's.
        def dialog(opener: str, selector: str, name: str) -> None:
            session.wait_for(lambda: session.script(CLICK, opener), timeout=10)
            session.wait_for(lambda: session.script("return !!document.querySelector(arguments[0])", selector),
                             timeout=10)
            self.assertEqual(session.script(DIALOG_FAULTS, selector), [], name)
            self.keep_shot(session, f"reflow-{percent}-{name}", shots)
            session.press_keys("main", "Escape")
            session.wait_for(lambda: not session.script("return !!document.querySelector(arguments[0])", selector),
                             timeout=10)

        dialog("text=AI Summary", '[role=dialog][aria-label="Summarize conversation"]',
               "summary")
        # Back to the list, which keeps the open row, and to the sidebar beyond it.
        session.wait_for(lambda: session.script(CLICK, "[data-testid=back-to-list]"), timeout=10)
        session.wait_for(lambda: session.script(
            "return document.activeElement?.getAttribute('aria-selected') === 'true'"), timeout=10)
        self.assertEqual(session.script(LAYOUT_FAULTS), [])
        # The search filters open: their targets at least 24 px, the column still whole.
        session.wait_for(lambda: session.script(CLICK, 'button[aria-label="Search filters"]'), timeout=10)
        session.wait_for(lambda: session.script("return !!document.querySelector('[data-testid=search-filters]')"),
                         timeout=10)
        self.assertEqual(session.script(LAYOUT_FAULTS), [])
        self.assertEqual(session.script(SMALL_TARGETS, FILTER_TARGETS), [])
        self.keep_shot(session, f"reflow-{percent}-search-filters", shots)
        session.wait_for(lambda: session.script(CLICK, 'button[aria-label="Search filters"]'), timeout=10)
        dialog('[data-testid=chat-column] button[title="Export every conversation to a folder of files"]',
               '[role=dialog][aria-label="Export all conversations"]', "export-all")
        session.wait_for(lambda: session.script(CLICK, 'main button[title="Back to the backups and groups"]'),
                         timeout=10)
        session.wait_for(lambda: session.script(
            "return !!document.activeElement?.closest('aside[aria-label=Backups]')"), timeout=10)
        self.assertEqual(session.script(LAYOUT_FAULTS), [])
        locations = '[role=dialog][aria-label="Storage locations"]'
        opener = 'aside button[title="Manage where your archives are stored"]'
        self.assertEqual(session.script(SMALL_TARGETS, opener), [])
        session.wait_for(lambda: session.script(CLICK, opener), timeout=10)
        session.wait_for(lambda: session.script("return !!document.querySelector(arguments[0])", locations),
                         timeout=10)
        self.assertEqual(session.script(SMALL_TARGETS, f"{locations} button"), [])
        session.press_keys("main", "Escape")
        session.wait_for(lambda: not session.script("return !!document.querySelector(arguments[0])", locations),
                         timeout=10)
        session.wait_for(lambda: session.script(CLICK, 'aside [aria-label="Groups"] button'), timeout=10)
        dialog('main button[title="Rename the group or change its color, emoji, or note"]',
               '[role=dialog][aria-label="Edit Walks"]', "group-editor")
        # And back into the conversation, which opens as the one pane again.
        session.wait_for(lambda: session.script(CLICK, 'main button[title="Back to the backups and groups"]'),
                         timeout=10)
        session.wait_for(lambda: session.script(OPEN_LIVE_BACKUP, DEVICE), timeout=30)
        session.wait_for(lambda: session.script(CLICK, "[data-testid=chat-column] [role=option]"), timeout=30)
        focused = "const e = document.activeElement; return [e?.tagName, e?.dataset.testid, e?.title, e?.textContent?.slice(0, 40)]"
        try:
            session.wait_for(lambda: session.script(focused)[1] == "back-to-list", timeout=10)
        except AssertionError:
            raise AssertionError(f"the focus is on {session.script(focused)}, not the way back to the list") from None

    @staticmethod
    def keep_shot(session: PageSession, name: str, shots: Path | None) -> None:
        shot = session.display_screenshot(name)
        if shots is not None:
            (shots / shot.name).write_bytes(shot.read_bytes())


if __name__ == "__main__":
    run_page_suites(ARGS)
