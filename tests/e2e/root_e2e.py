"""End-to-end tests of the page's root view: the real executable under Xvfb, on a seeded home.

    root_e2e.py --app BIN --driver WebKitWebDriver --artifacts DIR --stand-in TOOL [unittest args]

Each suite starts the application once; each scenario reloads the page (a fresh start-up on the
same run) and keeps a screenshot of how it ended in the artifacts folder. The scenarios that need
the device listing or the archive listings skip while the back end answers that those commands are
not available yet.
"""

import argparse
import shutil
import sys
import unittest
from pathlib import Path
from urllib.parse import parse_qs, urlsplit

from selenium.webdriver.common.by import By

from page_session import PageSession, locate_tools

ARGS = argparse.Namespace()

MARKUP_FOLDER = '<img src=x onerror="window.__vlmPwned=1">'
MARKUP_DEVICE = '<img src=x onerror="window.__vlmPwned=2">'
NOT_AVAILABLE = "is not available yet."
SIDEBAR = 'aside[aria-label="Backups"]'

CONNECTED = "00008030-CONNECTED001"
LIVE_ONLY = "00008030-LIVEONLY0001"
ARCHIVE_ONLY = "00008030-ARCHIVEONLY1"


CONNECTED_SCENARIO = {"usbmux list": [{"devices": [
    {"UniqueDeviceID": CONNECTED, "ConnectionType": "USB", "DeviceName": MARKUP_DEVICE}]}]}


def available(session: PageSession, command: str) -> bool:
    answer = session.invoke_offline(command)
    return answer.get("ok") or NOT_AVAILABLE not in str(answer.get("error"))


