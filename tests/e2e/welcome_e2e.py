"""End to end: the first-run welcome on an empty home, with the stand-in device tool.

    welcome_e2e.py --app BIN --driver WebKitWebDriver --artifacts DIR --stand-in TOOL [unittest args]

One application run. The first scenario walks the steps in order as a new user would, so it is one
test; the settings row comes after it, on a fresh page.
"""

import argparse
import json
import os
import shutil
import subprocess
from pathlib import Path

from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.select import Select

from app_session import IDENTIFIER
from page_session import PageSession, PageSuite, run_page_suites, settle_briefly

ARGS = argparse.Namespace()

WELCOME = '[role="dialog"][aria-label="Welcome to Velmarinth"]'
IS_OPEN = f"return !!document.querySelector('{WELCOME}')"
CURRENT_STEP = f"return document.querySelector('{WELCOME} li[aria-current=\"step\"]')?.textContent ?? null"
WELCOME_TEXT = f"return document.querySelector('{WELCOME}')?.textContent ?? ''"
ONBOARDED = "return localStorage.getItem('vlm.onboarded')"
# [loaded, natural width, drawn width, drawn height]
LOGO = (f"const i = document.querySelector('{WELCOME} img[alt=\"Velmarinth\"]');"
        "if (!i) return null; const r = i.getBoundingClientRect();"
        "return [i.complete, i.naturalWidth, Math.round(r.width), Math.round(r.height)]")
ARCHIVES_PATH = f"return document.querySelector('{WELCOME} span.font-mono')?.title ?? null"
CONTROLS = ("return [document.querySelector('header select[aria-label=\"Theme\"]').value,"
            f" document.querySelector('{WELCOME} select[aria-label=\"Theme\"]').value,"
            f" document.querySelector('{WELCOME} button[aria-pressed=\"true\"]').textContent]")
APPEARANCE = "return [document.documentElement.dataset.vlmTheme, document.documentElement.classList.contains('dark')]"

PHONE = "00008030-WELCOMEPHONE1"
TABLET = "00008030-WELCOMETAB01"
GB64 = 64_000_000_000


def disk_usage(capacity: int, available: int) -> dict:
    return {"lockdown get TotalDataCapacity": [{"value": capacity}],
            "lockdown get TotalDataAvailable": [{"value": available}]}


def folder_with_archives(session: PageSession, folder: Path, devices: dict[str, str]) -> None:
    """Archives of `devices` (UDID: name) in `folder`, made by a home of their own, so that the
    running application has never listed them; the live backups they came from are removed."""
    elsewhere = session.root / "elsewhere"
    config = elsewhere / ".config" / IDENTIFIER
    config.mkdir(parents=True, exist_ok=True)
    (config / "settings.json").write_text(json.dumps({"locations": [str(folder)], "default_location": str(folder)}))
    folder.mkdir(parents=True, exist_ok=True)
    environment = {**os.environ, **session.environment(), "HOME": str(elsewhere),
                   "XDG_CONFIG_HOME": str(elsewhere / ".config"), "XDG_DATA_HOME": str(elsewhere / ".local" / "share"),
                   "XDG_CACHE_HOME": str(elsewhere / ".cache")}
    environment.pop("VELMARINTH_TEST_DIALOGS", None)
    for udid, name in devices.items():
        subprocess.run([str(session.tools / "vlm-make-backup"), "--udid", udid, "--device-name", name, "--messages", "3",
                        str(folder / udid)],
                       check=True, capture_output=True, env=environment)
        done = subprocess.run([str(session.tools / "vlm-invoke"), "archive_backup", json.dumps({"udid": udid})],
                              capture_output=True, text=True, env=environment, check=False)
        answer = json.loads(done.stdout.strip().splitlines()[-1])
        if not answer.get("ok"):
            raise AssertionError(f"archive_backup failed: {answer}")
        shutil.rmtree(folder / udid)


