"""End-to-end tests of the archive list in the sidebar and its actions, on a seeded home.

    archives_e2e.py --app BIN --driver WebKitWebDriver --artifacts DIR --stand-in TOOL [unittest args]

One application run for the suite (PageSession); each scenario reloads the page and works on a
device of its own, so the scenarios do not depend on their order. The archives are made before
the start with `vlm-invoke archive_backup` and aged; the fixture backups are dated 2024-05-01,
so an archive aged 1000 days or more is older than its live backup ("Latest sync").
"""

import argparse
import json
import os
import secrets
import subprocess
import time
import zipfile
from pathlib import Path


from page_session import PageSession, PageSuite, run_page_suites

ARGS = argparse.Namespace()

SIDEBAR = 'aside[aria-label="Backups"]'

LATEST = "00008030-ARCHLATEST01"
ARCHIVE_NOW = "00008030-ARCHNOWDEV01"
VERIFY = "00008030-ARCHVERIFY01"
EXPORT = "00008030-ARCHEXPORT01"
DELETE_ONE = "00008030-ARCHDELONE01"
DELETE_LAST = "00008030-ARCHDELLAST1"
AWAY = "00008030-ARCHAWAYDEV1"
LOCKED = "00008030-ARCHLOCKED01"

EXPORT_NAME = "Export/Phone: A"
PASSWORD = "correct horse"
VERIFY_FILES = 1000
ATTACHMENT_BYTES = 32 * 1024

NO_DEVICES = {"usbmux list": [{"devices": []}]}

# Records, from now on, every text the element matched by the selector shows and the headings of
# the main pane, so that states too short to poll for are still seen.
WATCH = """
const [selector] = arguments;
window.__vlmSeen = {labels: [], headings: []};
const note = () => {
  const target = document.querySelector(selector);
  const shown = target?.querySelector('span.inline-grid > span:not([aria-hidden])') ?? target;
  const label = shown?.textContent ?? null;
  const labels = window.__vlmSeen.labels;
  if (label !== null && labels[labels.length - 1] !== label) labels.push(label);
  for (const h of document.querySelectorAll('main h2')) {
    if (!window.__vlmSeen.headings.includes(h.textContent)) window.__vlmSeen.headings.push(h.textContent);
  }
};
window.__vlmWatch?.disconnect();
window.__vlmWatch = new MutationObserver(note);
window.__vlmWatch.observe(document.body, {subtree: true, childList: true, characterData: true, attributes: true});
note();
"""


