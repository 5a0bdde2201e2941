"""End-to-end tests of the update notice: the real executable under Xvfb, its update client pointed
at a release server on 127.0.0.1 by the test build's overrides (VELMARINTH_UPDATE_ENDPOINT,
VELMARINTH_UPDATE_PUBKEY), with keys and signatures made by minisign.

    update_e2e.py --app BIN --driver WebKitWebDriver --artifacts DIR --stand-in TOOL [unittest args]

One application run for the suite; each scenario publishes what the server answers, reloads the
page (whose start-up checks for an update) and keeps a screenshot of how it ended.
"""

import argparse
import base64
import json
import os
import re
import shutil
import subprocess
import threading
import time
import unittest
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from pathlib import Path

from selenium.webdriver.common.by import By

from page_session import PageSession, PageSuite, run_page_suites

ARGS = argparse.Namespace()

CONNECTED = "00008030-UPDATEPHONE1"
NOTES = '<img src=x onerror="window.__vlmPwned=3">\nBetter search'
UPDATE = "main [data-notice=update]"
ERROR = "main [data-notice=error] p"
SUCCESS = "main [data-notice=success] p"

# Every text the update notice shows while the test watches, as the page changes it.
WATCH_PROGRESS = """
window.__vlmUpdateTexts = [];
new MutationObserver(() => {
  for (const line of document.querySelectorAll('main [data-notice=update] p')) {
    if (line.textContent.startsWith('Downloading')) window.__vlmUpdateTexts.push(line.textContent);
  }
}).observe(document.body, {subtree: true, childList: true, characterData: true, attributes: true});
"""


class ReleaseServer:
    """The update server: paths answered with bytes, optionally sent slowly in pieces."""

    def __init__(self) -> None:
        self.routes: dict[str, tuple[bytes, int, float]] = {}
        self.requests: list[str] = []
        routes, requests = self.routes, self.requests

        class Handler(BaseHTTPRequestHandler):
            def do_GET(self) -> None:  # noqa: N802 (the standard library's name)
                requests.append(self.path)
                if self.path not in routes:
                    self.send_error(404)
                    return
                body, piece, gap = routes[self.path]
                self.send_response(200)
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                for start in range(0, len(body), piece):
                    self.wfile.write(body[start:start + piece])
                    self.wfile.flush()
                    if gap:
                        time.sleep(gap)

            def log_message(self, *args) -> None:
                pass

        self.http = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.http.serve_forever, daemon=True).start()

    def url(self, path: str) -> str:
        return "http://127.0.0.1:%d%s" % (self.http.server_address[1], path)

    def serve(self, path: str, body: bytes, piece: int = 1 << 20, gap: float = 0.0) -> None:
        self.routes[path] = (body, piece, gap)

    def close(self) -> None:
        self.http.shutdown()
        self.http.server_close()


def make_keys(folder: Path, name: str) -> tuple[Path, str]:
    """A minisign key pair without a password: the secret key's file and the public key as the
    client's configuration holds it (Base64 of the public key file)."""
    public, secret = folder / f"{name}.pub", folder / f"{name}.key"
    subprocess.run(["minisign", "-G", "-W", "-p", str(public), "-s", str(secret)], check=True, capture_output=True)
    return secret, base64.b64encode(public.read_bytes()).decode()


def sign(secret: Path, package: Path) -> str:
    signature = Path(str(package) + ".minisig")
    signature.unlink(missing_ok=True)
    subprocess.run(["minisign", "-S", "-s", str(secret), "-m", str(package), "-x", str(signature)],
                   check=True, capture_output=True)
    return base64.b64encode(signature.read_bytes()).decode()


def update_target() -> str:
    machine = os.uname().machine
    return {"x86_64": "linux-x86_64", "aarch64": "linux-aarch64"}.get(machine, "linux-" + machine)


