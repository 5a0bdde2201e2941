"""End-to-end: how often an idle window starts the device tool, in each device state, counted from
the stand-in's own log of its starts. The page's poll schedule is shortened (fast 200 ms for 2 s
after a start, then 3 s) so each state takes seconds; the shape is the real one (3.5 s for a
minute, then five minutes). In each state the page, once settled, also runs no animation: a looping
one makes the web view draw every frame for as long as the window waits.

    device_polls_e2e.py --app BIN --driver WebKitWebDriver --artifacts DIR --stand-in TOOL [unittest args]
"""

import argparse
import json
import shutil
import time
from pathlib import Path

from page_session import PageSession, PageSuite, run_page_suites

ARGS = argparse.Namespace()

SCHEDULE = {"deviceMs": 200, "pairingMs": 200, "pairingDeniedMs": 2000, "fastForMs": 2000, "slowMs": 3000}
# The slow pace holds from the end of the fast window on; the window counted lies well within it.
FAST_WINDOW_S = SCHEDULE["fastForMs"] / 1000
SLOW_WINDOW_S = 9.0
PADLOCK = ("return document.querySelector('aside [aria-label=\"Encrypted\"], aside [aria-label=\"Not encrypted\"]')"
           "?.getAttribute('aria-label') ?? null")
# What still animates on the page: its element and the animation's name.
RUNNING = """
return document.getAnimations().filter((a) => a.playState === 'running')
  .map((a) => `${a.animationName ?? a.transitionProperty ?? '?'} on ${a.effect?.target?.className ?? '?'}`);
"""
CHIP = "return document.querySelector('aside section span.uppercase')?.textContent ?? null"


class DevicePolls(PageSuite):
    args = ARGS
    screenshot_prefix = "device-polls"

    @classmethod
    def seed_home(cls, session: PageSession) -> None:
        root = session.location("Backups Drive")
        session.seed_settings([root], default=root)

    def start_with(self, scenario: dict) -> None:
        """The stand-in acting as `scenario` says, and a fresh page on the short schedule."""
        shutil.rmtree(str(self.session.scenario_file) + ".device", ignore_errors=True)
        Path(str(self.session.scenario_file) + ".calls").unlink(missing_ok=True)
        partial = self.session.scenario_file.with_suffix(".partial")
        partial.write_text(json.dumps({"log": str(self.session.tool_log), **scenario}))
        partial.replace(self.session.scenario_file)
        self.session.script("sessionStorage.setItem('vlm.test.pollSchedule', arguments[0])", json.dumps(SCHEDULE))
        self.session.reload()

    def starts_over(self, seconds: float) -> list[str]:
        before = len(self.session.tool_calls())
        time.sleep(seconds)
        return self.session.tool_calls()[before:]

    def report(self, state: str, starts: list[str]) -> None:
        # At the real slow pace (five minutes) the same count of starts per slow interval.
        per_interval = len(starts) / (SLOW_WINDOW_S * 1000 / SCHEDULE["slowMs"])
        print(f"[device-polls] {state}: {len(starts)} starts in {SLOW_WINDOW_S:.0f} s at the slow pace "
              f"({per_interval:.2f} per slow interval; real pace: {per_interval / 5:.2f} a minute): {starts}")

    def assert_still(self) -> None:
        self.assertEqual(self.session.script(RUNNING), [], "the waiting page still animates")

    def test_1_no_phone_is_looked_for_slowly_after_the_first_minute(self):
        self.start_with({"commands": {"usbmux list": [{"devices": []}]}})
        fast = self.starts_over(FAST_WINDOW_S)
        slow = self.starts_over(SLOW_WINDOW_S)
        self.report("no phone", slow)
        self.assertGreaterEqual(fast.count("usbmux list"), 2, fast)
        # One start per slow interval (three in the window), give or take the one planned at the
        # window's edge; the fast pace would have made 45.
        self.assertLessEqual(len(slow), 4, slow)
        self.assertGreaterEqual(len(slow), 1, slow)
        self.assertEqual(set(slow), {"usbmux list"})
        self.assert_still()

    def test_2_a_paired_phone_starts_nothing(self):
        phone = {"UniqueDeviceID": "00008030-PAIREDPOLL01", "ConnectionType": "USB", "DeviceName": "Paired Phone"}
        self.start_with({"commands": {
            "usbmux list": [{"devices": [phone]}],
            "lockdown get UniqueDeviceID": [{}],
            "lockdown get WillEncrypt": [{"value": False}],
            "lockdown get EnableWifiConnections": [{"value": False}],
        }})
        self.session.wait_for(lambda: self.session.script(PADLOCK) == "Not encrypted", timeout=20)
        time.sleep(FAST_WINDOW_S)
        slow = self.starts_over(SLOW_WINDOW_S)
        self.report("paired", slow)
        self.assertEqual(slow, [])
        self.assert_still()

    def test_3_a_phone_waiting_for_trust_is_watched_by_its_one_pairing_child(self):
        udid = "00008030-TRUSTPOLL001"
        # The phone shows its Trust question and nobody answers it while the test runs.
        self.start_with({"device": {"udid": udid, "name": "Waiting Phone", "trust": "untrusted",
                                    "dialog_answer": "trust", "answer_after_ms": 600000}})
        self.session.wait_for(lambda: self.session.script(CHIP) == "Tap Trust", timeout=20)
        self.session.wait_for_heading("The Trust Prompt Is on Your Device", timeout=20)
        time.sleep(FAST_WINDOW_S)
        slow = self.starts_over(SLOW_WINDOW_S)
        self.report("pending Trust", slow)
        self.assertEqual(slow, [])
        pairing = [call for call in self.session.tool_calls() if call.startswith("lockdown") and udid in call]
        self.assertEqual(len(pairing), 1, pairing)
        # That child still waits: the stand-in logs each of its Pair requests.
        records = [json.loads(line) for line in self.session.tool_log.read_text().splitlines() if line.strip()]
        waiting = [r for r in records if r.get("phase") == "waiting"]
        self.assertTrue(waiting, "the pairing child never waited")
        self.assert_still()


if __name__ == "__main__":
    run_page_suites(ARGS)
