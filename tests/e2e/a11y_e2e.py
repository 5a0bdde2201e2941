"""End-to-end tests of the page by keyboard and for assistive technology: the real executable under
Xvfb, keys pressed on the display with xdotool.

    a11y_e2e.py --app BIN --driver WebKitWebDriver --artifacts DIR --stand-in TOOL --axe AXE_JS
                KeyboardFocus|ContrastAudit [unittest args]

One application run per suite, on a home with a plain live backup (a photo, a 700-message
conversation with an early match for a search) and an encrypted one, and a group. KeyboardFocus
walks the group menu, its create form (the colour swatches one Tab stop with arrow keys), the group
editor and the photo viewer by keyboard and checks where the focus lands after "Jump to newest
messages", a saved export, an unlock and opening the encrypted backup zoomed to one pane; what the
search's status says in order; the focus ring of a date field in every palette; Forget's name and
the 24 px targets of the small controls. ContrastAudit
runs axe-core (its axe.min.js injected into the page) on the main screen and each dialog in the
light and the dark appearance, and writes the counts per screen to axe-counts.json in the artifacts.
"""

import argparse
import base64
import calendar
import json
import re
import subprocess
import time
from pathlib import Path


from page_session import SMALL_TARGETS, PageSession, PageSuite, run_page_suites

ARGS = argparse.Namespace()

PHONE = "00008110-A11YPHONE0001"
LOCKED = "00008110-A11YLOCKED001"
PASSWORD = "correct horse"
ANN = "+15550100031"
BOB = "+15550100032"
APPLE_EPOCH = 978_307_200
LONG_CHAT = 700
NEEDLE = "lighthouse"

BROWSER = "return !!document.querySelector('[role=listbox][aria-label=\"Conversations\"]')"
REVEALED = ("const list = document.querySelector('[data-testid=message-list]');"
            "return !!list && !list.classList.contains('invisible')")
GROUP_BUTTON = "main button[aria-haspopup=menu]"
MENU_ITEMS = ("menuitem", "menuitemradio", "menuitemcheckbox")
GROUP_MENU = 'main [data-testid="group-menu"]'
# The focused element, told as a test reads it.
FOCUSED = """
const e = document.activeElement;
if (!e || e === document.body) return {tag: 'body'};
return {tag: e.tagName.toLowerCase(), role: e.getAttribute('role'), title: e.getAttribute('title'),
        label: e.getAttribute('aria-label'), text: (e.textContent || '').trim().slice(0, 80),
        placeholder: e.getAttribute('placeholder'), testid: e.dataset.testid || null,
        inDialog: e.closest('[role=dialog]')?.getAttribute('aria-label') ?? null,
        inMenu: !!e.closest('[role=menu]')};
"""


# Every text the search's status regions held, those replaced within one update too: each change
# record tells the text before it.
HEAR_STATUS = """
window.__vlmHeard = [];
const inStatus = (node) => (node.nodeType === 1 ? node : node.parentElement)
  ?.closest('[data-testid=message-hits] [role=status]');
window.__vlmHear = (records) => {
  for (const record of records) {
    if (!inStatus(record.target)) continue;
    window.__vlmHeard.push(record.type === 'characterData' ? record.oldValue
      : [...record.removedNodes].map((node) => node.textContent).join(''));
  }
};
window.__vlmHearing = new MutationObserver(window.__vlmHear);
window.__vlmHearing.observe(document.body, {subtree: true, childList: true, characterDataOldValue: true});
"""
HEARD_STATUS = """
window.__vlmHear(window.__vlmHearing.takeRecords());
const now = [...document.querySelectorAll('[data-testid=message-hits] [role=status]')].map((s) => s.textContent);
return [...window.__vlmHeard, ...now].filter((text) => text !== '');
"""
# The focused element's ring against the ground it is drawn on, in the palette and mode given: the
# colours painted by a canvas, so that any colour syntax reads the same.
RING_CONTRAST = """
const [palette, dark] = arguments;
const root = document.documentElement;
root.setAttribute('data-vlm-theme', palette);
root.classList.toggle('dark', dark);
const field = document.activeElement;
const style = getComputedStyle(field);
const paint = (color) => {
  const canvas = document.createElement('canvas');
  canvas.width = canvas.height = 1;
  const context = canvas.getContext('2d');
  context.fillStyle = '#fff';
  context.fillRect(0, 0, 1, 1);
  context.fillStyle = color;
  context.fillRect(0, 0, 1, 1);
  return [...context.getImageData(0, 0, 1, 1).data.slice(0, 3)];
};
let ground = field.parentElement;
while (ground && ['transparent', 'rgba(0, 0, 0, 0)'].includes(getComputedStyle(ground).backgroundColor))
  ground = ground.parentElement;
const luminance = (rgb) => {
  const [r, g, b] = rgb.map((c) => { const s = c / 255; return s <= 0.04045 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4; });
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
};
const [a, b] = [luminance(paint(style.outlineColor)),
                luminance(paint(getComputedStyle(ground ?? document.body).backgroundColor))].sort((x, y) => y - x);
return {style: style.outlineStyle, width: style.outlineWidth, ratio: (a + 0.05) / (b + 0.05)};
"""


def apple_seconds(year: int, month: int, day: int) -> int:
    return calendar.timegm((year, month, day, 12, 0, 0)) - APPLE_EPOCH


def photo(folder: Path) -> bytes:
    target = folder / "IMG_0001.JPG"
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                    "testsrc=size=320x240", "-frames:v", "1", str(target)], check=True, timeout=60)
    return target.read_bytes()


