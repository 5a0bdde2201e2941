"""End-to-end tests of groups in the page: the real executable under Xvfb, on a seeded home.

    groups_e2e.py --app BIN --driver WebKitWebDriver --artifacts DIR --stand-in TOOL [unittest args]

One application run for the suite; each scenario starts from an empty group file, reloads the
page, and keeps a screenshot of how it ended in the artifacts folder. groups.json is read back
from the session's configuration folder.
"""

import argparse
import contextlib
import json
import os
import shutil
import subprocess
from datetime import datetime, timezone
from pathlib import Path

from selenium.common.exceptions import WebDriverException
from selenium.webdriver.common.keys import Keys

from page_session import PageSession, PageSuite, run_page_suites, settle_briefly

ARGS = argparse.Namespace()

PHONE = "00008030-GROUPSPHONE1"
GROUPS_SECTION = 'aside [role="region"][aria-label="Groups"]'
GROUP_BUTTON = "main button[aria-haspopup]"
GROUP_MENU = 'main [data-testid="group-menu"]'

# Sets a field's value past React's own tracker, as typing would; used for emoji, which the
# driver cannot type.
SET_FIELD = (
    "const [field, value] = arguments;"
    "Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(field, value);"
    "field.dispatchEvent(new Event('input', {bubbles: true}));"
)


class GroupButtonSteps:
    """What a user does with a conversation header's group button, and what the suites read back:
    the sidebar's Groups section and groups.json."""

    session: PageSession
    groups_file: Path

    def stored_groups(self) -> list[dict]:
        return json.loads(self.groups_file.read_text())["groups"]

    def stored(self, name: str) -> dict:
        return next(group for group in self.stored_groups() if group["name"] == name)

    def button_text(self) -> str:
        return self.session.script(f"return document.querySelector('{GROUP_BUTTON}')?.textContent ?? ''")

    def open_menu(self) -> None:
        def opened() -> bool:
            if self.session.script(f"return !!document.querySelector('{GROUP_MENU}')"):
                return True
            try:
                self.session.driver.find_element("css selector", GROUP_BUTTON).click()
            except WebDriverException:
                pass  # the header is still being drawn after the conversation opened: press again
            return False

        self.session.wait_for(opened, timeout=15, interval=0.5)

    def menu_text(self) -> str:
        return self.session.script(f"return document.querySelector('{GROUP_MENU}')?.textContent ?? ''")

    def menu_row(self, title: str):
        return self.session.wait_for(lambda: self.session.script(
            f"return document.querySelector('{GROUP_MENU}')?.querySelector(`button[title=\"${{arguments[0]}}\"]`) ?? null",
            title))

    def menu_closed(self) -> bool:
        return not self.session.script(f"return !!document.querySelector('{GROUP_MENU}')")

    def sidebar_groups(self) -> list[str]:
        return self.session.script(
            f"return [...document.querySelectorAll('{GROUPS_SECTION} button')].map((b) => b.textContent)")

    def assign_from_menu(self, title: str) -> None:
        self.open_menu()
        self.menu_row(title).click()
        self.session.wait_for(self.menu_closed)