class RootView(unittest.TestCase):
    """A home with an empty default location (and one, named with markup, that is missing)."""

    session: PageSession

    @classmethod
    def setUpClass(cls) -> None:
        session = PageSession(Path(ARGS.app), Path(ARGS.driver), Path(ARGS.artifacts), locate_tools(Path(ARGS.app)), Path(ARGS.stand_in))
        cls.archive_root = session.location("Archive Drive")
        # A second location whose folder name is markup; it is never created, so it shows as missing.
        cls.markup_root = session.home / MARKUP_FOLDER / "Velmarinth Backups"
        session.seed_settings([cls.archive_root, cls.markup_root], default=cls.archive_root, offline=(cls.markup_root,))
        cls.session = session.__enter__()

    @classmethod
    def tearDownClass(cls) -> None:
        cls.session.__exit__(None, None, None)

    def setUp(self) -> None:
        self.session.reload()

    def tearDown(self) -> None:
        self.session.screenshot(f"root-{self._testMethodName}")

    def test_sidebar_width_is_dragged_and_kept_across_a_reload(self):
        def width_becomes(pixels: int) -> None:
            # The page draws the new width a moment after the pointer moved.
            self.session.wait_for(lambda: self.session.sidebar().rect["width"] == pixels, timeout=5)

        def grip():
            return self.session.driver.find_element(By.CSS_SELECTOR, '[role="separator"][aria-label="Resize the sidebar"]')

        self.session.drag(grip(), 430)
        width_becomes(430)
        self.session.wait_for(lambda: self.session.script("return localStorage.getItem('vlm.treeWidth')") == "430")
        self.session.reload()
        width_becomes(430)
        # Past the bound the width stops at 520, and the drag leaves no column cursor behind.
        self.session.drag(grip(), 900)
        width_becomes(520)
        self.assertEqual(self.session.script("return document.body.style.cursor"), "")
        self.session.wait_for(lambda: self.session.script("return localStorage.getItem('vlm.treeWidth')") == "520")
        self.session.drag(grip(), 320)
        width_becomes(320)

    def test_an_unplugged_default_drive_shows_its_state_until_it_is_back(self):
        self.session.wait_for_heading("No Backup Loaded")
        self.session.take_offline(self.archive_root)
        try:
            self.session.reload()
            self.session.wait_for_heading("Archive Drive Not Connected")
            pane = self.session.text_of(self.session.main_pane())
            self.assertIn(str(self.archive_root), pane)
            self.assertIn("Nothing has been deleted.", pane)
            self.session.wait_for_text("Archive drive not connected", SIDEBAR)
            self.assertTrue(self.session.button("Check Again").is_enabled())
            self.session.screenshot("root-drive-not-connected")
        finally:
            self.session.bring_back(self.archive_root)
        self.session.reload()
        self.session.wait_for_heading("No Backup Loaded")
        self.session.wait_for_text("No Velmarinth Archives", SIDEBAR)

    def test_a_path_made_of_markup_shows_as_text(self):
        self.session.value_of("set_default_location", {"root": str(self.markup_root)})
        try:
            self.session.reload()
            self.session.wait_for_heading("Archive Drive Not Connected")
            self.assertIn(str(self.markup_root), self.session.text_of(self.session.main_pane()))
            self.assertEqual(self.session.script("return document.querySelectorAll('main img').length"), 0)
            self.assertIsNone(self.session.script("return window.__vlmPwned ?? null"))
        finally:
            self.session.value_of("set_default_location", {"root": str(self.archive_root)})

    def test_the_palette_and_light_dark_choice_are_kept_across_a_reload(self):
        def root_is(palette: str, dark: bool) -> None:
            self.session.wait_for(lambda: self.session.script(
                "return [document.documentElement.dataset.vlmTheme,"
                " document.documentElement.classList.contains('dark')]") == [palette, dark], timeout=5)

        self.session.screenshot("root-header-light")
        select = self.session.driver.find_element(By.CSS_SELECTOR, 'header select[aria-label="Theme"]')
        self.session.script("arguments[0].value = 'harbor';"
                            " arguments[0].dispatchEvent(new Event('change', {bubbles: true}))", select)
        self.session.driver.find_element(By.CSS_SELECTOR, 'header button[title="Switch to dark mode"]').click()
        root_is("harbor", True)
        self.session.screenshot("root-header-dark")
        self.session.reload()
        root_is("harbor", True)
        self.session.driver.find_element(By.CSS_SELECTOR, 'header button[title="Switch to light mode"]').click()
        self.session.script("arguments[0].value = 'classic';"
                            " arguments[0].dispatchEvent(new Event('change', {bubbles: true}))",
                            self.session.driver.find_element(By.CSS_SELECTOR, 'header select[aria-label="Theme"]'))
        root_is("classic", False)

    def test_report_a_problem_opens_a_mail_draft(self):
        # This home has no device scenario, so the start-up device listing fails into the red notice.
        self.session.wait_for(lambda: self.session.script(
            "return document.querySelector('main [role=alert] p')?.textContent ?? null"), timeout=10)
        shown = self.session.script("return document.querySelector('main [role=alert] p').textContent")
        before = len(self.session.opened_urls())
        self.session.choose_menu("report-problem")
        self.session.wait_for(lambda: len(self.session.opened_urls()) > before)
        url = self.session.opened_urls()[-1]
        self.assertTrue(url.startswith("mailto:"), url)
        query = parse_qs(urlsplit(url).query)
        self.assertEqual(query["subject"], ["Velmarinth problem report (v1.1.0, Linux)"])
        self.assertEqual(query["body"][0].splitlines()[-2:], ["Velmarinth 1.1.0 on Linux", f"Last error shown: {shown}"])
        self.session.screenshot("root-notice-error")