def description(picture: bytes) -> dict:
    day = apple_seconds(2025, 3, 1)
    # The photo is the newest message, among the ones shown first.
    messages = [{"id": LONG_CHAT + 1, "guid": "A11Y-PHOTO", "text": "\ufffc", "is_from_me": False, "handle": ANN,
                 "date": day + (LONG_CHAT + 1) * 60, "chats": [1],
                 "attachments": [{"filename": "~/Library/SMS/Attachments/0a/00/IMG_0001.JPG",
                                  "mime_type": "image/jpeg", "base64": base64.b64encode(picture).decode()}]}]
    for n in range(1, LONG_CHAT + 1):
        text = f"the {NEEDLE} at dawn" if n == 3 else f"message number {n}"
        messages.append({"id": n, "guid": f"A11Y-{n}", "text": text, "is_from_me": n % 2 == 0, "handle": ANN,
                         "date": day + n * 60, "chats": [1], "attachments": []})
    # After the photo: a link in a received message, a loved and an edited sent one.
    after = day + (LONG_CHAT + 2) * 60
    messages += [
        {"id": LONG_CHAT + 2, "guid": "A11Y-LINK", "text": "the map is at http://127.0.0.1:9/map today",
         "is_from_me": False, "handle": ANN, "date": after, "chats": [1], "attachments": []},
        {"id": LONG_CHAT + 3, "guid": "A11Y-SENT", "text": "see you there", "is_from_me": True, "handle": ANN,
         "date": after + 60, "date_edited": after + 90, "summary_info": True, "chats": [1], "attachments": []},
        {"id": LONG_CHAT + 4, "guid": "A11Y-LOVE", "text": "Loved \u201csee you there\u201d", "is_from_me": False,
         "handle": ANN, "date": after + 120, "associated_type": 2000, "associated_guid": "p:0/A11Y-SENT",
         "chats": [1], "attachments": []},
    ]
    for n in range(1, 4):
        messages.append({"id": 1000 + n, "guid": f"A11Y-B{n}", "text": f"hello {n}", "is_from_me": n == 2,
                         "handle": BOB, "date": day + 90_000 + n * 60, "chats": [2], "attachments": []})
    # A group where Ann added Bob, then wrote.
    messages += [
        {"id": 2001, "guid": "A11Y-ADD", "text": None, "is_from_me": False, "handle": ANN, "date": day + 200_000,
         "chats": [3], "attachments": [], "item_type": 1, "group_action_type": 0, "other_handle": BOB},
        {"id": 2002, "guid": "A11Y-G1", "text": "welcome", "is_from_me": False, "handle": ANN, "date": day + 200_060,
         "chats": [3], "attachments": []},
    ]
    chats = [{"id": 1, "guid": "iMessage;-;" + ANN, "participants": [ANN]},
             {"id": 2, "guid": "iMessage;-;" + BOB, "participants": [BOB]},
             {"id": 3, "guid": "iMessage;+;chat3", "group": True, "display_name": "Trail crew",
              "participants": [ANN, BOB]}]
    contacts = [{"id": 1, "first": "Ann", "last": "Lee", "phones": [{"value": ANN}]},
                {"id": 2, "first": "Bob", "last": "Stone", "phones": [{"value": BOB}]}]
    return {"generation": "ios18", "chats": chats, "messages": messages, "contacts": contacts}


class A11yApp(PageSuite):
    """One application run on the seeded home; both suites share the set-up."""

    args = ARGS
    screenshot_prefix = "a11y"

    @classmethod
    def seed_home(cls, session: PageSession) -> None:
        root = session.location("Archive Drive")
        session.seed_settings([root], default=root)
        session.write_scenario({"usbmux list": [{"devices": []}]})
        described = session.root / "a11y.json"
        described.write_text(json.dumps(description(photo(session.root))))
        session.make_live_backup(root, PHONE, device_name="Keyboard Phone", messages=described)
        small = session.root / "locked.json"
        whole = description(photo(session.root))
        small.write_text(json.dumps(whole | {"messages": [m for m in whole["messages"] if m["chats"] == [2]]}))
        session.make_live_backup(root, LOCKED, device_name="Locked Phone", messages=small,
                                 extra=("--password", PASSWORD))
        for name in ("Family", "Old trips"):
            answer = session.invoke_offline("create_group", {"name": name, "color": "#34C759", "icon": None,
                                                              "note": None})
            if not answer.get("ok"):
                raise AssertionError(f"create_group failed: {answer}")

    # --- helpers ---

    def key(self, keys: str, times: int = 1) -> None:
        for _ in range(times):
            self.session.press_keys("main", keys)

    def focused(self) -> dict:
        return self.session.script(FOCUSED)

    def wait_focused(self, predicate, what: str, timeout: float = 10.0) -> dict:
        try:
            self.session.wait_for(lambda: predicate(self.focused()), timeout=timeout)
        except AssertionError:
            raise AssertionError(f"the focus is not on {what}: {self.focused()}") from None
        return self.focused()

    def focus(self, selector: str) -> None:
        """Puts the focus on an element as a start; the keys after it are real."""
        self.session.wait_for(lambda: self.session.script(
            "const e = document.querySelector(arguments[0]); if (!e) return false;"
            "e.focus(); return document.activeElement === e;", selector), timeout=20)

    def open_backup(self, device: str) -> None:
        self.session.open_device_row(device)

    def open_conversation(self, title: str) -> None:
        self.open_backup("Keyboard Phone")
        self.session.wait_for(lambda: self.session.script(BROWSER), timeout=30)
        self.session.open_conversation_row(title, lambda: self.session.script(REVEALED))

    def exists(self, selector: str) -> bool:
        return self.session.script("return !!document.querySelector(arguments[0])", selector)


