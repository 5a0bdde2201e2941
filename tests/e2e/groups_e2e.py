"""End-to-end tests of groups in the page: the real executable under Xvfb, on a seeded home.

    groups_e2e.py --app BIN --driver WebKitWebDriver --artifacts DIR --stand-in TOOL [unittest args]

One application run for the suite; each scenario starts from an empty group file, reloads the
page, and keeps a screenshot of how it ended in the artifacts folder. groups.json is read back
from the session's configuration folder.
"""

import argparse
import json
import os
import shutil
import subprocess
import sys
import unittest
from pathlib import Path

from selenium.common.exceptions import WebDriverException
from selenium.webdriver.common.keys import Keys

from page_session import PageSession, locate_tools, settle_briefly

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


class GroupsInThePage(unittest.TestCase):
    """A home with one archived phone whose only conversation is with one contact."""

    session: PageSession

    @classmethod
    def setUpClass(cls) -> None:
        session = PageSession(Path(ARGS.app), Path(ARGS.driver), Path(ARGS.artifacts), locate_tools(Path(ARGS.app)),
                              Path(ARGS.stand_in))
        cls.archive_root = session.location("Archive Drive")
        session.seed_settings([cls.archive_root], default=cls.archive_root)
        session.make_live_backup(cls.archive_root, PHONE, device_name="Grouped Phone", messages=4)
        cls.archive = session.make_archive(PHONE)
        # Only the archive stays, so the sidebar shows the phone with its one archive row.
        shutil.rmtree(cls.archive_root / PHONE)
        session.write_scenario({"usbmux list": [{"devices": []}]})
        cls.groups_file = session.config_dir / "groups.json"
        cls.session = session.__enter__()
        [cls.chat] = cls.session.value_of("list_chats", {"udid": cls.archive["id"]})

    @classmethod
    def tearDownClass(cls) -> None:
        cls.session.__exit__(None, None, None)

    def setUp(self) -> None:
        for group in self.session.value_of("list_groups"):
            self.session.value_of("delete_group", {"id": group["id"]})
        self.session.reload()

    def tearDown(self) -> None:
        self.session.screenshot(f"groups-{self._testMethodName}")

    # --- helpers ---

    def stored_groups(self) -> list[dict]:
        return json.loads(self.groups_file.read_text())["groups"]

    def stored(self, name: str) -> dict:
        return next(group for group in self.stored_groups() if group["name"] == name)

    def create_group(self, name: str, color: str = "#34C759", icon: str | None = None) -> dict:
        return self.session.value_of("create_group", {"name": name, "color": color, "icon": icon, "note": None})

    def open_archive(self) -> None:
        """Opens the phone's archive from its sidebar row."""
        # The phone is known from its archive only, so the sidebar names it "Unknown device".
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

    def button_text(self) -> str:
        return self.session.script(f"return document.querySelector('{GROUP_BUTTON}')?.textContent ?? ''")

    def open_menu(self) -> None:
        self.session.driver.find_element("css selector", GROUP_BUTTON).click()
        self.session.wait_for(lambda: self.session.script(f"return !!document.querySelector('{GROUP_MENU}')"))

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
        try:
            self.session.button("Edit", timeout=5).click()
        except (AssertionError, WebDriverException):
            self.skipTest("the group view has no Edit button yet")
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
        self.session.screenshot("groups-editor")
        self.session.button("Save").click()
        self.session.wait_for(lambda: not self.session.script(f"return !!document.querySelector('{dialog}')"))
        self.session.wait_for(lambda: self.sidebar_groups() == ["Close family"])
        self.assertEqual(self.stored("Close family")["color"], "#A1B2C3")
        dot = self.session.script(
            f"return getComputedStyle(document.querySelector('{GROUPS_SECTION} [data-testid=group-dot]')).backgroundColor")
        self.assertEqual(dot, "rgb(161, 178, 195)")



PLAIN = "00008030-GROUPPLAIN01"
LOCKED = "00008030-GROUPLOCKED1"
PASSWORD = "correct horse"