class GroupsInThePage(GroupButtonSteps, PageSuite):
    """A home with one archived phone whose only conversation is with one contact."""

    args = ARGS
    screenshot_prefix = "groups"

    @classmethod
    def seed_home(cls, session: PageSession) -> None:
        cls.archive_root = session.location("Archive Drive")
        session.seed_settings([cls.archive_root], default=cls.archive_root)
        session.make_live_backup(cls.archive_root, PHONE, device_name="Grouped Phone", messages=4)
        cls.archive = session.make_archive(PHONE)
        # Only the archive stays, so the sidebar shows the phone with its one archive row.
        shutil.rmtree(cls.archive_root / PHONE)
        session.write_scenario({"usbmux list": [{"devices": []}]})
        cls.groups_file = session.config_dir / "groups.json"

    @classmethod
    def setUpClass(cls) -> None:
        super().setUpClass()
        [cls.chat] = cls.session.value_of("list_chats", {"udid": cls.archive["id"]})

    def setUp(self) -> None:
        for group in self.session.value_of("list_groups"):
            self.session.value_of("delete_group", {"id": group["id"]})
        super().setUp()

    # --- helpers ---

    def create_group(self, name: str, color: str = "#34C759", icon: str | None = None) -> dict:
        return self.session.value_of("create_group", {"name": name, "color": color, "icon": icon, "note": None})

    def open_archive(self) -> None:
        """Opens the phone's archive from its sidebar row."""
        # The phone is known from its archive only; its row is found by title or timestamp.
        row = self.session.wait_for(lambda: self.session.script(
            "const rows = [...document.querySelectorAll('aside section button')];"
            "return rows.find((b) => b.title === \"View this archive's messages\")"
            " ?? rows.find((b) => b.textContent.includes(arguments[0])) ?? null;",
            self.archive["timestamp"]), timeout=20)
        self.session.script("arguments[0].click()", row)

    def open_conversation(self) -> None:
        self.open_archive()

        def opened() -> bool:
            if self.session.script(f"return !!document.querySelector('{GROUP_BUTTON}')"):
                return True
            rows = self.session.driver.find_elements("css selector", "main [role=option]")
            if rows:
                try:
                    rows[0].click()
                except WebDriverException:
                    pass  # the list is still being laid out after the start, or drew the row anew: press again
            return False

        self.session.wait_for(opened, timeout=30, interval=0.5)

    # --- scenarios ---

    def test_creating_a_group_from_a_conversation(self):
        self.open_conversation()
        self.assertEqual(self.button_text(), "＋ Group")
        self.assertIsNone(self.session.script(f"return document.querySelector('{GROUPS_SECTION}')"))
        self.open_menu()
        self.assertIn("No groups yet.", self.menu_text())
        self.session.button("＋ New group…").click()
        name = self.session.driver.switch_to.active_element
        self.assertEqual(name.get_attribute("placeholder"), "Name (optional, defaults to Group)")
        name.send_keys("Family")
        self.session.button("Emoji").click()
        emoji = self.session.wait_for(lambda: self.session.script(
            f"return document.querySelector('{GROUP_MENU} input[maxlength=\"8\"]')"))
        self.assertEqual(emoji.get_attribute("placeholder"), "Emoji: blank uses the color")
        self.session.script(SET_FIELD, emoji, "🏠")
        self.session.wait_for(lambda: "🏠Family" in self.menu_text())
        self.session.screenshot("groups-menu-create-form")
        self.session.button("Add & assign").click()

        self.session.wait_for(self.menu_closed, timeout=15)
        self.session.wait_for(lambda: self.button_text() == "🏠Family")
        self.session.wait_for(lambda: self.sidebar_groups() == ["🏠Family"])
        family = self.stored("Family")
        self.assertEqual(family["icon"], "🏠")
        self.assertEqual(family["color"], "#FF3B30")
        self.assertEqual(family["handles"], self.chat["participants"])
        self.assertEqual(family["group_guids"], [])
        self.assertEqual(family["device_udids"], [PHONE])
        self.session.screenshot("groups-sidebar-section")

    def test_moving_to_another_group_and_removing(self):
        self.create_group("Family")
        self.create_group("Work", color="#007AFF")
        self.session.reload()
        self.open_conversation()
        self.assign_from_menu("Put this conversation in Family")
        self.session.wait_for(lambda: self.button_text() == "Family")
        self.assertEqual(self.stored("Family")["handles"], self.chat["participants"])

        self.assign_from_menu("Put this conversation in Work")
        self.session.wait_for(lambda: self.button_text() == "Work")
        self.assertEqual(self.stored("Work")["handles"], self.chat["participants"])
        self.assertEqual(self.stored("Family")["handles"], [])
        # Device UDIDs are never removed, only handles move.
        self.assertEqual(self.stored("Family")["device_udids"], [PHONE])

        self.assign_from_menu("Take this conversation out of its group. Nothing is deleted")
        self.session.wait_for(lambda: self.button_text() == "＋ Group")
        self.assertEqual([group["handles"] for group in self.stored_groups()], [[], []])

    def test_assigning_to_a_group_removed_behind_the_page_shows_why(self):
        self.create_group("Gone")
        self.session.reload()
        self.open_conversation()
        self.open_menu()
        row = self.menu_row("Put this conversation in Gone")
        self.groups_file.write_text(json.dumps({"groups": []}))
        self.session.script_answers({"dialog": "message", "answer": "OK"})
        before = len(self.session.dialog_requests())
        row.click()
        asked = self.session.wait_for(lambda: self.session.dialog_requests()[before:])
        self.assertEqual(asked[0]["dialog"], "message")
        self.assertEqual(asked[0]["request"]["title"], "Couldn't update group")
        self.assertEqual(asked[0]["request"]["message"], "That group no longer exists.")
        self.assertEqual(asked[0]["request"]["kind"], "error")
        # The menu stays open and nothing was written.
        settle_briefly()
        self.assertFalse(self.menu_closed())
        self.assertEqual(self.stored_groups(), [])

    def test_a_group_row_in_the_sidebar_selects_the_group(self):
        self.create_group("Family", icon="🏠")
        self.create_group("Work", color="#007AFF")
        self.session.reload()
        self.session.wait_for(lambda: self.sidebar_groups() == ["🏠Family", "Work"])
        self.open_conversation()
        selected_rows = "return document.querySelectorAll('aside section [aria-current=\"true\"]').length"
        self.assertEqual(self.session.script(selected_rows), 1)
        self.session.script(f"[...document.querySelectorAll('{GROUPS_SECTION} button')][1].click()")
        self.session.wait_for(lambda: self.session.script(
            f"return [...document.querySelectorAll('{GROUPS_SECTION} button')].map((b) => b.getAttribute('aria-current'))")
                              == [None, "true"])
        # The backup is no longer selected: its row is plain and its browser is gone.
        self.assertEqual(self.session.script(selected_rows), 0)
        self.session.wait_for(lambda: not self.session.script("return !!document.querySelector('main [role=option]')"))
        self.session.screenshot("groups-sidebar-selected")

    def test_editing_a_group_from_the_group_view(self):
        self.create_group("Family")
        self.session.reload()
        self.session.wait_for(lambda: self.sidebar_groups() == ["Family"])
        self.session.script(f"document.querySelector('{GROUPS_SECTION} button').click()")
        self.session.button("Edit").click()
        dialog = '[role="dialog"][aria-label="Edit Family"]'
        self.session.wait_for(lambda: self.session.script(f"return !!document.querySelector('{dialog}')"))
        name = self.session.driver.switch_to.active_element
        self.assertEqual(name.get_attribute("placeholder"), "Group name")
        # The field is React's: it is emptied as a user would, so the page sees the edit.
        name.send_keys(Keys.CONTROL, "a")
        name.send_keys(Keys.BACKSPACE, "Close family")
        hex_field = self.session.driver.find_element("css selector", f'{dialog} input[aria-label="Hex color"]')
        hex_field.send_keys(Keys.CONTROL, "a")
        hex_field.send_keys(Keys.BACKSPACE, "a1b2c3")
        self.session.driver.find_element(
            "css selector", f'{dialog} input[placeholder="Optional, shown under the name"]').send_keys("Mum's side")
        self.session.screenshot("groups-editor")
        self.session.button("Save").click()
        self.session.wait_for(lambda: not self.session.script(f"return !!document.querySelector('{dialog}')"))
        self.session.wait_for(lambda: self.sidebar_groups() == ["Close family"])
        self.assertEqual(self.stored("Close family")["color"], "#A1B2C3")
        dot = self.session.script(
            f"return getComputedStyle(document.querySelector('{GROUPS_SECTION} [data-testid=group-dot]')).backgroundColor")
        self.assertEqual(dot, "rgb(161, 178, 195)")
        # The open group view follows the saved name and note without loading again.
        header = "main [data-testid=group-column] h2"
        self.session.wait_for(lambda: self.session.script(
            f"const h = document.querySelector('{header}'); return h && [h.textContent, h.nextElementSibling.textContent]")
                              == ["Close family", "0 conversations · Mum's side"], timeout=15)