class ArchiveList(PageSuite):
    args = ARGS
    screenshot_prefix = "archives"

    @classmethod
    def seed_home(cls, session: PageSession) -> None:
        cls.drive = session.location("Archive Drive")
        cls.old_drive = session.location("Old Drive")
        session.seed_settings([cls.drive, cls.old_drive], default=cls.drive, device_locations={AWAY: cls.old_drive})
        cls.archives: dict[str, list[dict]] = {}

        def seed(udid: str, name: str, ages: tuple[float, ...], root: Path | None = None, **backup) -> None:
            session.make_live_backup(root or cls.drive, udid, device_name=name, **backup)
            cls.archives[udid] = [archive_retrying(session, udid, age) for age in ages]

        seed(LATEST, "Latest Phone", (1000, 1100), messages=3)
        seed(ARCHIVE_NOW, "Now Phone", (), messages=400)
        seed(EXPORT, EXPORT_NAME, (0,), messages=4)
        seed(DELETE_ONE, "Two Archives", (1000, 1100), messages=2)
        seed(DELETE_LAST, "Last Archive", (1000,), messages=2)
        cls.seed_many_files(session)
        seed(AWAY, "Away Phone", (0,), root=cls.old_drive, messages=2)
        # Listed once while connected, so the unplugged drive's archives come from the cache.
        session.list_then_unplug(cls.old_drive)
        make_encrypted_backup(session, cls.drive, LOCKED, "Locked Phone")
        session.write_scenario(NO_DEVICES)
        # Under LANG=C the web view's locale is en-US-POSIX, which groups no digits.
        os.environ["LANG"] = "en_US.UTF-8"

    @classmethod
    def setUpClass(cls) -> None:
        super().setUpClass()
        cls.archive_locked_backup()

    @classmethod
    def seed_many_files(cls, session: PageSession) -> None:
        source = session.root / "attachment.bin"
        source.write_bytes(secrets.token_bytes(ATTACHMENT_BYTES))
        attachments = []
        for index in range(VERIFY_FILES):
            attachments += ["--attachment", f"{index // 100:02d}/{index:04d}/IMG_{index:04d}.bin", str(source)]
        folder = cls.drive / VERIFY
        subprocess.run([str(session.tools / "vlm-make-backup"), "--udid", VERIFY, "--device-name", "Verify Phone",
                        "--messages", "2", *attachments, str(folder)],
                       check=True, capture_output=True, env={**os.environ, **session.environment()})
        cls.archives[VERIFY] = [archive_retrying(session, VERIFY, 0)]

    @classmethod
    def archive_locked_backup(cls) -> None:
        """An encrypted archive: made in the running application once the backup is unlocked, then
        recorded without counts, as an archive whose messages could not be counted is."""
        session = cls.session
        session.value_of("unlock_backup", {"udid": LOCKED, "password": PASSWORD})
        made = session.value_of("archive_backup", {"udid": LOCKED})
        record = cls.drive / "archives" / LOCKED / made["timestamp"] / "archive.json"
        stored = json.loads(record.read_text())
        stored.update(message_count=0, conversation_count=None, visible_message_count=None)
        record.write_text(json.dumps(stored, indent=2))
        cls.archives[LOCKED] = [made]

    def setUp(self) -> None:
        super().setUp()
        # Both listings in: the block shows once either has come, the live backups' often first.
        self.session.wait_for(lambda: len(self.rows(LATEST)) == 1 + len(self.archives[LATEST]), timeout=20)

    # --- finding things ---

    def entry_lookup(self, udid: str) -> str:
        """A script expression for the device block that holds a row of this device. Looked up and
        read in one script: a block handed back to Python can be drawn anew before its next use."""
        return (f"document.querySelector('{SIDEBAR} [data-latest-sync=\"{udid}\"], "
                f"{SIDEBAR} [data-archive-id^=\"{udid}@\"]')?.closest('section')")

    def entry(self, udid: str) -> bool | None:
        """True while the sidebar holds a block for this device, else None."""
        return self.session.script(f"return {self.entry_lookup(udid)} ? true : null")

    def rows(self, udid: str) -> list[str]:
        """The rows of the device's block, top to bottom: "latest" or the archive id."""
        return self.session.script(
            f"const section = {self.entry_lookup(udid)};"
            "return section ? [...section.querySelectorAll('li')].map((li) => li.dataset.archiveId ?? 'latest') : [];")

    def row(self, row_id: str):
        return self.session.wait_for(lambda: self.session.script(
            f"return document.querySelector('{SIDEBAR} li[data-archive-id=\"{row_id}\"], {SIDEBAR} li[data-latest-sync=\"{row_id}\"]')"))

    def lines(self, row_id: str) -> list[str]:
        return self.session.script("return [...arguments[0].querySelector('button').children].filter((c) => !c.classList.contains('sr-only')).map((c) => c.textContent)", self.row(row_id))

    def press(self, row_id: str, name: str) -> None:
        """An icon button of a row; they show on hover, so the click is the page's own."""
        self.session.script(f"arguments[0].querySelector('button[aria-label=\"{name}\"]').click()", self.row(row_id))

    def open_row(self, row_id: str) -> None:
        self.session.script("arguments[0].querySelector('button').click()", self.row(row_id))

    def notice(self, kind: str) -> str | None:
        return self.session.script(f"return document.querySelector('main [data-notice={kind}]')?.textContent ?? null")

    def wait_for_notice(self, kind: str, start: str, timeout: float = 30) -> str:
        return self.session.wait_for(lambda: (text := self.notice(kind)) and start in text and text, timeout=timeout)

    def selected(self) -> str | None:
        return self.session.script(
            f"const li = document.querySelector('{SIDEBAR} li[aria-current=\"true\"]');"
            "return li ? (li.dataset.archiveId ?? li.dataset.latestSync) : null")

    def asked(self, dialog: str) -> list[dict]:
        return [r["request"] for r in self.session.dialog_requests() if r["dialog"] == dialog]

    def watch(self, selector: str) -> None:
        self.session.script(WATCH, selector)

    def seen(self) -> dict:
        return self.session.script("return window.__vlmSeen")

    # --- rows ---

    def test_rows_latest_sync_above_the_archives_newest_first(self):
        newer, older = self.archives[LATEST]
        self.assertEqual(self.rows(LATEST), ["latest", newer["id"], older["id"]])
        self.assertEqual(self.lines(LATEST), ["Latest sync", "Not archived yet"])
        date, size = self.lines(older["id"])[0].split(" · ")
        self.assertIn(str(time.localtime(older["created_ms"] / 1000).tm_year), date)
        self.assertRegex(size, r"^\d+(\.\d)? [KMG]B$")
        self.assertEqual(self.lines(older["id"])[1], "1 conversation · 3 messages")
        self.session.screenshot("archives-latest-sync")

    def test_rows_encrypted_archive_reads_locked(self):
        [made] = self.archives[LOCKED]
        self.session.wait_for(lambda: self.rows(LOCKED) == [made["id"]])
        row = self.row(made["id"])
        self.assertEqual(self.session.script("return arguments[0].querySelector('[role=img]')?.getAttribute('aria-label')", row),
                         "Encrypted: password required")
        self.assertEqual(self.lines(made["id"])[1], "Locked")
        self.session.script("arguments[0].scrollIntoView({block: 'center'})", row)
        self.session.screenshot("archives-encrypted-row")

    def test_rows_on_an_unplugged_drive_are_dimmed_and_explain_themselves(self):
        [away] = self.archives[AWAY]
        self.session.wait_for(lambda: self.rows(AWAY) == [away["id"]])
        row = self.row(away["id"])
        self.assertEqual(self.session.script("return getComputedStyle(arguments[0]).opacity", row), "0.6")
        self.assertTrue(self.lines(away["id"])[1].endswith(" · on Old Drive, not connected"))
        self.assertEqual(self.session.script(f"return document.querySelector('{SIDEBAR} section[aria-label=\"Away Phone\"]') !== null"), True)
        self.open_row(away["id"])
        self.wait_for_notice("error", "That archive is on a location that isn't connected. Reconnect the drive to open it.")
        self.assertIsNone(self.selected())
        disabled = self.session.script("return [...arguments[0].querySelectorAll('button[aria-label]')].map((b) => b.disabled)", row)
        self.assertEqual(disabled, [True, True, True])
        self.session.script("arguments[0].scrollIntoView({block: 'center'})", row)
        self.session.screenshot("archives-unplugged-row")

    # --- archive now ---

    def test_archive_now_saves_the_live_backup_and_selects_it(self):
        self.assertEqual(self.rows(ARCHIVE_NOW), ["latest"])
        self.session.wait_for_heading("No Archive Selected")
        button = f'{SIDEBAR} li[data-latest-sync="{ARCHIVE_NOW}"] button[title="Save this backup as a permanent archive"]'
        self.watch(button)
        self.session.script(f"document.querySelector('{button}').click()")
        text = self.wait_for_notice("success", "Archived ")
        self.assertRegex(text, r"^Archived 1 conversation · 400 messages \(\d+(\.\d)? [KMG]B\)\. This snapshot is kept even after future re-syncs\.")
        seen = self.seen()
        self.assertIn("Archiving…", seen["labels"])
        self.assertIn("Archiving…", seen["headings"])
        self.session.wait_for(lambda: len(self.rows(ARCHIVE_NOW)) == 1 and self.rows(ARCHIVE_NOW) != ["latest"], timeout=15)
        [made] = self.rows(ARCHIVE_NOW)
        self.assertTrue(made.startswith(ARCHIVE_NOW + "@"))
        self.assertEqual(self.selected(), made)

    # --- verify ---

    def test_verify_shows_a_rising_percentage_then_the_result(self):
        [made] = self.archives[VERIFY]
        verify = f'{SIDEBAR} li[data-archive-id="{made["id"]}"] button[aria-label="Verify"]'
        self.watch(verify)
        self.press(made["id"], "Verify")
        text = self.wait_for_notice("success", "Archive intact.", timeout=60)
        self.assertRegex(text, r"^Archive intact\. Verified 1,0\d\d files against the record from when it was created, all unchanged\.")
        percentages = [int(label[:-1]) for label in self.seen()["labels"] if label.endswith("%")]
        self.assertGreaterEqual(len(set(percentages)), 2, self.seen()["labels"])
        self.assertEqual(percentages, sorted(percentages))

        # One file altered and one removed under the archive: both are named. The altered one, last
        # in the list, grows to a few gigabytes of holes, so hashing it keeps the check running long
        # enough to be photographed at its percentage.
        folder = self.drive / "archives" / VERIFY / made["timestamp"]
        listed = sorted(json.loads((folder / "checksums.json").read_text())["files"])
        attachments = [name for name in listed if (folder / name).stat().st_size == ATTACHMENT_BYTES]
        removed, changed = folder / attachments[0], folder / attachments[-1]
        with open(changed, "r+b") as altered:
            altered.write(b"altered")
            altered.truncate(3 * 1024**3)
        removed.unlink()
        self.session.reload()
        self.press(made["id"], "Verify")
        self.session.wait_for(lambda: "%" in (self.session.script(f"return document.querySelector('{verify}').textContent") or ""), timeout=30)
        self.session.script("arguments[0].scrollIntoView({block: 'center'})", self.row(made["id"]))
        self.session.screenshot("archives-verify-in-progress")
        text = self.wait_for_notice("error", "Integrity problem", timeout=120)
        self.assertRegex(text, rf"^Integrity problem in this archive: 1 changed, 1 missing of {len(listed):,} files\. The drive may be failing or the archive was altered\.")
        changed.unlink()

    # --- export and import ---

    def test_export_then_import_the_bundle(self):
        [made] = self.archives[EXPORT]
        bundle = self.session.root / "exported.velmarinth"
        self.session.script_answers({"dialog": "save", "answer": str(bundle)})
        self.press(made["id"], "Export")
        done = "Archive exported. You can copy that file to another computer and import it there."
        self.session.wait_for(lambda: self.session.script(
            "return document.querySelector('[role=alertdialog]')?.getAttribute('aria-label')") == done, timeout=60)
        [request] = self.asked("save")
        self.assertEqual(request["defaultPath"], f"Export-Phone- A-{made['timestamp']}.velmarinth")
        self.assertEqual(request["filters"], [{"name": "Velmarinth Archive", "extensions": ["velmarinth"]}])
        self.session.button("OK").click()
        self.session.wait_for(lambda: self.session.script("return document.querySelector('[role=alertdialog]') === null"))
        with zipfile.ZipFile(bundle) as opened:
            self.assertIn("archive.json", opened.namelist())
            self.assertEqual(json.loads(opened.read("archive.json"))["id"], made["id"])

        # Imported where it came from: the original goes first, or it would be a duplicate.
        self.session.value_of("delete_archive", {"id": made["id"]})
        self.session.reload()
        self.session.wait_for(lambda: self.entry(EXPORT) is None)
        self.session.script_answers({"dialog": "open", "answer": str(bundle)})
        self.session.button("Import Archive…").click()
        self.wait_for_notice("success", "Archive imported: 1 conversation · 4 messages. Select it on the left to view.")
        self.session.wait_for(lambda: self.selected() == made["id"], timeout=15)
        self.assertEqual(self.asked("open")[-1]["filters"],
                         [{"name": "Velmarinth Archive", "extensions": ["velmarinth", "zip"]}])

        self.session.script_answers({"dialog": "open", "answer": str(bundle)})
        self.session.button("Import Archive…").click()
        self.wait_for_notice("error", "You already have this archive (same device and timestamp). Delete the existing one first if you want to replace it.")

    # --- delete ---

    def confirm_delete(self, row_id: str) -> str:
        before = len(self.asked("message"))
        self.session.script_answers({"dialog": "message", "answer": "Delete"})
        self.press(row_id, "Delete")
        self.session.wait_for(lambda: len(self.asked("message")) > before)
        question = self.asked("message")[-1]
        self.assertEqual(question["title"], "Delete Archive")
        self.assertEqual(question["kind"], "warning")
        return question["message"]

    def test_delete_one_of_two_archives(self):
        newer, older = self.archives[DELETE_ONE]
        self.assertEqual(self.confirm_delete(older["id"]), "Delete this archive? This can't be undone.")
        self.wait_for_notice("success", "Archive deleted.")
        self.session.wait_for(lambda: self.rows(DELETE_ONE) == ["latest", newer["id"]], timeout=15)
        self.assertTrue((self.drive / DELETE_ONE).is_dir())

    def test_delete_the_last_archive_with_its_live_backup_open(self):
        [only] = self.archives[DELETE_LAST]
        self.assertEqual(self.rows(DELETE_LAST), ["latest", only["id"]])
        self.open_row(DELETE_LAST)
        self.session.wait_for(lambda: self.selected() == DELETE_LAST)
        question = self.confirm_delete(only["id"])
        self.assertTrue(question.startswith("Delete this archive?\n\nThis is the only archive for this device, so its working backup will also be removed."), question)
        self.wait_for_notice("success", "Archive deleted, along with the device's working backup (it was the last archive).")
        self.session.wait_for(lambda: self.entry(DELETE_LAST) is None, timeout=15)
        self.assertIsNone(self.selected())
        self.assertFalse((self.drive / DELETE_LAST).exists())
        # Nothing open any more: the pane is back to its empty state, not a browser on a gone folder.
        self.session.wait_for_heading("No Archive Selected")


def archive_retrying(session: PageSession, udid: str, age_days: float) -> dict:
    """Archives can be made one per second per device (the timestamp names them)."""
    for _ in range(5):
        try:
            return session.make_archive(udid, age_days=age_days)
        except AssertionError as failure:
            if "just created" not in str(failure):
                raise
            time.sleep(1.1)
    raise AssertionError(f"archive_backup of {udid} kept finding an archive of the same second")


def make_encrypted_backup(session: PageSession, root: Path, udid: str, name: str) -> None:
    subprocess.run([str(session.tools / "vlm-make-backup"), "--udid", udid, "--device-name", name,
                    "--password", PASSWORD, "--messages", "2", str(root / udid)],
                   check=True, capture_output=True, env={**os.environ, **session.environment()})


if __name__ == "__main__":
    run_page_suites(ARGS)