class KeyboardFocus(A11yApp):
    def test_group_menu_is_a_menu_and_its_create_form_a_dialog(self):
        self.open_conversation("Ann Lee")
        self.focus(GROUP_BUTTON)
        self.key("Return")
        self.session.wait_for(lambda: self.exists(f'{GROUP_MENU}[role="menu"]'))
        # The groups are one choice, each a checked or unchecked radio item of the menu.
        first = self.wait_focused(lambda f: f["role"] == "menuitemradio", "the menu's first item")
        self.assertEqual(first["title"], "Put this conversation in Family")
        # Down to "＋ New group…", down again wraps to the first, up wraps to the last, Home, End.
        self.key("Down")
        self.wait_focused(lambda f: f["text"] == "＋ New group…", "the second item")
        self.key("Down")
        self.wait_focused(lambda f: f["title"] == "Put this conversation in Family", "the first item again")
        self.key("Up")
        self.wait_focused(lambda f: f["text"] == "＋ New group…", "the last item")
        self.key("Home")
        self.wait_focused(lambda f: f["title"] == "Put this conversation in Family", "the first item")
        # Escape closes the menu and gives the focus to its button.
        self.key("Escape")
        self.session.wait_for(lambda: not self.exists(GROUP_MENU))
        self.wait_focused(lambda f: f["title"] == "Assign this conversation to a group", "the group button")
        # Tab leaves the menu and closes it.
        self.key("Return")
        self.wait_focused(lambda f: f["role"] in MENU_ITEMS, "the menu")
        self.key("Tab")
        self.session.wait_for(lambda: not self.exists(GROUP_MENU))

        # The create form is a dialog: the focus starts in the name field and stays inside.
        self.focus(GROUP_BUTTON)
        self.key("Return")
        self.wait_focused(lambda f: f["role"] in MENU_ITEMS, "the menu")
        self.key("End")
        self.wait_focused(lambda f: f["text"] == "＋ New group…", "＋ New group…")
        self.key("Return")
        self.session.wait_for(lambda: self.exists(f'{GROUP_MENU}[role="dialog"][aria-modal="true"]'))
        self.wait_focused(lambda f: f["placeholder"] == "Name (optional, defaults to Group)", "the name field")
        self.walk_the_colour_swatches()
        for step in range(14):
            self.key("Tab")
            where = self.focused()
            self.assertEqual(where["inDialog"], "New group", f"Tab {step + 1} left the form: {where}")
        for step in range(3):
            self.key("shift+Tab")
            self.assertEqual(self.focused()["inDialog"], "New group", f"Shift+Tab {step + 1} left the form")
        # Escape goes back to the menu, on the item that opened the form.
        self.key("Escape")
        self.wait_focused(lambda f: f["text"] == "＋ New group…" and f["inMenu"], "＋ New group…")
        self.assertTrue(self.exists(f'{GROUP_MENU}[role="menu"]'))
        # So does Cancel, pressed by keyboard.
        self.key("Return")
        self.wait_focused(lambda f: f["inDialog"] == "New group", "the form")
        self.session.script("document.querySelector(arguments[0]).focus()",
                            f'{GROUP_MENU} button[title="Close without creating a group"]')
        self.key("space")
        self.wait_focused(lambda f: f["text"] == "＋ New group…" and f["inMenu"], "＋ New group… after Cancel")
        # Enter in the name field creates and assigns; the focus returns to the group button.
        self.key("Return")
        self.wait_focused(lambda f: f["placeholder"] == "Name (optional, defaults to Group)", "the name field")
        subprocess.run(["xdotool", "type", "--delay", "30", "Trips"], check=True)
        self.key("Return")
        self.session.wait_for(lambda: not self.exists(GROUP_MENU), timeout=15)
        self.wait_focused(lambda f: f["title"] == "Group: Trips", "the group button showing Trips")

        # Taking it out again from the menu, by keyboard (the first item is the current group).
        self.key("Return")
        self.wait_focused(lambda f: f["role"] in MENU_ITEMS, "the menu")
        # Only Trips is checked, and its check mark is no part of its name.
        items = self.session.driver.find_elements("css selector", f"{GROUP_MENU} [role=menuitemradio]")
        checked = {i.accessible_name: i.get_attribute("aria-checked") for i in items}
        self.assertEqual(checked.pop("Trips", None), "true", checked)
        self.assertIn("Family", checked)
        self.assertEqual(set(checked.values()), {"false"}, checked)
        self.assertEqual({i.aria_role for i in items}, {"menuitemradio"})
        self.key("End")
        self.key("Up")
        self.wait_focused(lambda f: (f["text"] or "").startswith("Remove from Trips"), "Remove from Trips")
        self.key("Return")
        self.session.wait_for(lambda: not self.exists(GROUP_MENU), timeout=15)
        self.wait_focused(lambda f: f["title"] == "Assign this conversation to a group", "the group button")

    def walk_the_colour_swatches(self) -> None:
        """From the create form's name field: the twelve swatches are one Tab stop, the checked one,
        and the arrow keys move the focus and the choice along them; then the name field again."""
        swatch = ("const e = document.activeElement; return e.getAttribute('role') === 'radio'"
                  " ? [e.getAttribute('aria-label'), e.getAttribute('aria-checked')] : null")
        self.key("Tab", 3)  # Color dot, Emoji, then the palette
        self.session.wait_for(lambda: self.session.script(swatch) == ["Red", "true"], timeout=5)
        # One Tab leaves the palette for the colour fields after it.
        self.key("Tab")
        self.wait_focused(lambda f: f["label"] in ("Custom color", "Hex color"), "a colour field after one Tab")
        self.key("shift+Tab")
        self.session.wait_for(lambda: self.session.script(swatch) == ["Red", "true"], timeout=5)
        for keys, name in (("Right", "Orange"), ("Down", "Yellow"), ("Left", "Orange"), ("Up", "Red"),
                           ("Left", "Gray")):
            self.key(keys)
            try:
                self.session.wait_for(lambda: self.session.script(swatch) == [name, "true"], timeout=5)
            except AssertionError:
                raise AssertionError(f"{keys}: {self.session.script(swatch)}, not {name}") from None
        self.assertEqual(self.session.script(
            f"return document.querySelector('{GROUP_MENU} input[aria-label=\"Hex color\"]').value"), "#8E8E93")
        role = self.session.driver.switch_to.active_element.aria_role
        self.assertEqual(role, "radio")
        self.key("shift+Tab", 3)
        self.wait_focused(lambda f: f["placeholder"] == "Name (optional, defaults to Group)", "the name field")

    def test_group_editor_is_a_dialog(self):
        groups = 'aside [aria-label="Groups"] button'
        self.session.wait_for(lambda: self.exists(groups), timeout=20)
        self.session.driver.find_element("css selector", groups).click()
        edit = 'main button[title="Rename the group or change its color, emoji, or note"]'
        self.focus(edit)
        self.key("Return")
        self.session.wait_for(lambda: self.exists('[role=dialog][aria-label="Edit Family"]'))
        self.wait_focused(lambda f: f["placeholder"] == "Group name", "the name field")
        for step in range(20):
            self.key("Tab")
            self.assertEqual(self.focused()["inDialog"], "Edit Family", f"Tab {step + 1} left the editor")
        self.key("Escape")
        self.session.wait_for(lambda: not self.exists("[role=dialog]"))
        self.wait_focused(lambda f: f["text"] == "Edit", "the Edit button")
        # Cancel by keyboard: Shift+Tab from the name field goes round to the buttons at the end.
        self.key("Return")
        self.wait_focused(lambda f: f["placeholder"] == "Group name", "the name field")
        self.key("shift+Tab")
        self.wait_focused(lambda f: f["title"] == "Save these changes to the group", "Save")
        self.key("shift+Tab")
        self.wait_focused(lambda f: f["text"] == "Cancel", "Cancel")
        self.key("Return")
        self.session.wait_for(lambda: not self.exists("[role=dialog]"))
        self.wait_focused(lambda f: f["text"] == "Edit", "the Edit button after Cancel")

    def test_photo_viewer_is_a_dialog(self):
        self.open_conversation("Ann Lee")
        thumbnail = 'button[title="View full size"]'
        self.session.wait_for(lambda: self.exists(thumbnail + " img"), timeout=30)
        # A listener hears the file's name, not its path inside the backup.
        self.assertEqual(self.session.script(f"return document.querySelector('{thumbnail} img').alt"), "IMG_0001.JPG")
        self.focus(thumbnail)
        self.key("Return")
        self.session.wait_for(lambda: self.exists('[data-testid=image-viewer][role=dialog][aria-modal="true"]'))
        self.wait_focused(lambda f: f["title"] == "Close the preview", "the viewer's Close button")
        for keys in ("Tab", "Tab", "shift+Tab"):
            self.key(keys)
            self.assertEqual(self.focused()["title"], "Close the preview", f"{keys} left the viewer")
        self.key("Escape")
        self.session.wait_for(lambda: not self.exists("[data-testid=image-viewer]"))
        self.wait_focused(lambda f: f["title"] == "View full size", "the photo that opened the viewer")
        # Closed with its button, by keyboard, it gives the focus back the same way.
        self.key("space")
        self.wait_focused(lambda f: f["title"] == "Close the preview", "the viewer's Close button")
        self.key("Return")
        self.session.wait_for(lambda: not self.exists("[data-testid=image-viewer]"))
        self.wait_focused(lambda f: f["title"] == "View full size", "the photo")

    def test_focus_after_jumping_to_the_newest_messages(self):
        self.open_backup("Keyboard Phone")
        self.session.wait_for(lambda: self.session.script(BROWSER), timeout=30)
        self.focus('input[aria-label="Search conversations and messages"]')
        self.session.script(HEAR_STATUS)
        subprocess.run(["xdotool", "type", "--delay", "30", NEEDLE], check=True)
        # The number of hits is announced, and while the search runs no count is said before it.
        status = "return [...document.querySelectorAll('[data-testid=message-hits] [role=status]')].map((s) => s.textContent).join('|')"
        self.session.wait_for(lambda: "1 message found" in self.session.script(status), timeout=30)
        heard = self.session.script(HEARD_STATUS)
        self.assertNotIn("No messages found", heard)
        self.assertEqual([text for text in heard if text.endswith("found")][-1:], ["1 message found"], heard)
        hit = "[data-testid=message-hits] button"
        self.session.wait_for(lambda: self.exists(hit), timeout=30)
        self.session.driver.find_element("css selector", hit).click()
        jump = 'button[title="Show the newest messages of this conversation"]'
        self.session.wait_for(lambda: self.exists(jump), timeout=30)
        self.focus(jump)
        self.key("Return")
        self.session.wait_for(lambda: not self.exists(jump), timeout=30)
        self.wait_focused(lambda f: f["testid"] == "message-list", "the message list")
        # From there the keys scroll the messages: Home goes up. Reaching the top loads earlier
        # messages, which puts the view back where it was, so the lowest point is watched.
        start = self.session.wait_for(lambda: self.session.script(
            "const l = document.querySelector('[data-testid=message-list]');"
            "if (l.scrollTop <= 0) return null;"
            "window.__vlmLowest = l.scrollTop;"
            # Watched from the document, so that a list drawn anew is watched too.
            "document.addEventListener('scroll', (e) => { if (e.target?.dataset?.testid === 'message-list')"
            " window.__vlmLowest = Math.min(window.__vlmLowest, e.target.scrollTop); }, true);"
            "return l.scrollTop;"), timeout=30)
        # A key press made while the display's focus is still moving can be lost; it is made again.
        for _ in range(3):
            self.key("Home")
            try:
                self.session.wait_for(lambda: self.session.script("return window.__vlmLowest") < start, timeout=10)
                break
            except AssertionError:
                self.wait_focused(lambda f: f["testid"] == "message-list", "the message list")
        else:
            self.fail("Home never scrolled the message list up")

    def test_messages_are_named_for_a_screen_reader(self):
        self.open_conversation("Ann Lee")
        self.session.wait_for(lambda: self.exists("[data-testid=reaction]"), timeout=20)

        def named(message_id: int) -> tuple[str, str]:
            # The name and role as WebKit's accessibility tree computes them.
            row = self.session.driver.find_element("css selector", f'[data-message-id="{message_id}"]')
            return row.aria_role, row.accessible_name

        def said(message_id: int, who: str, what: str) -> None:
            role, name = named(message_id)
            self.assertEqual(role, "article", message_id)
            # Who, then when (the day in the page's own format, with its year), then what.
            self.assertTrue(name.startswith(f"{who}, ") and name.endswith(f": {what}") and "2025" in name, name)

        said(LONG_CHAT - 1, "Ann Lee", f"message number {LONG_CHAT - 1}")
        said(LONG_CHAT + 1, "Ann Lee", "photo IMG_0001.JPG")
        said(LONG_CHAT + 2, "Ann Lee", "the map is at http://127.0.0.1:9/map today")
        said(LONG_CHAT + 3, "You", "see you there; edited; Loved by Ann Lee")
        chip = self.session.driver.find_element("css selector", "[data-testid=reaction]")
        self.assertEqual((chip.aria_role, chip.accessible_name), ("image", "Loved by Ann Lee"))
        save = self.session.driver.find_element("css selector", f'[data-message-id="{LONG_CHAT + 1}"] button[title="Save to disk"]')
        self.assertEqual(save.accessible_name, "Save IMG_0001.JPG to disk")
        # A group event, in the group where it happened.
        self.session.open_conversation_row("Trail crew", lambda: self.session.script(REVEALED))
        self.session.wait_for(lambda: self.exists("[data-testid=group-event]"), timeout=20)
        said(2001, "Ann Lee", "Ann Lee added Bob Stone")
        said(2002, "Ann Lee", "welcome")

    def test_enter_on_a_search_hit_moves_the_focus_to_its_message(self):
        self.open_backup("Keyboard Phone")
        self.session.wait_for(lambda: self.session.script(BROWSER), timeout=30)
        self.focus('input[aria-label="Search conversations and messages"]')
        subprocess.run(["xdotool", "type", "--delay", "30", NEEDLE], check=True)
        hit = "[data-testid=message-hits] button"
        self.session.wait_for(lambda: self.exists(hit), timeout=30)
        self.focus(hit)
        self.key("Return")
        found = self.wait_focused(lambda f: f.get("role") == "article", "the message the hit opened", timeout=30)
        self.assertIn(NEEDLE, found["label"])
        # It is the one centred in the list, and the keys scroll the list from there.
        self.assertEqual(self.session.script("return document.activeElement.dataset.messageId"), "3")

    def test_search_box_draws_a_focus_ring(self):
        self.open_backup("Keyboard Phone")
        self.session.wait_for(lambda: self.session.script(BROWSER), timeout=30)
        box = 'input[aria-label="Search conversations and messages"]'
        # A pointer press first: text fields keep their ring even then.
        self.session.driver.find_element("css selector", box).click()
        ring = self.session.script("const s = getComputedStyle(document.activeElement);"
                                   "return [s.outlineStyle, s.outlineWidth]")
        self.assertEqual(ring, ["solid", "2px"])

    def test_a_date_field_in_export_all_draws_a_focus_ring_in_every_palette(self):
        self.open_backup("Keyboard Phone")
        self.session.button("Export all conversations…", timeout=30).click()
        dialog = '[role=dialog][aria-label="Export all conversations"]'
        self.session.wait_for(lambda: self.exists(dialog), timeout=20)
        # By keyboard from the dialog's first control to its first date field.
        for _ in range(12):
            if self.session.script("return document.activeElement?.type") == "date":
                break
            self.key("Tab")
        self.assertEqual(self.session.script("return document.activeElement?.getAttribute('aria-label')"),
                         "From")
        failing = []
        for palette in PALETTES:
            for dark in (False, True):
                ring = self.session.script(RING_CONTRAST, palette, dark)
                if ring["style"] != "solid" or ring["width"] != "2px" or ring["ratio"] < 3:
                    failing.append(f"{palette}/{'dark' if dark else 'light'}: {ring}")
        self.assertEqual(failing, [])

    def test_forget_names_its_location_and_small_controls_are_24_px(self):
        self.session.button("Locations…", timeout=20).click()
        dialog = '[role=dialog][aria-label="Storage locations"]'
        self.session.wait_for(lambda: self.exists(dialog), timeout=20)
        row = self.session.driver.find_element("css selector", f"{dialog} li")
        root = row.get_attribute("aria-label")
        forget = [b for b in row.find_elements("css selector", "button") if b.text == "Forget"]
        self.assertEqual(len(forget), 1)
        shown = re.sub(r"^/(?:Users|home)/[^/]+(?=/)", "~", root)
        self.assertEqual(forget[0].accessible_name, f"Forget {shown}")
        self.assertEqual(self.session.script(SMALL_TARGETS, f"{dialog} button, {dialog} select"), [])
        self.key("Escape")
        self.open_backup("Keyboard Phone")
        self.session.wait_for(lambda: self.session.script(BROWSER), timeout=30)
        self.session.script("document.querySelector('button[aria-label=\"Search filters\"]').click()")
        self.session.wait_for(lambda: self.exists("[data-testid=search-filters]"), timeout=10)
        column = "[data-testid=chat-column]"
        self.assertEqual(self.session.script(
            SMALL_TARGETS, f"{column} button[aria-label='Search filters'], [data-testid=search-filters] button,"
                           " [data-testid=search-filters] input, [data-testid=filter-chips] button"), [])

    def test_focus_and_notice_after_a_saved_export(self):
        self.open_conversation("Bob Stone")
        target = self.session.root / "bob.csv"
        self.session.script_answers({"dialog": "save", "answer": str(target)}, {"dialog": "message", "answer": "Ok"})
        self.focus('main button[aria-haspopup="menu"][title="Save this conversation as a file"]')
        self.key("Return")
        self.wait_focused(lambda f: f["role"] == "menuitem", "the Export menu")
        self.key("Down")
        self.wait_focused(lambda f: f["text"] == "CSV…", "CSV…")
        self.key("Return")
        self.session.wait_for(target.exists, timeout=30)
        self.wait_focused(lambda f: f["title"] == "Save this conversation as a file", "the Export button", timeout=15)
        notice = "return document.querySelector('[data-notice=success]')?.textContent ?? ''"
        self.session.wait_for(lambda: "Saved 3 messages to bob.csv." in self.session.script(notice), timeout=10)
        time.sleep(5)
        self.assertIn("Saved 3 messages to bob.csv.", self.session.script(notice))
        # Its ✕, pressed by keyboard, gives the focus back to the control the notice is about.
        self.focus("[data-notice=success] button[aria-label=Dismiss]")
        self.key("Return")
        self.session.wait_for(lambda: not self.exists("[data-notice=success]"), timeout=10)
        self.wait_focused(lambda f: f.get("title") == "Save this conversation as a file", "the Export button after ✕")

    def test_focus_after_deleting_a_group(self):
        self.session.wait_for(lambda: self.session.script(
            "const b = [...document.querySelectorAll('aside [aria-label=\"Groups\"] button')]"
            "  .find((e) => e.textContent.includes('Old trips')); b?.click(); return !!b"), timeout=20)
        delete = 'main button[title="Delete this group and its tags. Conversations and archives are not touched"]'
        self.session.script_answers({"dialog": "message", "answer": "Delete"})
        self.focus(delete)
        self.key("Return")
        self.session.wait_for(lambda: not self.exists(delete), timeout=20)
        self.wait_focused(lambda f: f["tag"] != "body", "an element of the page")
        self.assertTrue(self.session.script(
            "return !!document.activeElement.closest('aside [aria-label=\"Groups\"]')"), self.focused())
        self.assertNotIn("Old trips", self.session.script("return document.activeElement.textContent"))

    def test_focus_and_announcements_when_unlocking(self):
        self.open_backup("Locked Phone")
        field = 'input[type=password]'
        self.wait_focused(lambda f: f["placeholder"] == "Backup password", "the password field", timeout=30)
        subprocess.run(["xdotool", "type", "--delay", "30", "wrong one"], check=True)
        self.key("Return")
        alert = "return document.querySelector('[role=alert]')?.textContent ?? ''"
        self.session.wait_for(lambda: self.session.script(alert) == "Wrong backup password.", timeout=60)
        self.assertEqual(self.session.script(f"return document.querySelector('{field}').getAttribute('aria-invalid')"),
                         "true")
        described = self.session.script(
            f"const f = document.querySelector('{field}');"
            "return document.getElementById(f.getAttribute('aria-describedby'))?.textContent ?? null")
        self.assertEqual(described, "Wrong backup password.")
        self.session.script(f"document.querySelector('{field}').select()")
        self.focus(field)
        self.session.script("document.querySelector(arguments[0]).select()", field)
        subprocess.run(["xdotool", "type", "--delay", "30", PASSWORD], check=True)
        self.key("Return")
        self.session.wait_for(lambda: self.session.script(BROWSER), timeout=60)
        self.wait_focused(lambda f: f["role"] == "option", "a conversation row", timeout=30)

    def test_focus_after_opening_the_encrypted_backup_in_one_pane(self):
        """Zoomed to one pane at a time, a locked backup opened from the sidebar gives the focus to
        its password field, not to the way back to the sidebar. Named to run before the unlock,
        whose password the run keeps."""
        driver = self.session.driver
        before = driver.get_window_rect()
        driver.set_window_rect(x=0, y=0, width=1280, height=800)
        try:
            self.session.wait_for(lambda: self.session.current_window("main").width == 1280, timeout=10)
            for _ in range(5):  # 110, 125, 150, 175 and 200 %: 640 CSS pixels wide
                self.key("ctrl+plus")
            self.session.wait_for(lambda: self.session.script("return window.innerWidth") <= 660, timeout=10)
            row = 'aside section[aria-label="Locked Phone"] li button'
            self.focus(row)
            self.key("Return")
            self.wait_focused(lambda f: f["placeholder"] == "Backup password", "the password field", timeout=30)
            time.sleep(1)
            self.assertEqual(self.focused()["placeholder"], "Backup password")
            self.assertTrue(self.exists('main button[title="Back to the backups and groups"]'))
        finally:
            self.key("ctrl+0")
            driver.set_window_rect(**before)
            self.session.wait_for(lambda: self.session.script("return window.innerWidth") >= 780, timeout=10)