PLAIN = "00008030-GROUPPLAIN01"
LOCKED = "00008030-GROUPLOCKED1"
PASSWORD = "correct horse"
PERSON = "+15550100"
COUSIN = "+15550101"
COUSINS_GUID = "iMessage;+;chat-cousins"
HITS = 'main button[title="Open the conversation at this message"]'

# Whether a message of the solo browser is in view and centred, and how its query marks are drawn.
PLACEMENT = """
const list = document.querySelector('main [data-testid=message-list]');
const bubble = list?.querySelector(`[data-message-id="${arguments[0]}"]`);
if (!bubble || list.classList.contains('invisible')) return null;
const box = bubble.getBoundingClientRect();
const view = list.getBoundingClientRect();
return {
  inside: box.bottom > view.top && box.top < view.bottom,
  centred: Math.abs(box.top + box.height / 2 - (view.top + view.height / 2)) <= box.height / 2,
  marks: [...bubble.querySelectorAll('strong')].map((s) => s.textContent.toLowerCase()),
};
"""


def apple_seconds(year: int, month: int, day: int) -> int:
    """A day's midnight UTC in sms.db's seconds since 2001."""
    since = datetime(year, month, day, tzinfo=timezone.utc) - datetime(2001, 1, 1, tzinfo=timezone.utc)
    return int(since.total_seconds())