class SeededRootView(unittest.TestCase):
    """A home with a live backup, an archive whose live backup is gone, and a connected device."""

    session: PageSession

    @classmethod
    def setUpClass(cls) -> None:
        session = PageSession(Path(ARGS.app), Path(ARGS.driver), Path(ARGS.artifacts), locate_tools(Path(ARGS.app)), Path(ARGS.stand_in))
        cls.archive_root = session.location("Archive Drive")
        session.seed_settings([cls.archive_root], default=cls.archive_root)
        session.make_live_backup(cls.archive_root, LIVE_ONLY, device_name="Live Only", messages=5)
        cls.listings = available(session, "list_archives") and available(session, "list_known_backups")
        cls.devices = available(session, "list_devices")
        if cls.listings:
            session.make_live_backup(cls.archive_root, ARCHIVE_ONLY, device_name="Archived Phone", messages=3)
            session.make_archive(ARCHIVE_ONLY, age_days=40)
            shutil.rmtree(cls.archive_root / ARCHIVE_ONLY)
            # The connected device's only archive is 45 days old: it gets a backup reminder.
            session.make_live_backup(cls.archive_root, CONNECTED, device_name="Connected", messages=1)
            session.make_archive(CONNECTED, age_days=45)
            shutil.rmtree(cls.archive_root / CONNECTED)
        session.write_scenario(CONNECTED_SCENARIO)
        cls.session = session.__enter__()

    @classmethod
    def tearDownClass(cls) -> None:
        cls.session.__exit__(None, None, None)

    def setUp(self) -> None:
        self.session.reload()

    def tearDown(self) -> None:
        self.session.screenshot(f"root-seeded-{self._testMethodName}")

    def need(self, *what: str) -> None:
        if "listings" in what and not self.listings:
            self.skipTest("list_archives or list_known_backups " + NOT_AVAILABLE)
        if "devices" in what and not self.devices:
            self.skipTest("list_devices " + NOT_AVAILABLE)

    def test_a_seeded_live_backup_is_read_by_the_application(self):
        # The harness's own fixture: a generated sms.db in a live backup of the default location.
        [chat] = self.session.value_of("list_chats", {"udid": LIVE_ONLY})
        messages = self.session.value_of("list_messages", {"udid": LIVE_ONLY, "chatId": chat["id"]})
        self.assertEqual([message["text"] for message in messages], [f"Message {i}" for i in range(1, 6)])

    def test_sidebar_lists_connected_devices_then_live_backups_then_archives(self):
        self.need("listings", "devices")
        expected = [MARKUP_DEVICE, "Live Only", "Unknown device"]
        self.session.wait_for(lambda: self.session.sidebar_entries() == expected)
        self.session.wait_for_heading("No Archive Selected")

    def test_a_device_name_made_of_markup_shows_as_text(self):
        self.need("devices")
        self.session.wait_for(lambda: MARKUP_DEVICE in self.session.sidebar_entries())
        self.assertIn(MARKUP_DEVICE, self.session.text_of(self.session.sidebar()))
        self.assertEqual(self.session.script("return document.querySelectorAll('img').length"), 0)
        self.assertIsNone(self.session.script("return window.__vlmPwned ?? null"))

    def test_ctrl_r_lists_the_devices_again(self):
        self.need("devices")
        self.session.wait_for(lambda: MARKUP_DEVICE in self.session.sidebar_entries())
        before = self.session.tool_calls().count("usbmux list")
        self.session.choose_menu("refresh")
        self.session.wait_for(lambda: self.session.tool_calls().count("usbmux list") > before)

    def test_an_unplugged_drive_after_ctrl_r_and_check_again_once_it_is_back(self):
        self.need("listings", "devices")
        self.session.wait_for_heading("No Archive Selected")
        self.session.take_offline(self.archive_root)
        try:
            self.session.choose_menu("refresh")
            self.session.wait_for_heading("Archive Drive Not Connected")
            self.session.screenshot("root-seeded-drive-not-connected")
        finally:
            self.session.bring_back(self.archive_root)
        self.session.button("Check Again").click()
        self.session.wait_for_heading("No Archive Selected")
        self.assertEqual(self.session.sidebar_entries(), [MARKUP_DEVICE, "Live Only", "Unknown device"])

    def notice_text(self, kind: str) -> str | None:
        return self.session.script(
            f"return document.querySelector('main [data-notice={kind}]')?.textContent ?? null")

    def dismiss(self, kind: str) -> None:
        self.session.driver.find_element(
            By.CSS_SELECTOR, f'main [data-notice="{kind}"] button[aria-label="Dismiss"]').click()
        self.session.wait_for(lambda: self.notice_text(kind) is None, timeout=5)

    def test_a_stale_archive_gives_a_reminder_that_comes_back_after_a_reload(self):
        self.need("listings", "devices")
        expected = f"It's been 45 days since you last backed up {MARKUP_DEVICE}. Back up to keep its history current."
        self.session.wait_for(lambda: (self.notice_text("reminder") or "").startswith(expected))
        self.assertEqual(self.session.script("return document.querySelectorAll('img').length"), 0)
        self.session.screenshot("root-notice-reminder")
        self.dismiss("reminder")
        self.session.reload()
        self.session.wait_for(lambda: (self.notice_text("reminder") or "").startswith(expected))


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