# --- axe-core in the page ---

AXE_RUN = """
const done = arguments[arguments.length - 1];
axe.run(document, {resultTypes: ['violations']}).then(
  (result) => done(result.violations.map((v) => ({
    id: v.id, nodes: v.nodes.map((n) => ({target: n.target.join(' '), summary: n.failureSummary}))}))),
  (failure) => done({error: String(failure)}));
"""
AXE_RUN_IN = """
const [within, rules, done] = arguments;
axe.run(document.querySelector(within), {resultTypes: ['violations'], runOnly: rules}).then(
  (result) => done(result.violations.map((v) => ({
    id: v.id, nodes: v.nodes.map((n) => ({target: n.target.join(' '), summary: n.failureSummary}))}))),
  (failure) => done({error: String(failure)}));
"""
# The palettes the page offers, read from its own list so that a new one is audited too.
PALETTES = tuple(re.findall(r"\{ key: '(\w+)', name: ", (Path(__file__).resolve().parents[2] / "ui" / "foundations" / "theme" /
                                                    "theme.ts").read_text().split("paletteNames", 1)[1].split("];", 1)[0]))
assert PALETTES, "no palette found in the page's list"
# What this suite holds the page to on every screen.
REQUIRED_CLEAN = ("color-contrast", "page-has-heading-one", "heading-order", "region", "aria-required-children",
                  "aria-valid-attr-value", "button-name", "image-alt", "label", "aria-dialog-name")