def plain_phone() -> dict:
    """Older talk with the person, and a newer group chat with the person and a cousin, one of
    whose messages was deleted on the phone."""
    jan, mar = apple_seconds(2024, 1, 10), apple_seconds(2024, 3, 2)
    person = [(101, "See you at the station", PERSON), (102, "On my way", None), (103, "Running late", PERSON)]
    cousins = [(201, "Picnic on Sunday?", COUSIN), (202, "Count me in", None), (203, "Picnic basket is ready", PERSON)]
    messages = [{"id": i, "text": text, "handle": handle, "is_from_me": handle is None, "date": jan + n * 3600,
                 "chats": [1]} for n, (i, text, handle) in enumerate(person)]
    messages += [{"id": i, "text": text, "handle": handle, "is_from_me": handle is None, "date": mar + n * 3600,
                  "chats": [2]} for n, (i, text, handle) in enumerate(cousins)]
    messages.append({"id": 204, "text": "Picnic cancelled", "handle": COUSIN, "date": mar + 4 * 3600, "chats": [],
                     "recoverable_chats": [2]})
    chats = [{"id": 1, "guid": "iMessage;-;" + PERSON, "participants": [PERSON]},
             {"id": 2, "guid": COUSINS_GUID, "group": True, "display_name": "Cousins",
              "participants": [PERSON, COUSIN]}]
    return {"chats": chats, "messages": messages}


def locked_phone() -> dict:
    """The newest talk with the same person, in other words than on the plain phone, with one
    message deleted on the phone; the picnic message has enough around it to be centred."""
    may = apple_seconds(2025, 5, 1)
    texts = [f"Note {n}" for n in range(1, 21)] + ["Bring the picnic blanket", "Which one?", "The red one", "Found it"]
    texts += [f"Later {n}" for n in range(1, 21)] + ["See you in May"]
    messages = [{"id": 281 + n, "text": text, "handle": None if n % 2 else PERSON, "is_from_me": n % 2 == 1,
                 "date": may + n * 3600, "chats": [1]} for n, text in enumerate(texts)]
    messages.append({"id": 400, "text": "Forget the blanket", "handle": PERSON, "date": may + len(texts) * 3600,
                     "chats": [], "recoverable_chats": [1]})
    return {"chats": [{"id": 1, "guid": "iMessage;-;" + PERSON, "participants": [PERSON]}], "messages": messages}


LOCKED_LIVE_MESSAGES = len(locked_phone()["messages"]) - 1


