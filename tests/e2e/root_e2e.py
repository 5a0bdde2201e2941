"""End-to-end tests of the page's root view: the real executable under Xvfb, on a seeded home.

    root_e2e.py --app BIN --driver WebKitWebDriver --artifacts DIR --stand-in TOOL [unittest args]

Each suite starts the application once; each scenario reloads the page (a fresh start-up on the
same run) and keeps a screenshot of how it ended in the artifacts folder.
"""

import argparse
import json
import re
import shutil
import time
from pathlib import Path
from urllib.parse import parse_qs, urlsplit

from selenium.common.exceptions import StaleElementReferenceException
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.select import Select

from page_session import PageSession, PageSuite, run_page_suites, settle_briefly

ARGS = argparse.Namespace()

MARKUP_FOLDER = '<img src=x onerror="window.__vlmPwned=1">'
MARKUP_DEVICE = '<img src=x onerror="window.__vlmPwned=2">'
SIDEBAR = 'aside[aria-label="Backups"]'
FOOTER = 'div[role="region"][aria-label="Storage"]'
LOCATIONS = '[role="dialog"][aria-label="Storage locations"]'

CONNECTED = "00008030-CONNECTED001"
LIVE_ONLY = "00008030-LIVEONLY0001"
ARCHIVE_ONLY = "00008030-ARCHIVEONLY1"
# Its device is neither connected nor backed up live; the archive's own Info.plist names it.
ARCHIVED_NAME = "Archived Phone"
PAIRING = "00008030-PAIRING00001"
SECOND = "00008030-SECOND000001"

PADLOCK = "return document.querySelector('aside [aria-label=\"Encrypted\"], aside [aria-label=\"Not encrypted\"]')?.getAttribute('aria-label') ?? null"
WIFI_SWITCH = "return document.querySelector('aside [aria-label^=\"Wi-Fi backups\"]')?.getAttribute('aria-label') ?? null"
WIFI_SWITCH_TITLE = "return document.querySelector('aside [aria-label^=\"Wi-Fi backups\"]')?.closest('button').title ?? null"
CLICK_WIFI_SWITCH = "document.querySelector('aside [aria-label^=\"Wi-Fi backups\"]').closest('button').click()"


CONNECTED_SCENARIO = {"usbmux list": [{"devices": [
    {"UniqueDeviceID": CONNECTED, "ConnectionType": "USB", "DeviceName": MARKUP_DEVICE}]}]}