class Welcome(PageSuite):
    args = ARGS
    screenshot_prefix = "welcome"

    @classmethod
    def seed_home(cls, session: PageSession) -> None:
        session.onboarded = False  # nothing seeded: get_storage_info makes the default folder
        session.write_scenario({"usbmux list": [{"devices": []}]})  # nothing plugged in

    def setUp(self) -> None:
        # No reload first: the first-run scenario meets the welcome as the start opened it; the
        # others reload once they have set up what the welcome starts from.
        pass

    def step_is(self, name: str) -> None:
        self.session.wait_for(lambda: name in (self.session.script(CURRENT_STEP) or ""), timeout=20)

    def text_has(self, text: str) -> None:
        self.session.wait_for(lambda: text in self.session.script(WELCOME_TEXT), timeout=20)

    def click_in_welcome(self, label: str) -> None:
        """Clicks the welcome's own button (the header has a Refresh and a Back Up & Archive too)."""
        def click() -> bool:
            return self.session.script(
                f"const b = [...document.querySelectorAll('{WELCOME} button')].find(b => b.textContent.includes(arguments[0]));"
                "if (!b || b.disabled) return false; b.click(); return true;", label)
        self.session.wait_for(click, timeout=20)

    def press_escape(self) -> None:
        self.session.driver.switch_to.active_element.send_keys(Keys.ESCAPE)

    def test_a_dialog_opened_over_the_welcome_lies_above_it_and_takes_one_escape(self):
        s = self.session
        pre_backup = '[role="dialog"][aria-label="Back up Ada\\\'s iPhone"]'
        # [the dialog is drawn at its own centre, the focus is inside it]
        on_top = (f"const d = document.querySelector('{pre_backup}'); if (!d) return null;"
                  "const r = d.getBoundingClientRect();"
                  "const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);"
                  "return [d.contains(hit), d.contains(document.activeElement)]")
        phone = {"UniqueDeviceID": PHONE, "ConnectionType": "USB", "DeviceName": "Ada's iPhone"}
        s.write_scenario({"usbmux list": [{"devices": [phone]}], **disk_usage(GB64, 10_000_000_000)})
        try:
            s.reload()
            s.wait_for(lambda: s.script(IS_OPEN), timeout=20)
            self.step_is("Back up")
            # Ctrl+B, as the user presses it, once the window is shown.
            s.wait_for(lambda: s.first_time_viewable("main") is not None, timeout=30)
            s.choose_menu("backup")
            s.wait_for(lambda: s.script(on_top) is not None, timeout=20)
            s.display_screenshot("welcome-pre-backup-over-the-welcome")
            self.assertEqual(s.script(on_top), [True, True])
            # One Escape closes the dialog on top only; the welcome stays, not yet finished.
            self.press_escape()
            s.wait_for(lambda: s.script(on_top) is None)
            settle_briefly(0.5)
            self.assertTrue(s.script(IS_OPEN))
            self.assertIsNone(s.script(ONBOARDED))
            self.assertTrue(s.script(f"return document.querySelector('{WELCOME}').contains(document.activeElement)"))
        finally:
            s.script("localStorage.removeItem('vlm.onboarded')")
            s.write_scenario({"usbmux list": [{"devices": []}]})
            s.reload()

    def test_first_run_connect_trust_back_up_then_escape_and_the_menu(self):
        s = self.session
        try:
            # Connect: nothing plugged in.
            s.wait_for(lambda: s.script(IS_OPEN), timeout=20)
            self.step_is("Connect")
            self.text_has("Looking for your iOS device")
            self.text_has("usbmuxd")
            self.assertNotIn("driver", s.script("return document.body.textContent").lower())
            self.assertFalse(s.script("return !!document.querySelector('[role=dialog][aria-label=\"Install Apple\\'s USB driver\"]')"))
            self.assertNotIn("apple_driver_present", " ".join(s.tool_calls()))
            s.wait_for(lambda: (s.script(LOGO) or [False])[0], timeout=20)
            self.assertEqual(s.script(LOGO), [True, 1024, 96, 96])
            # Decoded before the screenshot, which is drawn apart from the window.
            s.async_script(f"const done = arguments[arguments.length - 1];"
                           f"document.querySelector('{WELCOME} img').decode().then(() => done(true), () => done(false))")
            s.screenshot("welcome-step-1-connect")

            # Trust: listed but waiting on the prompt; the device poll follows it.
            s.write_scenario({"usbmux list": [{"devices": [{"UniqueDeviceID": PHONE, "ConnectionType": "USB"}]}],
                              "lockdown get UniqueDeviceID": [{"exception": "PairingDialogResponsePending"}]})
            self.click_in_welcome("Refresh")
            self.step_is("Trust")
            self.text_has("The Trust Prompt Is on Your Device")
            self.text_has("This step completes here automatically.")
            s.screenshot("welcome-step-2-trust")

            # Back up: trusted, 64 GB used, nothing backed up yet.
            phone = {"UniqueDeviceID": PHONE, "ConnectionType": "USB", "DeviceName": "Ada's iPhone"}
            s.write_scenario({"usbmux list": [{"devices": [phone]}],
                              **disk_usage(GB64 + 10_000_000_000, 10_000_000_000)})
            self.step_is("Back up")
            self.text_has("Ada's iPhone is connected and ready.")
            self.text_has("Ada's iPhone holds about 59.6 GB, so the first backup takes about 55 minutes.")
            settle_briefly(2)
            self.text_has("Ada's iPhone holds about 59.6 GB")
            s.screenshot("welcome-step-3-back-up")

            # A second paired device on Wi-Fi: listed with its suffix; choosing it asks the estimate again.
            tablet = {"UniqueDeviceID": TABLET, "ConnectionType": "Network", "DeviceName": "Ada's iPad"}
            s.write_scenario({"usbmux list": [{"devices": [phone, tablet]}],
                              **disk_usage(GB64 + 10_000_000_000, 10_000_000_000)})
            s.choose_menu("refresh")  # step 3 has no Refresh of its own
            s.wait_for(lambda: s.script("return !!document.getElementById('onboard-device')"), timeout=20)
            select = Select(s.driver.find_element(By.ID, "onboard-device"))
            self.assertEqual([o.text for o in select.options], ["Ada's iPhone", "Ada's iPad (Wi-Fi)"])
            # The sidebar may ask the new device's encryption meanwhile; only the estimate waits for the choice.
            asked = [c for c in s.tool_calls() if c.startswith("lockdown get") and TABLET in c and "TotalDataAvailable" in c]
            self.assertEqual(asked, [])
            select.select_by_value(TABLET)
            s.wait_for(lambda: any(c.startswith("lockdown get") and TABLET in c and "TotalDataAvailable" in c
                                   for c in s.tool_calls()), timeout=20)
            self.text_has("Ada's iPad holds about 59.6 GB, so the first backup takes about 3.5 hours.")

            # Dark mode applies to the welcome as to the page.
            s.script("localStorage.setItem('vlm.theme', 'dark')")
            s.reload()
            s.wait_for(lambda: s.script(IS_OPEN), timeout=20)
            self.assertTrue(s.script("return document.documentElement.classList.contains('dark')"))
            self.step_is("Back up")
            s.screenshot("welcome-step-3-dark")
            # The choice lives with the dialog: a fresh page starts on the first paired device again.
            s.wait_for(lambda: s.script("return document.getElementById('onboard-device')?.value") == PHONE, timeout=20)
            Select(s.driver.find_element(By.ID, "onboard-device")).select_by_value(TABLET)
            self.text_has("Ada's iPad holds about 59.6 GB")
            s.script("localStorage.setItem('vlm.theme', 'light')")

            # Back Up & Archive: onboarding ends for good.
            self.click_in_welcome("Back Up & Archive")
            s.wait_for(lambda: not s.script(IS_OPEN))
            self.assertEqual(s.script(ONBOARDED), "1")
            # The pre-backup dialog opens for the device chosen in the welcome.
            s.wait_for(lambda: s.script("return !!document.querySelector('[role=dialog][aria-label=\"Back up Ada\\'s iPad\"]')"), timeout=20)
            s.screenshot("welcome-then-pre-backup")
            s.reload()
            settle_briefly(2)
            self.assertFalse(s.script(IS_OPEN))

            # The File menu brings it back; Escape closes it and it stays closed.
            s.choose_menu("show-welcome")
            s.wait_for(lambda: s.script(IS_OPEN))
            settle_briefly(0.5)
            self.press_escape()
            s.wait_for(lambda: not s.script(IS_OPEN))
            s.reload()
            settle_briefly(2)
            self.assertFalse(s.script(IS_OPEN))
        finally:
            s.write_scenario({"usbmux list": [{"devices": []}]})

    def test_settings_row_finds_a_moved_folder_and_sets_the_appearance(self):
        s = self.session
        s.reload()
        default = Path(s.value_of("get_storage_info")["path"])
        # The folder picked is where the application keeps its "Velmarinth Backups" folder.
        drive = s.home / "Other Drive"
        moved = drive / default.name
        folder_with_archives(s, moved, {"00008030-WELCOMEOLD001": "Old iPhone", "00008030-WELCOMEOLD002": "Old iPad"})
        renamed = default.rename(default.with_name(default.name + " (renamed)"))
        try:
            s.reload()
            s.wait_for_heading("Archive Drive Not Connected", timeout=20)
            s.choose_menu("show-welcome")
            s.wait_for(lambda: s.script(IS_OPEN), timeout=20)
            self.assertEqual(s.script(ARCHIVES_PATH), str(default))

            # The folder is gone: asked first, then the folder picked holds two archives.
            asked_before = len(s.dialog_requests())
            s.script_answers({"dialog": "message", "answer": "Choose New Folder"},
                             {"dialog": "open", "answer": str(drive)})
            self.click_in_welcome("Change…")
            s.wait_for(lambda: "Loaded 2 archives already in this folder."
                       in s.script("return document.body.textContent"), timeout=30)
            asked = [r["request"]["title"] for r in s.dialog_requests()[asked_before:] if r["dialog"] == "message"]
            self.assertEqual(asked, ["Archive Drive Not Connected"])
            s.wait_for(lambda: s.script(ARCHIVES_PATH) == str(moved), timeout=20)
            self.assertTrue(s.script(IS_OPEN))
            s.screenshot("welcome-settings-moved-folder")

            # Palette and dark mode chosen here apply to the whole page.
            s.script("arguments[0].value = 'harbor'; arguments[0].dispatchEvent(new Event('change', {bubbles: true}))",
                     s.driver.find_element(By.CSS_SELECTOR, f'{WELCOME} select[aria-label="Theme"]'))
            self.click_in_welcome("dark")
            s.wait_for(lambda: s.script(APPEARANCE) == ["harbor", True], timeout=10)
            # The header and the welcome's own controls show the choice.
            self.assertEqual(s.script(CONTROLS), ["harbor", "harbor", "dark"])
            settle_briefly(1)  # the screenshot is drawn apart from the window, a frame or two late
            s.screenshot("welcome-settings-dark")
            self.click_in_welcome("light")
            s.script("arguments[0].value = 'classic'; arguments[0].dispatchEvent(new Event('change', {bubbles: true}))",
                     s.driver.find_element(By.CSS_SELECTOR, f'{WELCOME} select[aria-label="Theme"]'))
            s.wait_for(lambda: s.script(APPEARANCE) == ["classic", False], timeout=10)
        finally:
            renamed.rename(default)


if __name__ == "__main__":
    run_page_suites(ARGS)
