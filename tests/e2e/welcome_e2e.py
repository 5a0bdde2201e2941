"""End to end: the first-run welcome on an empty home, with the stand-in device tool.

    welcome_e2e.py --app BIN --driver WebKitWebDriver --artifacts DIR --stand-in TOOL [unittest args]

One application run; the scenario walks the steps in order as a new user would, so it is one test.
"""

import argparse
import sys
import unittest
from pathlib import Path

from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.select import Select

from page_session import PageSession, locate_tools, settle_briefly

ARGS = argparse.Namespace()

WELCOME = '[role="dialog"][aria-label="Welcome to Velmarinth"]'
IS_OPEN = f"return !!document.querySelector('{WELCOME}')"
CURRENT_STEP = f"return document.querySelector('{WELCOME} li[aria-current=\"step\"]')?.textContent ?? null"
WELCOME_TEXT = f"return document.querySelector('{WELCOME}')?.textContent ?? ''"
ONBOARDED = "return localStorage.getItem('vlm.onboarded')"

PHONE = "00008030-WELCOMEPHONE1"
TABLET = "00008030-WELCOMETAB01"
GB64 = 64_000_000_000


def disk_usage(capacity: int, available: int) -> dict:
    return {"lockdown get TotalDataCapacity": [{"value": capacity}],
            "lockdown get TotalDataAvailable": [{"value": available}]}


class Welcome(unittest.TestCase):
    session: PageSession

    @classmethod
    def setUpClass(cls) -> None:
        session = PageSession(Path(ARGS.app), Path(ARGS.driver), Path(ARGS.artifacts), locate_tools(Path(ARGS.app)), Path(ARGS.stand_in))
        session.onboarded = False  # nothing seeded: get_storage_info makes the default folder
        cls.session = session.__enter__()

    @classmethod
    def tearDownClass(cls) -> None:
        cls.session.__exit__(None, None, None)

    def tearDown(self) -> None:
        self.session.screenshot(f"welcome-{self._testMethodName}")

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

    def test_first_run_connect_trust_back_up_then_escape_and_the_menu(self):
        s = self.session
        try:
            # Connect: nothing plugged in.
            s.wait_for(lambda: s.script(IS_OPEN), timeout=20)
            self.step_is("Connect")
            self.text_has("Looking for your iOS device")
            self.text_has("usbmuxd")
            self.assertNotIn("driver", s.script(WELCOME_TEXT).lower())
            self.assertNotIn("apple_driver_present", " ".join(s.tool_calls()))
            s.screenshot("welcome-step-1-connect")

            # Trust: listed but waiting on the prompt; the device poll follows it.
            s.write_scenario({"usbmux list": [{"devices": [{"UniqueDeviceID": PHONE, "ConnectionType": "USB"}]}],
                              "lockdown pair": [{"exception": "PairingDialogResponsePending"}]})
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
            asked = [c for c in s.tool_calls() if c.startswith("lockdown get") and TABLET in c]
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
            s.write_scenario({})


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