class RootView(PageSuite):
    """A home with an empty default location (and one, named with markup, that is missing)."""

    args = ARGS
    screenshot_prefix = "root"

    @classmethod
    def seed_home(cls, session: PageSession) -> None:
        cls.archive_root = session.location("Archive Drive")
        # A second location whose folder name is markup; it is never created, so it shows as missing.
        cls.markup_root = session.home / MARKUP_FOLDER / "Velmarinth Backups"
        session.seed_settings([cls.archive_root, cls.markup_root], default=cls.archive_root, offline=(cls.markup_root,))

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
        root_state = ("return [document.documentElement.dataset.vlmTheme,"
                      " document.documentElement.classList.contains('dark')]")

        def root_is(palette: str, dark: bool, step: str) -> None:
            try:
                self.session.wait_for(lambda: self.session.script(root_state) == [palette, dark], timeout=5)
            except AssertionError:
                raise AssertionError(f"{step}: the root shows {self.session.script(root_state)},"
                                     f" not {[palette, dark]}") from None

        def choose(palette: str) -> None:
            select = self.session.driver.find_element(By.CSS_SELECTOR, 'header select[aria-label="Theme"]')
            self.session.script("arguments[0].value = arguments[1];"
                                " arguments[0].dispatchEvent(new Event('change', {bubbles: true}))", select, palette)

        def toggle(title: str) -> None:
            # What is kept is under test here, not the pointer: a press through the page is never lost
            # the way a synthesized click on a loaded display has been.
            self.session.script("arguments[0].click()",
                                self.session.driver.find_element(By.CSS_SELECTOR, f'header button[title="{title}"]'))

        self.session.screenshot("root-header-light")
        choose("harbor")
        root_is("harbor", False, "the palette chosen")
        toggle("Switch to dark mode")
        root_is("harbor", True, "dark mode switched on")
        self.session.screenshot("root-header-dark")
        self.session.reload()
        root_is("harbor", True, "after the reload")
        toggle("Switch to light mode")
        choose("classic")
        root_is("classic", False, "back to the first choice")

    def test_dark_mode_draws_the_theme_select_and_the_notices_dark(self):
        # [relative luminance of the background, of the text] of each element, by selector
        # Colours come as the style sheet wrote them (oklch here): a canvas turns them into sRGB.
        luminance = ("const channel = (c) => { c /= 255; return c <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4; };"
                     "const paint = document.createElement('canvas').getContext('2d', {willReadFrequently: true});"
                     "const of = (colour) => { paint.clearRect(0, 0, 1, 1); paint.fillStyle = colour; paint.fillRect(0, 0, 1, 1);"
                     " const [r, g, b, a] = paint.getImageData(0, 0, 1, 1).data;"
                     # a see-through ground shows whatever lies beneath: not counted as dark
                     " return a < 128 ? 1 : 0.2126 * channel(r) + 0.7152 * channel(g) + 0.0722 * channel(b); };"
                     "return arguments[0].map((selector) => { const e = document.querySelector(selector);"
                     " if (!e) return null; const style = getComputedStyle(e);"
                     " return [of(style.backgroundColor), of(style.color)]; })")
        parts = ['header select[aria-label="Theme"]', "main [data-notice=error]", "main [data-notice=success]"]
        self.session.wait_for(lambda: self.session.first_time_viewable("main") is not None, timeout=30)
        self.session.driver.find_element(By.CSS_SELECTOR, 'header button[title="Switch to dark mode"]').click()
        try:
            self.session.wait_for(lambda: self.session.script("return document.documentElement.classList.contains('dark')"))
            # No device tool answers in this home: the device list fails into the red notice.
            self.session.wait_for(lambda: self.session.script(luminance, parts)[1] is not None, timeout=20)
            self.session.value_of("plugin:vlm-test|emit", {"event": "menu", "payloads": ["check-updates"]})
            self.session.wait_for(lambda: self.session.script(luminance, parts)[2] is not None, timeout=20)
            settle_briefly(1)  # the screenshot is drawn apart from the window, a frame or two late
            self.session.screenshot("root-dark-select-and-notices")
            for part, (ground, text) in zip(parts, self.session.script(luminance, parts)):
                self.assertLess(ground, 0.1, part)
                self.assertGreater(text, 0.4, part)
        finally:
            self.session.driver.find_element(By.CSS_SELECTOR, 'header button[title="Switch to light mode"]').click()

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


    def test_with_no_device_the_pane_shows_the_search_hints(self):
        self.session.wait_for_heading("No Backup Loaded")
        self.session.wait_for_text("Looking for your iOS device", "main")
        pane = self.session.text_of(self.session.main_pane())
        self.assertIn("Don't see your device?", pane)
        self.assertIn("On Linux, Velmarinth needs the usbmuxd service. Install it with sudo apt install usbmuxd", pane)
        self.session.screenshot("devices-search-hints")

    def test_an_untrusted_device_is_followed_until_it_is_ready_then_its_wifi_switch(self):
        listed = [{"UniqueDeviceID": PAIRING, "ConnectionType": "USB"}]
        trusted = [{"UniqueDeviceID": PAIRING, "ConnectionType": "USB", "DeviceName": "Trusted Phone"}]
        chip = "return document.querySelector('aside section span.uppercase')?.textContent ?? null"
        try:
            # After a denial the page asks again only after 30 s: the prompt comes last, with a reload.
            for answer, heading, chip_text in [
                ("PasswordRequired", "Unlock Your Device", "Unlock"),
                ("UserDeniedPairing", "Don't Trust Was Tapped", "Replug"),
                ("PairingDialogResponsePending", "The Trust Prompt Is on Your Device", "Tap Trust"),
            ]:
                self.session.write_scenario({"usbmux list": [{"devices": listed}],
                                             "lockdown get UniqueDeviceID": [{"exception": answer}]})
                if answer != "UserDeniedPairing":
                    self.session.reload()
                self.session.wait_for_heading(heading)
                self.session.wait_for(lambda: self.session.script(chip) == chip_text)
                self.session.screenshot(f"devices-pairing-{chip_text.lower().replace(' ', '-')}")

            ready = {
                "usbmux list": [{"devices": trusted}],
                "lockdown get WillEncrypt": [{"value": True}],
                "lockdown get EnableWifiConnections": [{"value": False}],
                "lockdown wifi-connections": [{}],
            }
            self.session.write_scenario(ready)
            # The device poll finds it trusted within its 3.5 s, then stops looking.
            self.session.wait_for(lambda: self.session.script(PADLOCK) == "Encrypted", timeout=15)
            self.session.wait_for(lambda: self.session.script(WIFI_SWITCH) == "Wi-Fi backups off")
            self.assertTrue(self.session.button("Back up").is_enabled())
            self.assertIsNone(self.session.script(chip))
            self.session.screenshot("devices-ready")
            listings = self.session.tool_calls().count("usbmux list")
            settle_briefly(5)
            self.assertEqual(self.session.tool_calls().count("usbmux list"), listings)

            switch_on = f"lockdown wifi-connections --udid {PAIRING} --state on"
            self.session.script_answers({"dialog": "message", "answer": "Allow"})
            self.session.script(CLICK_WIFI_SWITCH)
            self.session.wait_for(lambda: switch_on in self.session.tool_calls())
            self.session.wait_for(lambda: self.session.script(WIFI_SWITCH) == "Wi-Fi backups allowed")
            asked = [r["request"] for r in self.session.dialog_requests() if r["dialog"] == "message"]
            self.assertTrue(asked[-1]["message"].startswith("Allow Wi-Fi backups for Trusted Phone?"))

            runs = len(self.session.tool_calls())
            self.session.script_answers({"dialog": "message", "answer": "Cancel"})
            self.session.script(CLICK_WIFI_SWITCH)
            self.session.wait_for(lambda: len([r for r in self.session.dialog_requests() if r["dialog"] == "message"]) > len(asked))
            settle_briefly(1)
            self.assertNotIn("lockdown wifi-connections", " ".join(self.session.tool_calls()[runs:]))
            self.assertEqual(self.session.script(WIFI_SWITCH), "Wi-Fi backups allowed")

            # A switch the tool refuses: its last error line in the red notice, the value kept.
            self.session.write_scenario({**ready, "lockdown wifi-connections": [
                {"stderr": "Could not change the setting on the device\n", "exit": 1}]})
            self.session.script_answers({"dialog": "message", "answer": "Turn Off"})
            self.session.script(CLICK_WIFI_SWITCH)
            self.session.wait_for(lambda: "Could not change the setting on the device" in (self.session.script(
                "return document.querySelector('main [role=alert]')?.textContent ?? ''")), timeout=15)
            self.assertEqual(self.session.script(WIFI_SWITCH), "Wi-Fi backups allowed")
            self.session.screenshot("devices-wifi-switch-refused")

            # A paired and an untrusted device side by side: the padlock for one, the chip for the other.
            second = {"UniqueDeviceID": SECOND, "ConnectionType": "USB"}
            self.session.write_scenario({**ready, "usbmux list": [{"devices": [*trusted, second]}],
                                         "lockdown get UniqueDeviceID": [{"exception": "PasswordRequired"}]})
            self.session.reload()
            self.session.wait_for(lambda: self.session.script(chip) == "Unlock")
            self.session.wait_for(lambda: self.session.script(PADLOCK) == "Encrypted", timeout=15)
            self.session.screenshot("devices-sidebar-paired-and-unpaired")

            self.session.write_scenario({**ready, "usbmux list": [{"devices": [{**trusted[0], "ConnectionType": "Network"}]}]})
            self.session.reload()
            self.session.wait_for(lambda: self.session.script(WIFI_SWITCH_TITLE) == "Connect with a USB cable to change Wi-Fi backups")
            self.assertTrue(self.session.script("return document.querySelector('aside [aria-label^=\"Wi-Fi backups\"]').closest('button').disabled"))
        finally:
            self.session.write_scenario({})