class GroupViewInThePage(GroupButtonSteps, PageSuite):
    """Two phones with an archive each, one of them encrypted. Both talk with the same person; the
    plain one also holds a group chat with that person. This run never had the encrypted archive's
    keys until a scenario unlocks it, and then keeps them: the locked panel's scenario sorts first."""

    args = ARGS
    screenshot_prefix = "groups-view"

    @classmethod
    def seed_home(cls, session: PageSession) -> None:
        root = session.location("Archive Drive")
        session.seed_settings([root], default=root)
        for udid, name, contents, extra in ((PLAIN, "Plain Phone", plain_phone(), ()),
                                            (LOCKED, "Locked Phone", locked_phone(), ("--password", PASSWORD))):
            described = session.root / f"{udid}.json"
            described.write_text(json.dumps(contents))
            session.make_live_backup(root, udid, device_name=name, messages=described, extra=extra)
        session.make_archive(PLAIN)
        cls.archive_encrypted(session)
        for udid in (PLAIN, LOCKED):
            shutil.rmtree(root / udid)
        session.write_scenario({"usbmux list": [{"devices": []}]})
        cls.groups_file = session.config_dir / "groups.json"

    @classmethod
    def setUpClass(cls) -> None:
        super().setUpClass()
        cls.archive_ids = {a["udid"]: a["id"] for a in cls.session.value_of("list_archives")}

    @staticmethod
    def archive_encrypted(session: PageSession) -> None:
        """Unlocks and archives in one fixture process, whose keys end with it."""
        requests = [{"cmd": "unlock_backup", "args": {"udid": LOCKED, "password": PASSWORD}},
                    {"cmd": "archive_backup", "args": {"udid": LOCKED}}]
        environment = {**os.environ, **session.environment()}
        environment.pop("VELMARINTH_TEST_DIALOGS", None)
        done = subprocess.run([str(session.tools / "vlm-invoke")], input="".join(json.dumps(r) + "\n" for r in requests),
                              capture_output=True, text=True, env=environment, check=False)
        answers = [json.loads(line) for line in done.stdout.splitlines() if line.startswith("{\"ok\"")]
        if len(answers) != 2 or not all(answer["ok"] for answer in answers):
            raise AssertionError(f"archiving the encrypted backup failed: {done.stdout} {done.stderr}")

    def setUp(self) -> None:
        for group in self.session.value_of("list_groups"):
            self.session.value_of("delete_group", {"id": group["id"]})
        super().setUp()

    def family_on_both_phones(self) -> None:
        """A group holding the person, with both phones named, made by the back end's commands."""
        family = self.session.value_of("create_group", {"name": "Family", "color": "#AF52DE", "icon": None, "note": None})
        for udid in (PLAIN, LOCKED):
            self.session.value_of("assign_chat", {"handles": [PERSON], "groupGuid": None, "groupId": family["id"],
                                                  "deviceUdid": udid})
        self.session.reload()

    def open_group(self) -> None:
        self.session.wait_for(lambda: self.session.script(f"return document.querySelector('{GROUPS_SECTION} button')"))
        self.session.script(f"document.querySelector('{GROUPS_SECTION} button').click()")

    @contextlib.contextmanager
    def one_pane(self):
        """The window at 1280 × 800 zoomed to 200 %: 640 CSS pixels, one pane at a time."""
        driver = self.session.driver
        before = driver.get_window_rect()
        driver.set_window_rect(x=0, y=0, width=1280, height=800)
        try:
            self.session.wait_for(lambda: self.session.current_window("main").width == 1280, timeout=10)
            for _ in range(5):  # 110, 125, 150, 175 and 200 %
                self.session.press_keys("main", "ctrl+plus")
            self.session.wait_for(lambda: self.session.script("return window.innerWidth") <= 660, timeout=10)
            # The page lays itself out anew on the resize that follows the zoom: one pane once the
            # way back to the sidebar is there.
            self.session.wait_for(lambda: self.session.script(
                "return !!document.querySelector('main button[title=\"Back to the backups and groups\"]')"), timeout=10)
            yield
        finally:
            self.session.press_keys("main", "ctrl+0")
            driver.set_window_rect(**before)
            # Side by side again before the scenario goes on: the panes move back once.
            self.session.wait_for(lambda: self.session.script("return window.innerWidth") >= 780, timeout=10)
            settle_briefly()

    def wait_focused_on(self, text: str) -> None:
        focused = "return document.activeElement?.getAttribute('placeholder') ?? document.activeElement?.textContent"
        try:
            self.session.wait_for(lambda: self.session.script(focused) == text, timeout=15)
        except AssertionError:
            raise AssertionError(f"the focus is on {self.session.script(focused)!r}, not {text!r}") from None

    def one_pane_gives_the_password_field_the_focus(self) -> None:
        """Zoomed to one pane at a time, the group opened from the sidebar by keyboard shows its
        password form in its list column, with the focus in the field rather than on the way back."""
        with self.one_pane():
            self.session.script("document.querySelector('main button[title=\"Back to the backups and groups\"]').click()")
            # The way back puts the focus in the sidebar; the open group, chosen again, comes back.
            self.session.wait_for(lambda: self.session.script(
                "return !!document.activeElement?.closest('aside[aria-label=Backups]')"), timeout=10)
            self.session.wait_for(lambda: self.session.script(
                f"const b = document.querySelector('{GROUPS_SECTION} button'); b?.focus();"
                "return !!b && document.activeElement === b"), timeout=10)
            self.session.press_keys("main", "Return")
            self.wait_focused_on("Backup password")
            self.assertTrue(self.session.script(
                "return !!document.activeElement.closest('[data-testid=group-column]')"))
        # Side by side again, the form moves to the pane and takes the focus there.
        self.wait_focused_on("Backup password")

    def one_pane_opens_a_conversation_and_comes_back(self) -> None:
        """Zoomed to one pane at a time, a row opened by keyboard is the one pane, with the focus on
        its way back; that way back returns to the row."""
        row = 'main button[title="Read this conversation here"]'
        with self.one_pane():
            self.session.wait_for(lambda: self.session.script(
                f"const b = document.querySelector('{row}'); b?.focus(); return document.activeElement === b"),
                timeout=10)
            self.session.press_keys("main", "Return")
            self.wait_focused_on("‹ Family")
            self.session.wait_for(lambda: self.session.script(
                "const m = document.querySelector('main [data-message-id]'); return !!m && m.getClientRects().length > 0"),
                timeout=30)
            self.assertFalse(self.session.script(
                f"return document.querySelector('{row}').getClientRects().length > 0"))
            self.session.press_keys("main", "Return")
            self.session.wait_for(lambda: self.session.script(
                f"return document.activeElement === document.querySelector('{row}')"), timeout=10)

    def main_text(self) -> str:
        return self.session.text_of(self.session.main_pane())

    def list_rows(self) -> list[str]:
        return self.session.script(
            "return [...document.querySelectorAll('main button[title=\"Read this conversation here\"]')].map((b) => b.textContent)")

    def click_unlock(self) -> None:
        unlock = self.session.wait_for(lambda: self.session.script(
            "const b = document.querySelector('main form button[type=submit]'); return b && !b.disabled ? b : null;"))
        self.session.script("arguments[0].click()", unlock)

    def hit_ids(self) -> list[int]:
        return self.session.script(
            f"return [...document.querySelectorAll('{HITS}')].map((b) => Number(b.dataset.hitMessageId))")

    def open_hit(self, message_id: int, centred: bool = True) -> dict:
        """Opens a hit and waits for the solo browser to show its message centred (or, for the
        last message, which cannot be, in view); answers what is marked in it."""
        self.session.script(f"document.querySelector('{HITS}[data-hit-message-id=\"{message_id}\"]').click()")

        def placed() -> dict | None:
            where = self.session.script(PLACEMENT, message_id)
            return where if where and where["centred" if centred else "inside"] else None

        return self.session.wait_for(placed, timeout=30)

    def solo_browser_text(self) -> str:
        return self.session.script(
            "return document.querySelector('main [data-testid=message-list]')?.textContent ?? ''")

    def open_archive_of(self, udid: str) -> None:
        """Opens the phone's archive from its sidebar row, giving the password when the browser
        asks for it (an earlier scenario of this run may already have unlocked it)."""
        row = f'aside li[data-archive-id="{self.archive_ids[udid]}"] button[title="View this archive\'s messages"]'
        self.session.wait_for(lambda: self.session.script(f"return document.querySelector(`{row}`)"), timeout=20)
        self.session.script(f"document.querySelector(`{row}`).click()")
        asked = 'main input[placeholder="Backup password"]'
        self.session.wait_for(lambda: self.session.script(
            f"return !!document.querySelector('{asked}') || !!document.querySelector('main [role=option]')"), timeout=30)
        if self.session.script(f"return !!document.querySelector('{asked}')"):
            self.session.driver.find_element("css selector", asked).send_keys(PASSWORD)
            self.click_unlock()

    def open_conversation_named(self, title: str) -> None:
        """Clicks the browser's conversation row holding the title, until its header's group
        button is there."""

        def opened() -> bool:
            selected = self.session.script(
                "return document.querySelector('main [role=option][aria-selected=true]')?.textContent ?? ''")
            if title in selected and self.session.script(f"return !!document.querySelector('{GROUP_BUTTON}')"):
                return True
            self.session.script("[...document.querySelectorAll('main [role=option]')]"
                                ".find((row) => row.textContent.includes(arguments[0]))?.click()", title)
            return False

        self.session.wait_for(opened, timeout=30, interval=0.5)

    def test_a_locked_device_is_unlocked_then_the_group_is_read_and_searched(self):
        self.family_on_both_phones()
        self.open_group()
        self.session.wait_for(lambda: "Encrypted Backup" in self.main_text(), timeout=30)
        self.assertIn("Locked: enter the backup password to view", self.main_text())
        self.assertTrue(self.session.script("return document.querySelector('main button[aria-haspopup=menu]').disabled"))
        # The form takes the focus once it is drawn, which on a loaded machine follows the text.
        self.session.wait_for(lambda: self.session.script(
            "return document.activeElement?.getAttribute('placeholder') ?? null") == "Backup password", timeout=10)
        self.one_pane_gives_the_password_field_the_focus()
        field = self.session.driver.switch_to.active_element
        self.assertEqual(field.get_attribute("placeholder"), "Backup password")

        # A backup that cannot be read is no wrong password: the back end's own words are shown.
        archive = next(a for a in self.session.value_of("list_archives") if a["udid"] == LOCKED)
        manifest = Path(archive["location"]) / "archives" / LOCKED / archive["timestamp"] / "Manifest.plist"
        kept = manifest.read_bytes()
        manifest.write_bytes(b"not a property list")
        try:
            unreadable = self.session.invoke("unlock_backup", {"udid": archive["id"], "password": PASSWORD})
            self.assertTrue(unreadable["error"].startswith("Unable to read Manifest.plist: "), unreadable)
            field.send_keys(PASSWORD)
            self.click_unlock()
            self.session.wait_for(lambda: unreadable["error"] in self.main_text(), timeout=30)
        finally:
            manifest.write_bytes(kept)
        self.assertNotIn("That password didn't work.", self.main_text())

        field.send_keys(Keys.CONTROL, "a")
        field.send_keys(Keys.BACKSPACE, "wrong password")
        self.click_unlock()
        # The next attempt clears the earlier text first.
        self.session.wait_for(lambda: "That password didn't work." in self.main_text()
                              and unreadable["error"] not in self.main_text(), timeout=30)
        self.assertEqual(field.get_attribute("value"), "wrong password")
        self.session.screenshot("groups-view-locked")

        field.send_keys(Keys.CONTROL, "a")
        field.send_keys(Keys.BACKSPACE, PASSWORD)
        self.click_unlock()
        # The same person on both phones is one conversation, from the newest of the two archives.
        self.session.wait_for(lambda: len(self.list_rows()) == 1, timeout=60)
        self.assertIn("1 conversation", self.main_text())
        self.session.screenshot("groups-view-list")
        self.one_pane_opens_a_conversation_and_comes_back()

        search = self.session.driver.find_element("css selector", 'main input[placeholder="Search this group"]')
        search.send_keys("blanket")
        # The message deleted on the phone is no hit: the solo browser could not show it.
        self.session.wait_for(lambda: self.hit_ids() == [301], timeout=30)
        # The solo browser opens the conversation beside the list, at the message, the query marked.
        self.assertEqual(self.open_hit(301)["marks"], ["blanket"])
        self.session.wait_for(lambda: self.session.script(
            "return document.querySelectorAll('main [data-testid=group-column] ~ div h2').length") > 0, timeout=30)
        self.session.screenshot("groups-view-conversation")

        # "Export all" to CSV, into a folder the test answers for: one file per conversation.
        folder = self.session.home / "Group export"
        folder.mkdir()
        self.session.script_answers({"dialog": "open", "answer": str(folder)}, {"dialog": "message", "answer": "OK"})
        before = len(self.session.dialog_requests())
        self.session.button("Export all ▾").click()
        self.session.button("CSV…").click()
        self.session.wait_for(lambda: any(r["request"].get("title") == "Export complete"
                                          for r in self.session.dialog_requests()[before:]), timeout=30)
        self.assertEqual([path.name for path in folder.iterdir()], ["+15550100.csv"])
        rows = (folder / "+15550100.csv").read_bytes().decode().split("\r\n")
        self.assertEqual(rows[0], '"Date","From","Text","Attachments"')
        self.assertEqual(len(rows), 1 + LOCKED_LIVE_MESSAGES)

    def test_b_a_group_made_with_the_group_button_gathers_both_phones(self):
        # Made on the encrypted phone's talk with the person, then given the plain phone's group chat.
        self.open_archive_of(LOCKED)
        self.open_conversation_named(PERSON)
        self.assertEqual(self.button_text(), "＋ Group")
        self.open_menu()
        self.session.button("＋ New group…").click()
        self.session.driver.switch_to.active_element.send_keys("Family")
        self.session.button("Add & assign").click()
        self.session.wait_for(lambda: self.button_text() == "Family", timeout=15)
        self.session.wait_for(lambda: self.sidebar_groups() == ["Family"])

        self.open_archive_of(PLAIN)
        self.open_conversation_named("Cousins")
        # A group chat is held by its identifier only, so the person being in Family does not bring it.
        self.assertEqual(self.button_text(), "＋ Group")
        self.assign_from_menu("Put this conversation in Family")
        self.session.wait_for(lambda: self.button_text() == "Family")
        family = self.stored("Family")
        self.assertEqual((family["handles"], family["group_guids"], family["device_udids"]),
                         ([PERSON], [COUSINS_GUID], [LOCKED, PLAIN]))

        self.session.script(f"document.querySelector('{GROUPS_SECTION} button').click()")
        # The person once, from the newer encrypted archive (its last message is the preview), then the group chat.
        self.session.wait_for(lambda: len(self.list_rows()) == 2, timeout=60)
        rows = self.list_rows()
        self.assertTrue(PERSON in rows[0] and rows[0].endswith("See you in May"), rows)
        self.assertTrue("Cousins" in rows[1] and rows[1].endswith("Picnic basket is ready"), rows)
        self.assertIn("2 conversations", self.main_text())
        self.session.screenshot("groups-view-two-phones")

        search = self.session.driver.find_element("css selector", 'main input[placeholder="Search this group"]')
        search.send_keys("picnic")
        # Hits of both archives, newest first; the group chat's message deleted on the phone is not among them.
        self.session.wait_for(lambda: self.hit_ids() == [301, 203, 201], timeout=30)
        self.assertEqual(self.open_hit(203, centred=False)["marks"], ["picnic"])
        self.assertIn("Count me in", self.solo_browser_text())
        self.session.screenshot("groups-view-group-chat-hit")
        # A hit of the other archive opens that archive's conversation with the person, not the plain phone's.
        self.assertEqual(self.open_hit(301)["marks"], ["picnic"])
        self.session.wait_for(lambda: "The red one" in self.solo_browser_text(), timeout=30)
        self.assertNotIn("Running late", self.solo_browser_text())

        # "Export all" writes every conversation of the group, whatever the search box holds.
        folder = self.session.home / "Two phones export"
        folder.mkdir()
        self.session.script_answers({"dialog": "open", "answer": str(folder)}, {"dialog": "message", "answer": "OK"})
        before = len(self.session.dialog_requests())
        self.session.button("Export all ▾").click()
        self.session.button("Plain text…").click()
        [done] = self.session.wait_for(lambda: [r["request"] for r in self.session.dialog_requests()[before:]
                                                if r["request"].get("title") == "Export complete"], timeout=30)
        self.assertEqual(done["message"], "Exported 2 conversations for Family.")
        self.assertEqual(sorted(path.name for path in folder.iterdir()), [f"{PERSON}.txt", "Cousins.txt"])
        person, cousins = ((folder / name).read_text() for name in (f"{PERSON}.txt", "Cousins.txt"))
        self.assertIn("Bring the picnic blanket", person)
        self.assertNotIn("Forget the blanket", person)
        self.assertIn("Picnic basket is ready", cousins)
        self.assertNotIn("Picnic cancelled", cousins)

        # Taking the open conversation out from its own header reloads the view: the list shrinks and
        # the selection, no longer listed, goes.
        self.session.script("document.querySelector('main button[title=\"Group: Family\"]').click()")
        self.menu_row("Take this conversation out of its group. Nothing is deleted").click()
        self.session.wait_for(lambda: [("Cousins" in row) for row in self.list_rows()] == [True], timeout=30)
        self.session.wait_for(lambda: "Select a conversation" in self.main_text(), timeout=15)
        self.assertEqual(self.stored("Family")["handles"], [])
        self.assertEqual(self.sidebar_groups(), ["Family"])

    def test_delete_asks_then_removes_the_group(self):
        self.family_on_both_phones()
        self.open_group()
        self.session.wait_for(lambda: "Family" in self.main_text(), timeout=30)
        self.session.script_answers({"dialog": "message", "answer": "Delete"})
        self.session.button("Delete").click()
        self.session.wait_for(lambda: not self.session.script(f"return !!document.querySelector('{GROUPS_SECTION}')"),
                              timeout=15)
        asked = [r["request"] for r in self.session.dialog_requests() if r["dialog"] == "message"]
        self.assertEqual(asked[-1]["title"], "Delete group")
        # Enter in the native box would press Cancel.
        self.assertTrue(asked[-1]["destructive"])
        self.assertEqual(self.session.value_of("list_groups"), [])


if __name__ == "__main__":
    run_page_suites(ARGS)