class UpdateFlow(PageSuite):
    """A paired device whose only archive is 45 days old, and a release server with 1.2.0."""

    args = ARGS
    screenshot_prefix = "update"

    @classmethod
    def setUpClass(cls) -> None:
        if shutil.which("minisign") is None:
            raise unittest.SkipTest("minisign is not installed (scripts/install-deps installs it)")
        super().setUpClass()

    @classmethod
    def seed_home(cls, session: PageSession) -> None:
        cls.keys = session.root / "keys"
        cls.keys.mkdir()
        cls.secret, public = make_keys(cls.keys, "release")
        # A package signed by a key the application does not trust.
        cls.other_secret, _ = make_keys(cls.keys, "other")
        cls.package = cls.keys / "velmarinth-1.2.0.tar.gz"
        cls.package.write_bytes(os.urandom(600 * 1024))
        cls.server = ReleaseServer()
        os.environ["VELMARINTH_UPDATE_ENDPOINT"] = cls.server.url("/latest.json")
        os.environ["VELMARINTH_UPDATE_PUBKEY"] = public

        root = session.location("Archive Drive")
        session.seed_settings([root], default=root)
        session.make_live_backup(root, CONNECTED, device_name="Update Phone", messages=1)
        session.make_archive(CONNECTED, age_days=45)
        shutil.rmtree(root / CONNECTED)
        session.write_scenario({"usbmux list": [{"devices": [
            {"UniqueDeviceID": CONNECTED, "ConnectionType": "USB", "DeviceName": "Update Phone"}]}]})

    @classmethod
    def tearDownClass(cls) -> None:
        super().tearDownClass()
        cls.server.close()
        for name in ("VELMARINTH_UPDATE_ENDPOINT", "VELMARINTH_UPDATE_PUBKEY"):
            os.environ.pop(name, None)

    def publish(self, version: str, secret: Path | None = None, piece: int = 1 << 20, gap: float = 0.0) -> None:
        description = {
            "version": version,
            "notes": NOTES,
            "pub_date": "2026-12-01T09:00:00Z",
            "platforms": {update_target(): {"url": self.server.url("/package.tar.gz"),
                                            "signature": sign(secret or self.secret, self.package)}},
        }
        self.server.serve("/latest.json", json.dumps(description).encode())
        self.server.serve("/package.tar.gz", self.package.read_bytes(), piece, gap)

    def setUp(self) -> None:
        self.publish("1.2.0")
        super().setUp()
        self.session.wait_for(lambda: "Velmarinth 1.2.0 is available." in (self.text(UPDATE) or ""), timeout=20)

    def text(self, selector: str) -> str | None:
        return self.session.script("return document.querySelector(arguments[0])?.textContent ?? null", selector)

    def test_release_notes_made_of_markup_show_as_text_on_two_lines(self):
        # Pressed again while the notes are not out: a notice drawn anew on a loaded machine can
        # swallow the first press.
        notes = self.session.wait_for(lambda: self.session.script(
            "const notes = document.querySelector('main [data-part=update-notes]');"
            "if (notes) return notes;"
            "[...document.querySelectorAll('main button')].find((b) => b.textContent.trim() === \"What's new\")?.click();"
            "return null;"), timeout=30, interval=1.0)
        self.assertEqual(self.session.text_of(notes), NOTES)
        self.assertEqual(notes.text.splitlines(), NOTES.splitlines())
        self.assertEqual(self.session.script("return document.querySelectorAll('img').length"), 0)
        self.assertIsNone(self.session.script("return window.__vlmPwned ?? null"))
        self.session.wait_for(self.reminder_shown, timeout=20)  # the start-up scan has ended
        self.session.screenshot("root-notice-update")
        self.session.button("Hide notes").click()
        self.session.wait_for(lambda: self.session.script(
            "return document.querySelector('main [data-part=update-notes]') === null"))

    def test_a_slow_download_shows_its_progress_and_a_bad_signature_fails_it(self):
        # 600 KiB in 24 pieces, a quarter second apart: about six seconds of progress.
        self.publish("1.2.0", secret=self.other_secret, piece=25 * 1024, gap=0.25)
        self.session.reload()
        self.session.wait_for(lambda: "Velmarinth 1.2.0 is available." in (self.text(UPDATE) or ""), timeout=20)
        # The reminder, drawn above the update notice once the start-up scan ends, moves the button
        # down: a press on its way while that happens lands beside it.
        self.session.wait_for(self.reminder_shown, timeout=30)
        self.session.script(WATCH_PROGRESS)
        self.session.button("Restart & Install").click()
        self.session.wait_for(lambda: (self.text(ERROR) or "").startswith("Couldn't install the update: "), timeout=60)
        seen = self.session.script("return window.__vlmUpdateTexts")
        partial = [t for t in seen if re.fullmatch(r"Downloading… (\d+)% · \S+ \S+ of \S+ \S+", t)
                   and 0 < int(re.search(r"(\d+)%", t).group(1)) < 100]
        self.assertTrue(partial, seen)
        self.assertIsNone(self.session.script(
            "return document.querySelector('main [data-notice=update] [data-part=update-fill]')"))
        self.session.wait_for(lambda: self.reminder_shown())
        self.session.screenshot("root-notice-area")

        # The button works again: a second press reaches the back end and fails anew.
        button = self.session.button("Restart & Install")
        self.assertTrue(button.is_enabled())
        self.session.driver.find_element(By.CSS_SELECTOR, 'main [data-notice=error] button[aria-label="Dismiss"]').click()
        self.session.wait_for(lambda: self.text(ERROR) is None, timeout=5)
        button.click()
        self.session.wait_for(lambda: (self.text(ERROR) or "").startswith("Couldn't install the update: "), timeout=30)
        self.assertTrue(self.session.button("Restart & Install").is_enabled())

    def reminder_shown(self) -> bool:
        return (self.text("main [data-notice=reminder] p") or "").startswith(
            "It's been 45 days since you last backed up Update Phone.")

    def test_a_second_check_with_nothing_newer_keeps_the_notice(self):
        self.publish("1.1.0")
        checks = self.server.requests.count("/latest.json")
        self.session.choose_menu("check-updates")
        self.session.wait_for(lambda: self.text(SUCCESS) == "You're up to date.", timeout=20)
        self.assertGreater(self.server.requests.count("/latest.json"), checks)
        self.assertIn("Velmarinth 1.2.0 is available.", self.text(UPDATE))


if __name__ == "__main__":
    run_page_suites(ARGS)