class SeededRootView(PageSuite):
    """A home with a live backup, an archive whose live backup is gone, and a connected device."""

    args = ARGS
    screenshot_prefix = "root-seeded"

    @classmethod
    def seed_home(cls, session: PageSession) -> None:
        cls.archive_root = session.location("Archive Drive")
        session.seed_settings([cls.archive_root], default=cls.archive_root)
        session.make_live_backup(cls.archive_root, LIVE_ONLY, device_name="Live Only", messages=5)
        session.make_live_backup(cls.archive_root, ARCHIVE_ONLY, device_name=ARCHIVED_NAME, messages=3)
        session.make_archive(ARCHIVE_ONLY, age_days=40)
        shutil.rmtree(cls.archive_root / ARCHIVE_ONLY)
        # The connected device's only archive is 45 days old: it gets a backup reminder.
        session.make_live_backup(cls.archive_root, CONNECTED, device_name="Connected", messages=1)
        session.make_archive(CONNECTED, age_days=45)
        shutil.rmtree(cls.archive_root / CONNECTED)
        session.write_scenario(CONNECTED_SCENARIO)

    def test_a_seeded_live_backup_is_read_by_the_application(self):
        # The harness's own fixture: a generated sms.db in a live backup of the default location.
        [chat] = self.session.value_of("list_chats", {"udid": LIVE_ONLY})
        messages = self.session.value_of("list_messages", {"udid": LIVE_ONLY, "chatId": chat["id"]})
        self.assertEqual([message["text"] for message in messages], [f"Message {i}" for i in range(1, 6)])

    def test_sidebar_lists_connected_devices_then_live_backups_then_archives(self):
        expected = [MARKUP_DEVICE, "Live Only", ARCHIVED_NAME]
        self.session.wait_for(lambda: self.session.sidebar_entries() == expected)
        self.session.wait_for_heading("No Archive Selected")

    def test_a_device_name_made_of_markup_shows_as_text(self):
        self.session.wait_for(lambda: MARKUP_DEVICE in self.session.sidebar_entries())
        self.assertIn(MARKUP_DEVICE, self.session.text_of(self.session.sidebar()))
        self.assertEqual(self.session.script("return document.querySelectorAll('img').length"), 0)
        self.assertIsNone(self.session.script("return window.__vlmPwned ?? null"))

    def test_a_narrow_window_keeps_the_backup_label_clear_of_the_theme_select(self):
        self.session.wait_for(lambda: MARKUP_DEVICE in self.session.sidebar_entries())
        # [a label that is cut shows an ellipsis; it ends before the Theme select begins, or the
        # title bar has wrapped the select onto a line of its own below it]
        measure = ("const label = [...document.querySelectorAll('header button span')]"
                   ".find((s) => s.textContent.startsWith('Back Up & Archive'));"
                   "const select = document.querySelector('header select[aria-label=\"Theme\"]');"
                   "const l = label.getBoundingClientRect(), s = select.getBoundingClientRect();"
                   "return [label.scrollWidth <= label.clientWidth || getComputedStyle(label).textOverflow === 'ellipsis',"
                   " l.right <= s.left || l.bottom <= s.top]")
        # The page laid out 720 pixels wide, as in a narrow window (the window keeps a larger
        # minimum size than the header needs to show the fault).
        self.session.script("document.getElementById('root').style.width = '720px'")
        self.session.wait_for(lambda: self.session.script(measure) == [True, True], timeout=10)
        self.session.screenshot("root-seeded-narrow-header")

    def test_ctrl_r_lists_the_devices_again(self):
        self.session.wait_for(lambda: MARKUP_DEVICE in self.session.sidebar_entries())
        before = self.session.tool_calls().count("usbmux list")
        self.session.choose_menu("refresh")
        self.session.wait_for(lambda: self.session.tool_calls().count("usbmux list") > before)

    def test_an_unplugged_drive_after_ctrl_r_and_check_again_once_it_is_back(self):
        self.session.wait_for_heading("No Archive Selected")
        self.session.take_offline(self.archive_root)
        try:
            self.session.choose_menu("refresh")
            self.session.wait_for_heading("Archive Drive Not Connected")
            # Found while the drive is away, so a later recheck of the page cannot take it first; the
            # refresh that Ctrl+R started may still be checking on a loaded machine.
            check_again = self.session.button("Check Again", timeout=30)
            self.session.wait_for(check_again.is_enabled, timeout=30)
            self.session.screenshot("root-seeded-drive-not-connected")
        finally:
            self.session.bring_back(self.archive_root)
        try:
            check_again.click()
        except StaleElementReferenceException:
            pass  # the page looked again by itself and found the drive
        self.session.wait_for_heading("No Archive Selected", timeout=30)
        self.assertEqual(self.session.sidebar_entries(), [MARKUP_DEVICE, "Live Only", ARCHIVED_NAME])

    # --- where archives are kept ---

    def settings(self) -> dict:
        return json.loads(self.session.settings_file.read_text())

    def footer_path(self) -> str | None:
        return self.session.script(f"return document.querySelector('{FOOTER} [data-testid=\\'storage-path\\']')?.title ?? null")

    def open_locations(self) -> None:
        self.session.button("Locations…").click()
        self.session.wait_for(lambda: self.session.script(f"return !!document.querySelector('{LOCATIONS}')"))

    def find_row(self, root: Path):
        """The row's element, None when there is none, False while the list is being redrawn."""
        try:
            return self.session.script(
                f"return [...document.querySelectorAll('{LOCATIONS} li[aria-label]')].find((li) => li.getAttribute('aria-label') === arguments[0]) ?? null",
                str(root))
        except StaleElementReferenceException:
            return False

    def location_row(self, root: Path):
        try:
            return self.session.wait_for(lambda: self.find_row(root))
        except AssertionError:
            listed = self.session.script(f"return [...document.querySelectorAll('{LOCATIONS} li')].map((li) => li.getAttribute('aria-label'))")
            raise AssertionError(f"no row for {root} among {listed}") from None

    def row_button(self, root: Path, label: str):
        return next(b for b in self.location_row(root).find_elements(By.TAG_NAME, "button") if b.text.strip() == label)

    def test_storage_footer_and_the_locations_dialog(self):
        self.session.wait_for(lambda: self.footer_path() == str(self.archive_root))
        summary_text = lambda: self.session.script(
            f"return document.querySelector('{FOOTER} [data-testid=\\'storage-summary\\']')?.textContent ?? ''")
        # The seeded home holds two archives: the fresh one and the 45-day-old one behind the reminder.
        # The footer's path and the archive list arrive apart, so the summary line may follow the path.
        full_summary = r"^2 archives · \S+ [KMG]B · \S+ [KMG]B free$"
        try:
            self.session.wait_for(lambda: re.match(full_summary, summary_text()), timeout=20)
        except AssertionError:
            pass  # the check below tells what the footer shows instead
        self.assertRegex(summary_text(), full_summary)
        # The drive's folder above "Velmarinth Backups" is what the shortened path keeps in view.
        shown = self.session.script(
            f"return document.querySelector('{FOOTER} [data-testid=\\'storage-path\\'] span')?.textContent ?? ''")
        self.assertIn("/Archive Drive/", shown)
        self.open_locations()
        self.assertIn("Storage locations", self.session.text_of(self.session.driver.find_element(By.CSS_SELECTOR, LOCATIONS)))
        self.assert_focus_stays_in(LOCATIONS)
        self.session.driver.switch_to.active_element.send_keys(Keys.ESCAPE)
        self.session.wait_for(lambda: not self.session.script(f"return !!document.querySelector('{LOCATIONS}')"))
        self.assertEqual(self.session.driver.switch_to.active_element.text.strip(), "Locations…")

    def assert_focus_stays_in(self, dialog: str) -> None:
        """Shift+Tab and Tab, pressed on the display (WebKitGTK names Shift+Tab apart from Tab) and
        sent by WebDriver, walk around the dialog's controls and never out of it."""
        inside = f"return !!document.activeElement?.closest('{dialog}')"
        focused = "return document.activeElement.textContent"
        seen = set()
        presses = [("display", "shift+Tab")] * 6 + [("driver", "shift")] * 6 + [("display", "Tab")] * 3
        for source, keys in presses:
            if source == "display":
                self.session.press_keys("main", keys)
            else:
                ActionChains(self.session.driver).key_down(Keys.SHIFT).send_keys(Keys.TAB).key_up(Keys.SHIFT).perform()
            settle_briefly(0.15)
            self.assertTrue(self.session.script(inside), f"{source} {keys} left the dialog for {self.session.script(focused)!r}")
            seen.add(self.session.script(focused))
        # More than one control was reached: the keys were taken, and went round.
        self.assertGreater(len(seen), 1)

    def test_storage_locations_are_added_warned_about_and_made_default(self):
        synced = self.session.home / "Dropbox" / "Velmarinth Backups"
        second = self.session.location("Second Drive")
        synced.parent.mkdir(parents=True)
        second.parent.mkdir(parents=True)
        before = self.session.settings_file.read_bytes()
        try:
            self.session.wait_for(lambda: self.footer_path() == str(self.archive_root))
            self.open_locations()
            # A synced folder: the warning names the provider; "Choose Elsewhere" changes nothing.
            self.session.script_answers({"dialog": "open", "answer": str(synced.parent)}, {"dialog": "message", "answer": "Choose Elsewhere"})
            self.session.button("+ Add a location…").click()
            asked = self.session.wait_for(lambda: [r["request"] for r in self.session.dialog_requests()
                                                   if r["dialog"] == "message" and r["request"].get("title") == "Cloud-Synced Folder"])
            self.assertEqual(asked[0]["message"].count("Dropbox"), 2)
            self.assertEqual(len(asked[0]["message"].split("\n\n")), 3)
            time.sleep(0.5)
            self.assertEqual(self.session.settings_file.read_bytes(), before)
            # A plain folder is added and listed, then made the default.
            self.session.script_answers({"dialog": "open", "answer": str(second.parent)})
            self.session.button("+ Add a location…").click()
            self.location_row(second)
            self.session.wait_for(lambda: str(second) in self.settings()["locations"])
            # The per-phone select writes the device's entry; "Default" removes it again.
            choice = Select(self.session.wait_for(lambda: self.session.script(
                "return document.querySelector('select[aria-label=\"Location for Live Only\"]')")))
            choice.select_by_value(str(second))
            self.session.wait_for(lambda: self.settings().get("device_locations", {}).get(LIVE_ONLY) == str(second))
            self.session.screenshot("root-seeded-locations-dialog-per-phone")
            choice.select_by_value("")
            self.session.wait_for(lambda: LIVE_ONLY not in self.settings().get("device_locations", {}))
            self.row_button(second, "Make default").click()
            self.session.wait_for(lambda: self.settings().get("default_location") == str(second))
            self.session.wait_for(lambda: self.footer_path() == str(second))
        finally:
            self.session.invoke("set_default_location", {"root": str(self.archive_root)})
            self.session.invoke("forget_location", {"root": str(second)})
            self.session.invoke("forget_location", {"root": str(synced)})

    def test_storage_locations_are_forgotten_and_unplugged(self):
        spare = self.session.location("Spare Drive")
        spare.parent.mkdir(parents=True)
        spare.mkdir()
        (spare / "keep.txt").write_text("left alone")
        # The back end keeps its archives in a "Velmarinth Backups" folder inside the one chosen.
        self.session.value_of("add_location", {"dir": str(spare.parent)})
        self.session.take_offline(spare)
        try:
            self.session.reload()
            self.open_locations()
            row = self.location_row(spare)
            text = self.session.text_of(row)
            self.assertIn("drive unplugged", text)
            self.assertIn("Not connected", text)
            self.assertNotIn("Make default", text)
            self.session.screenshot("root-seeded-locations-dialog-unplugged")
        finally:
            self.session.bring_back(spare)
        self.session.reload()
        self.open_locations()
        self.session.script_answers({"dialog": "message", "answer": "Forget"})
        self.row_button(spare, "Forget").click()
        self.session.wait_for(lambda: str(spare) not in self.settings()["locations"])
        asked = [r["request"] for r in self.session.dialog_requests() if r["dialog"] == "message"]
        self.assertEqual(asked[-1]["message"].split("\n\n")[1], str(spare))
        self.assertEqual((spare / "keep.txt").read_text(), "left alone")
        self.session.wait_for(lambda: self.find_row(spare) is None)

    def test_the_locations_dialog_follows_a_drive_unplugged_and_plugged_back_while_the_page_runs(self):
        travel = self.session.location("Travel Drive")
        travel.parent.mkdir(parents=True)
        self.session.value_of("add_location", {"dir": str(travel.parent)})
        row_text = lambda: self.session.text_of(self.location_row(travel))
        try:
            self.session.reload()
            self.open_locations()
            self.session.wait_for(lambda: "Make default" in row_text())
            self.session.driver.switch_to.active_element.send_keys(Keys.ESCAPE)
            self.session.wait_for(lambda: not self.session.script(f"return !!document.querySelector('{LOCATIONS}')"))
            # Unplugged with the page open: opening the dialog again looks again.
            self.session.take_offline(travel)
            self.open_locations()
            self.session.wait_for(lambda: "drive unplugged" in row_text())
            self.assertNotIn("Make default", row_text())
            self.session.screenshot("root-seeded-locations-dialog-unplugged-while-open")
            # Plugged back with the dialog still open: Refresh lists the locations again.
            self.session.bring_back(travel)
            self.session.choose_menu("refresh")
            self.session.wait_for(lambda: "Make default" in row_text(), timeout=20)
            self.assertNotIn("drive unplugged", row_text())
        finally:
            if not travel.exists():
                self.session.bring_back(travel)
            self.session.invoke("forget_location", {"root": str(travel)})

    def notice_text(self, kind: str) -> str | None:
        return self.session.script(
            f"return document.querySelector('main [data-notice={kind}]')?.textContent ?? null")

    def dismiss(self, kind: str) -> None:
        self.session.driver.find_element(
            By.CSS_SELECTOR, f'main [data-notice="{kind}"] button[aria-label="Dismiss"]').click()
        self.session.wait_for(lambda: self.notice_text(kind) is None, timeout=5)

    def test_a_refresh_whose_device_list_keeps_failing_keeps_the_lists(self):
        expected = [MARKUP_DEVICE, "Live Only", ARCHIVED_NAME]
        idle_refresh = ("return [...document.querySelectorAll('header button')]"
                        ".find((b) => !b.disabled && b.innerText.trim() === 'Refresh') ?? null")
        # The start-up refresh has ended before the tool starts failing.
        self.session.wait_for(lambda: self.session.sidebar_entries() == expected, timeout=20)
        refresh = self.session.wait_for(lambda: self.session.script(idle_refresh), timeout=20)
        self.session.write_scenario({"usbmux list": [{"exception": "MuxException: socket connection broken"}]})
        try:
            before = self.session.tool_calls().count("usbmux list")
            refresh.click()
            lost = "Lost connection to the device while scanning. Try unplugging and reconnecting it"
            self.session.wait_for(lambda: (self.notice_text("error") or "").startswith(lost), timeout=30)
            # The back end tried three times before it gave up.
            self.assertGreaterEqual(self.session.tool_calls().count("usbmux list") - before, 3)
            self.assertEqual(self.session.sidebar_entries(), expected)
            self.session.screenshot("root-seeded-refresh-failed")
            self.dismiss("error")
            self.assertEqual(self.session.sidebar_entries(), expected)
        finally:
            self.session.write_scenario(CONNECTED_SCENARIO)

    def test_a_stale_archive_gives_a_reminder_that_comes_back_after_a_reload(self):
        expected = f"It's been 45 days since you last backed up {MARKUP_DEVICE}. Back up to keep its history current."
        self.session.wait_for(lambda: (self.notice_text("reminder") or "").startswith(expected))
        self.assertEqual(self.session.script("return document.querySelectorAll('img').length"), 0)
        self.session.screenshot("root-notice-reminder")
        self.dismiss("reminder")
        self.session.reload()
        self.session.wait_for(lambda: (self.notice_text("reminder") or "").startswith(expected))


if __name__ == "__main__":
    run_page_suites(ARGS)