class ContrastAudit(A11yApp):
    counts: dict[str, dict[str, int]] = {}

    @classmethod
    def tearDownClass(cls) -> None:
        Path(ARGS.artifacts).mkdir(parents=True, exist_ok=True)
        (Path(ARGS.artifacts) / "axe-counts.json").write_text(json.dumps(cls.counts, indent=2, sort_keys=True))
        super().tearDownClass()

    def set_mode(self, mode: str) -> None:
        self.session.script("localStorage.setItem('vlm.theme', arguments[0])", mode)
        self.session.reload()
        self.assertEqual(self.session.script("return document.documentElement.classList.contains('dark')"),
                         mode == "dark")

    def audit(self, screen: str, mode: str) -> None:
        # Give transitions and pictures a moment to settle before the colours are read.
        time.sleep(0.5)
        self.session.driver.set_script_timeout(60)
        if not self.session.script("return typeof window.axe === 'object'"):
            self.session.script(Path(ARGS.axe).read_text())
        violations = self.session.async_script(AXE_RUN)
        self.assertNotIn("error", violations if isinstance(violations, dict) else {}, violations)
        self.session.screenshot(f"a11y-axe-{screen}-{mode}")
        name = f"{screen}/{mode}"
        self.counts[name] = {v["id"]: len(v["nodes"]) for v in violations}
        failing = [v for v in violations if v["id"] in REQUIRED_CLEAN]
        self.assertEqual(failing, [], f"{name}: {json.dumps(failing, indent=1)[:4000]}")

    def set_look(self, palette: str, mode: str) -> None:
        self.session.script("localStorage.setItem('vlm.theme', arguments[0]);"
                            "localStorage.setItem('vlm.palette', arguments[1])", mode, palette)
        self.session.reload()
        self.assertEqual(self.session.script(
            "const root = document.documentElement;"
            "return [root.getAttribute('data-vlm-theme'), root.classList.contains('dark')]"),
            [palette, mode == "dark"])

    def scrolled_through(self, screen: str) -> None:
        """Contrast of every drawn bubble: the list is stepped from its newest end to its oldest, a
        screenful at a time, since axe judges only what is in view."""
        step = "const list = document.querySelector('[data-testid=message-list]');" \
               "const top = list.scrollTop; list.scrollTop = Math.max(0, top - list.clientHeight * 0.9);" \
               "return top > 0"
        failing = []
        while self.session.script(step):
            time.sleep(0.1)
            violations = self.session.async_script(AXE_RUN_IN, "[data-testid=message-list]", ["color-contrast"])
            self.assertNotIn("error", violations if isinstance(violations, dict) else {}, violations)
            failing += [node for v in violations for node in v["nodes"]]
        self.counts[screen]["color-contrast"] = self.counts[screen].get("color-contrast", 0) + len(failing)
        self.assertEqual(failing, [], f"{screen} scrolled: {json.dumps(failing, indent=1)[:3000]}")

    def each_mode(self, screen: str, reach) -> None:
        for mode in ("light", "dark"):
            with self.subTest(mode=mode):
                self.set_mode(mode)
                reach()
                self.audit(screen, mode)

    def tearDown(self) -> None:
        # Each audit keeps its own screenshots, one per screen and appearance.
        self.session.script("localStorage.removeItem('vlm.theme'); localStorage.removeItem('vlm.palette')")

    def test_every_palette_on_the_main_screens(self):
        for palette in PALETTES:
            for mode in ("light", "dark"):
                with self.subTest(palette=palette, mode=mode):
                    self.set_look(palette, mode)
                    self.session.wait_for(lambda: self.exists('aside section[aria-label="Keyboard Phone"]'),
                                          timeout=20)
                    self.audit(f"{palette}-main", mode)
                    self.open_conversation("Ann Lee")
                    self.session.wait_for(lambda: self.exists("[data-testid=reaction]"), timeout=20)
                    # A selected row, a focused one and the conversation's newest messages.
                    self.focus('[role=listbox][aria-label="Conversations"] [role=option][aria-selected=true]')
                    self.audit(f"{palette}-conversation", mode)
                    self.scrolled_through(f"{palette}-conversation/{mode}")
                    self.focus('input[aria-label="Search conversations and messages"]')
                    subprocess.run(["xdotool", "type", "--delay", "20", NEEDLE], check=True)
                    self.session.wait_for(lambda: self.exists("[data-testid=message-hits] button"), timeout=30)
                    self.audit(f"{palette}-search", mode)

    def test_main_screen(self):
        self.each_mode("main", lambda: self.session.wait_for(
            lambda: self.exists('aside section[aria-label="Keyboard Phone"]'), timeout=20))

    def test_conversation(self):
        self.each_mode("conversation", lambda: self.open_conversation("Ann Lee"))

    def test_password_form(self):
        def reach():
            self.open_backup("Locked Phone")
            self.session.wait_for(lambda: self.exists("input[type=password]"), timeout=30)
            self.focus("input[type=password]")
            subprocess.run(["xdotool", "type", "--delay", "20", "nope"], check=True)
            self.key("Return")
            self.session.wait_for(lambda: self.session.script(
                "return document.querySelector('[role=alert]')?.textContent ?? ''") != "", timeout=60)

        self.each_mode("password-form", reach)

    def test_search_hits(self):
        def reach():
            self.open_backup("Keyboard Phone")
            self.session.wait_for(lambda: self.session.script(BROWSER), timeout=30)
            self.focus('input[aria-label="Search conversations and messages"]')
            subprocess.run(["xdotool", "type", "--delay", "20", NEEDLE], check=True)
            self.session.wait_for(lambda: self.exists("[data-testid=message-hits] button"), timeout=30)

        self.each_mode("search", reach)

    def test_group_menu_and_create_form(self):
        def reach():
            self.open_conversation("Bob Stone")
            self.session.driver.find_element("css selector", GROUP_BUTTON).click()
            self.session.wait_for(lambda: self.exists(GROUP_MENU))
            self.session.script("document.querySelector(arguments[0]).click()",
                                f'{GROUP_MENU} button[title="Create a new group for this conversation"]')
            self.session.wait_for(lambda: self.exists(f'{GROUP_MENU}[role="dialog"]'))

        self.each_mode("group-create-form", reach)

    def test_group_view_and_editor(self):
        def reach():
            groups = 'aside [aria-label="Groups"] button'
            self.session.wait_for(lambda: self.exists(groups), timeout=20)
            self.session.driver.find_element("css selector", groups).click()
            self.session.button("Edit").click()
            self.session.wait_for(lambda: self.exists('[role=dialog][aria-label="Edit Family"]'))

        self.each_mode("group-editor", reach)

    def test_photo_viewer(self):
        def reach():
            self.open_conversation("Ann Lee")
            self.session.wait_for(lambda: self.exists('button[title="View full size"] img'), timeout=30)
            self.session.script("document.querySelector('button[title=\"View full size\"]').click()")
            self.session.wait_for(lambda: self.exists("[data-testid=image-viewer]"))

        self.each_mode("photo-viewer", reach)

    def test_contact_card(self):
        def reach():
            self.open_conversation("Bob Stone")
            self.session.wait_for(lambda: self.exists('button[title="View Bob Stone\'s contact card"]'), timeout=20)
            self.session.script("document.querySelector('button[title=\"View Bob Stone\\'s contact card\"]').click()")
            self.session.wait_for(lambda: self.exists('[role=dialog][aria-label^="Contact card"]'), timeout=20)

        self.each_mode("contact-card", reach)

    def test_summary_dialog(self):
        def reach():
            self.open_conversation("Bob Stone")
            self.session.button("AI Summary").click()
            self.session.wait_for(lambda: self.exists('[role=dialog][aria-label="Summarize conversation"]'), timeout=20)

        self.each_mode("summary", reach)

    def test_export_all_dialog(self):
        def reach():
            self.open_backup("Keyboard Phone")
            self.session.button("Export all conversations…", timeout=30).click()
            self.session.wait_for(lambda: self.exists("[role=dialog]"), timeout=20)

        self.each_mode("export-all", reach)

    def test_locations_dialog(self):
        def reach():
            self.session.button("Locations…", timeout=20).click()
            self.session.wait_for(lambda: self.exists('[role=dialog][aria-label="Storage locations"]'), timeout=20)

        self.each_mode("locations", reach)

    def test_welcome_dialog(self):
        def reach():
            self.session.choose_menu("show-welcome")
            self.session.wait_for(lambda: self.exists("[role=dialog]"), timeout=20)

        self.each_mode("welcome", reach)

    def test_ai_settings_dialog(self):
        def reach():
            self.session.choose_menu("ai-settings")
            self.session.wait_for(lambda: self.exists('[role=dialog][aria-label="AI Summary Settings"]'), timeout=20)

        self.each_mode("ai-settings", reach)


def axe_script(path: str) -> str:
    """The --axe argument, refused before any run when the file is not there."""
    if not Path(path).is_file():
        raise SystemExit(f"{path} is missing: run npm ci in ui/")
    return path


if __name__ == "__main__":
    run_page_suites(ARGS, lambda parser: parser.add_argument("--axe", type=axe_script, required=True))
