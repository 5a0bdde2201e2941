"""End-to-end test of a second start beside a running instance: the real executable under Xvfb.

    second_start_e2e.py --app BIN --driver WebKitWebDriver --artifacts DIR --stand-in TOOL [unittest args]

One application run through WebKitWebDriver on a home with an encrypted live backup: it unlocks the
backup and lists the conversation, so the attachment's decrypted copy lies in the shared private
temporary folder. Its window is then hidden (unmapped, as a minimised window is), and the same
executable started again on the same display and home, as a double click would. The second start
must hand over and end without a window of its own, the first window must be shown again, the
running instance's decrypted files must still be there byte for byte, and the attachment it listed
must still export.
"""

import argparse
import base64
import hashlib
import json
import os
import subprocess
import time
from pathlib import Path

from page_session import PageSession, PageSuite, run_page_suites

ARGS = argparse.Namespace()

UDID = "00008030-SECONDSTART1"
PASSWORD = "second start"
ANN = "+15550100033"
PICTURE = bytes(range(256)) * 64
NO_DEVICES = {"usbmux list": [{"stdout": "[]"}]}


def description() -> dict:
    attachment = {"filename": "~/Library/SMS/Attachments/aa/IMG_0001.JPG", "mime_type": "image/jpeg",
                  "base64": base64.b64encode(PICTURE).decode()}
    message = {"id": 1, "guid": "SECOND-1", "text": "\ufffc", "is_from_me": False, "handle": ANN,
               "date": 740_000_000, "chats": [1], "attachments": [attachment]}
    return {"generation": "ios18", "chats": [{"id": 1, "guid": "iMessage;-;" + ANN, "participants": [ANN]}],
            "messages": [message], "contacts": []}


def files_below(folder: Path) -> dict[str, str]:
    """Every file below the folder by its relative path, with the SHA-256 of its bytes."""
    return {str(path.relative_to(folder)): hashlib.sha256(path.read_bytes()).hexdigest()
            for path in sorted(folder.rglob("*")) if path.is_file()}


def visible_windows_of(pid: int) -> list[str]:
    found = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(pid)], capture_output=True,
                           text=True, check=False)
    return found.stdout.split()


class SecondStart(PageSuite):
    args = ARGS

    @classmethod
    def seed_home(cls, session: PageSession) -> None:
        root = session.location("Backups")
        session.seed_settings([root], default=root)
        session.write_scenario(NO_DEVICES)
        described = session.root / "messages.json"
        described.write_text(json.dumps(description()))
        session.make_live_backup(root, UDID, device_name="Second Phone", messages=described,
                                 extra=("--password", PASSWORD))

    # Its one scenario works on the page as the start left it and takes its own screenshot.
    def setUp(self) -> None:
        pass

    def tearDown(self) -> None:
        pass

    def test_a_second_start_leaves_the_running_instances_decrypted_files(self):
        session = self.session
        self.assertTrue(session.invoke("unlock_backup", {"udid": UDID, "password": PASSWORD}).get("ok"))
        chats = session.value_of("list_chats", {"udid": UDID})
        messages = session.value_of("list_messages", {"udid": UDID, "chatId": chats[0]["id"]})
        path = Path(messages[0]["attachments"][0]["path"])
        decrypted = next(folder for folder in path.parents if folder.name == "velmarinth-decrypted")
        self.assertEqual(path.read_bytes(), PICTURE)
        before = files_below(decrypted)
        self.assertIn(str(path.relative_to(decrypted)), before)

        # Hidden as a minimised window is; the handover must bring it back.
        [first_window] = visible_windows_of(session.pid)
        subprocess.run(["xdotool", "windowunmap", "--sync", first_window], check=True)
        self.assertEqual(visible_windows_of(session.pid), [])

        # Started as a double click starts it: the same home, display and temporary folder.
        log = session.root / "second-start.log"
        with log.open("wb") as output:
            second = subprocess.Popen([str(session.app)], env=dict(os.environ), stdout=output, stderr=output)
        try:
            code = second.wait(timeout=60)
        except subprocess.TimeoutExpired:
            second.kill()
            second.wait()
            self.fail("the second start did not hand over: " + log.read_text(errors="replace"))
        self.assertEqual(code, 0, log.read_text(errors="replace"))
        self.assertEqual(visible_windows_of(second.pid), [])
        # Its one window shown again; on a loaded display GTK may map it under a new X window id.
        deadline = time.monotonic() + 20
        while len(visible_windows_of(session.pid)) != 1 and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(len(visible_windows_of(session.pid)), 1, "the first window was not raised")

        self.assertEqual(files_below(decrypted), before, "the running instance's decrypted files changed")
        # What the page listed still works without listing the conversation again.
        dest = session.root / "exported.jpg"
        answer = session.invoke("export_attachment", {"udid": UDID, "path": str(path), "dest": str(dest)})
        self.assertEqual(answer, {"ok": True, "value": None})
        self.assertEqual(dest.read_bytes(), PICTURE)
        session.screenshot("second-start-first-instance")


if __name__ == "__main__":
    run_page_suites(ARGS)