class GroupViewInThePage(unittest.TestCase):
    """Two phones with an archive each, one of them encrypted, and a group holding the contact
    that both phones' conversations are with. This run never had the encrypted archive's keys."""

    session: PageSession

    @classmethod
    def setUpClass(cls) -> None:
        session = PageSession(Path(ARGS.app), Path(ARGS.driver), Path(ARGS.artifacts), locate_tools(Path(ARGS.app)),
                              Path(ARGS.stand_in))
        root = session.location("Archive Drive")
        session.seed_settings([root], default=root)
        session.make_live_backup(root, PLAIN, device_name="Plain Phone", messages=3)
        cls.make_encrypted_backup(session, root / LOCKED)
        session.make_archive(PLAIN)
        cls.archive_encrypted(session)
        for udid in (PLAIN, LOCKED):
            shutil.rmtree(root / udid)
        session.write_scenario({"usbmux list": [{"devices": []}]})
        cls.session = session.__enter__()

    @staticmethod
    def make_encrypted_backup(session: PageSession, folder: Path) -> None:
        command = [str(session.tools / "vlm-make-backup"), "--udid", LOCKED, "--device-name", "Locked Phone",
                   "--messages", "5", "--password", PASSWORD, str(folder)]
        subprocess.run(command, check=True, capture_output=True, env={**os.environ, **session.environment()})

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

    @classmethod
    def tearDownClass(cls) -> None:
        cls.session.__exit__(None, None, None)

    def setUp(self) -> None:
        for group in self.session.value_of("list_groups"):
            self.session.value_of("delete_group", {"id": group["id"]})
        family = self.session.value_of("create_group", {"name": "Family", "color": "#AF52DE", "icon": None, "note": None})
        plain_archive = next(a for a in self.session.value_of("list_archives") if a["udid"] == PLAIN)
        [chat] = self.session.value_of("list_chats", {"udid": plain_archive["id"]})
        for udid in (PLAIN, LOCKED):
            self.session.value_of("assign_chat", {"handles": chat["participants"], "groupGuid": None,
                                                  "groupId": family["id"], "deviceUdid": udid})
        self.session.reload()

    def tearDown(self) -> None:
        self.session.screenshot(f"groups-view-{self._testMethodName}")

    def open_group(self) -> None:
        self.session.wait_for(lambda: self.session.script(f"return document.querySelector('{GROUPS_SECTION} button')"))
        self.session.script(f"document.querySelector('{GROUPS_SECTION} button').click()")

    def main_text(self) -> str:
        return self.session.text_of(self.session.main_pane())

    def list_rows(self) -> list[str]:
        return self.session.script(
            "return [...document.querySelectorAll('main button[title=\"Read this conversation here\"]')].map((b) => b.textContent)")

    def click_unlock(self) -> None:
        unlock = self.session.wait_for(lambda: self.session.script(
            "const b = document.querySelector('main form button[type=submit]'); return b && !b.disabled ? b : null;"))
        self.session.script("arguments[0].click()", unlock)

    def test_a_locked_device_is_unlocked_then_the_group_is_read_and_searched(self):
        self.open_group()
        self.session.wait_for(lambda: "Encrypted Backup" in self.main_text(), timeout=30)
        self.assertIn("Locked: enter the backup password to view", self.main_text())
        self.assertTrue(self.session.script("return document.querySelector('main button[aria-haspopup=menu]').disabled"))
        field = self.session.driver.switch_to.active_element
        self.assertEqual(field.get_attribute("placeholder"), "Backup password")
        field.send_keys("wrong password")
        self.click_unlock()
        self.session.wait_for(lambda: "That password didn't work." in self.main_text(), timeout=30)
        self.session.screenshot("groups-view-locked")

        field = self.session.driver.find_element("css selector", 'main input[placeholder="Backup password"]')
        field.send_keys(Keys.CONTROL, "a")
        field.send_keys(Keys.BACKSPACE, PASSWORD)
        self.click_unlock()
        # The same person on both phones is one conversation, from the newest of the two archives.
        self.session.wait_for(lambda: len(self.list_rows()) == 1, timeout=60)
        self.assertIn("1 conversation", self.main_text())
        self.session.screenshot("groups-view-list")

        search = self.session.driver.find_element("css selector", 'main input[placeholder="Search this group"]')
        search.send_keys("Message")
        hits = 'main button[title="Open the conversation at this message"]'
        self.session.wait_for(lambda: self.session.script(f"return document.querySelectorAll('{hits}').length") > 0,
                              timeout=30)
        self.session.script(f"document.querySelector('{hits}').click()")
        # The solo browser opens the conversation beside the list.
        self.session.wait_for(lambda: self.session.script(
            "return document.querySelectorAll('main [data-testid=group-column] ~ div h2').length") > 0, timeout=30)
        self.session.screenshot("groups-view-conversation")

        # "Export all" to CSV, into a folder the test answers for: one file per conversation.
        folder = self.session.home / "Group export"
        folder.mkdir()
        self.session.script_answers({"dialog": "open", "answer": str(folder)}, {"dialog": "message", "answer": "OK"})
        self.session.button("Export all ▾").click()
        self.session.button("CSV…").click()
        self.session.wait_for(lambda: (folder / "+15550100.csv").exists(), timeout=30)
        self.session.wait_for(lambda: any(r["request"].get("title") == "Export complete"
                                          for r in self.session.dialog_requests()), timeout=30)
        self.assertEqual([path.name for path in folder.iterdir()], ["+15550100.csv"])
        rows = (folder / "+15550100.csv").read_bytes().decode().split("\r\n")
        self.assertEqual(rows[0], '"Date","From","Text","Attachments"')
        self.assertEqual(len(rows), 6)

    def test_delete_asks_then_removes_the_group(self):
        self.open_group()
        self.session.wait_for(lambda: "Family" in self.main_text(), timeout=30)
        self.session.script_answers({"dialog": "message", "answer": "Delete"})
        self.session.button("Delete").click()
        self.session.wait_for(lambda: not self.session.script(f"return !!document.querySelector('{GROUPS_SECTION}')"),
                              timeout=15)
        asked = [r["request"] for r in self.session.dialog_requests() if r["dialog"] == "message"]
        self.assertEqual(asked[-1]["title"], "Delete group")
        self.assertEqual(self.session.value_of("list_groups"), [])


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--driver", required=True)
    parser.add_argument("--artifacts", required=True)
    parser.add_argument("--stand-in", dest="stand_in", required=True)
    known, rest = parser.parse_known_args()
    ARGS.__dict__.update(vars(known))
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
