"""End-to-end tests of backing up from the page: the real executable under Xvfb, the stand-in
device tool copying a generated backup into the live folder at its scenario's pace.

    backup_e2e.py --app BIN --driver WebKitWebDriver --artifacts DIR --stand-in TOOL [unittest args]

One application run for the suite; each scenario reloads the page, lists its own device (a UDID of
its own, so every run is that device's first backup) and keeps screenshots in the artifacts folder.
"""

import argparse
import json
import os
import re
import signal
import subprocess
import time
from pathlib import Path

from selenium.common.exceptions import WebDriverException
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

from app_session import children_of
from page_session import PageSession, PageSuite, run_page_suites, settle_briefly

ARGS = argparse.Namespace()

GIB = 1024 ** 3
CAPACITY = 64_000_000_000
NAME = "Ann Phone"
BACKUP_PASSWORD = "correct horse 7"
PROGRESS = '[data-notice="backup-progress"]'
FAILURE = '[data-notice="backup-failure"]'
SAVE_DIALOG = '[role=dialog][aria-label="Save encrypted archive"]'
ENCRYPTION_DIALOG = f'[role=dialog][aria-label="Backup encryption for {NAME}"]'
CLICK_PADLOCK = "document.querySelector('aside [aria-label=\"Encrypted\"], aside [aria-label=\"Not encrypted\"]').closest('button').click()"
PADLOCK = "return document.querySelector('aside [aria-label=\"Encrypted\"], aside [aria-label=\"Not encrypted\"]')?.getAttribute('aria-label') ?? null"

# Records every distinct look of the progress block, so that states that pass quickly are seen.
WATCH_PROGRESS = """
window.__vlmProgress = [];
const look = () => {
  const block = document.querySelector('[data-notice="backup-progress"]');
  if (!block) return null;
  const cancel = [...block.querySelectorAll('button')].find((b) => b.title.startsWith('Stop this backup'));
  return {
    heading: block.querySelector('[data-part="heading"]')?.textContent ?? null,
    note: block.querySelector('[data-part="note"]')?.textContent ?? null,
    striped: !!block.querySelector('[data-part="bar-striped"]'),
    times: !!block.querySelector('[data-part="time-line"]'),
    cancel: cancel ? cancel.querySelector('.inline-grid > :last-child').textContent : null,
  };
};
const record = () => {
  const now = look();
  const last = window.__vlmProgress.at(-1);
  if (now && JSON.stringify(now) !== JSON.stringify(last)) window.__vlmProgress.push(now);
};
new MutationObserver(record).observe(document.body, {subtree: true, childList: true, characterData: true, attributes: true});
"""


def make_source(session: PageSession, name: str, password: str | None = None) -> Path:
    """A generated backup for the stand-in to copy, outside every storage location."""
    folder = session.root / "sources" / name
    command = [str(session.tools / "vlm-make-backup"), "--device-name", NAME, "--messages", "4"]
    if password is not None:
        command += ["--password", password]
    subprocess.run([*command, str(folder)], check=True, capture_output=True, env={**os.environ, **session.environment()})
    return folder


def used_bytes(gib: float) -> dict:
    """The disk-usage answers of a device that holds `gib` GiB."""
    capacity = max(CAPACITY, int(gib * GIB) + 10 * GIB)
    return {
        "lockdown get TotalDataCapacity": [{"value": capacity}],
        "lockdown get TotalDataAvailable": [{"value": capacity - int(gib * GIB)}],
    }


class BackupSuite(PageSuite):
    """A home with one empty default location; every scenario backs up a device of its own."""

    args = ARGS
    screenshot_prefix = "backup"

    @classmethod
    def seed_home(cls, session: PageSession) -> None:
        cls.archive_root = session.location("Archive Drive")
        session.seed_settings([cls.archive_root], default=cls.archive_root)
        # The backups the stand-in copies: made once.
        cls.plain_source = make_source(session, "plain")
        cls.encrypted_source = make_source(session, "encrypted", password=BACKUP_PASSWORD)

    def setUp(self) -> None:
        # The welcome dialog belongs to a first start; these scenarios start from the main window.
        # Each scenario reloads once it has written its device's scenario, so none here.
        self.session.script("localStorage.setItem('vlm.onboarded', '1')")

    def tearDown(self) -> None:
        super().tearDown()
        self.session.write_scenario({})

    def device(self, udid: str, backup: dict | list[dict], connection: str = "USB", encrypted: bool = False,
               gib: float = 1.9, source: Path | None = None) -> None:
        """Lists one paired device whose `backup2 backup` steps copy `source` into its live folder."""
        steps = backup if isinstance(backup, list) else [backup]
        steps = [{"backup": True, "source": str(source or self.plain_source), **step} for step in steps]
        self.session.write_scenario({
            "usbmux list": [{"devices": [{"UniqueDeviceID": udid, "ConnectionType": connection, "DeviceName": NAME}]}],
            "lockdown get WillEncrypt": [{"value": encrypted}],
            "lockdown get EnableWifiConnections": [{"value": False}],
            **used_bytes(gib),
            "backup2 backup": steps,
        })
        self.session.reload()
        self.session.wait_for(lambda: self.session.script(PADLOCK) == ("Encrypted" if encrypted else "Not encrypted"), timeout=20)

    def open_pre_backup(self, header: bool = False) -> None:
        """Presses the device's "Back up", or the header's Back Up & Archive, until the dialog opens."""
        dialog = f'[role=dialog][aria-label="Back up {NAME}"]'
        for _ in range(3):
            # Just after a reload the button can be drawn anew under the press: press again.
            try:
                if header:
                    self.session.driver.find_element(
                        By.CSS_SELECTOR, f'header button[title="Back up {NAME} and save a new archive"]').click()
                else:
                    self.session.button("Back up").click()
            except WebDriverException:
                pass
            try:
                self.session.wait_for(lambda: self.session.script("return !!document.querySelector(arguments[0])", dialog),
                                      timeout=15)
                break
            except AssertionError:
                continue
        self.wait_for_dialog()

    def wait_for_dialog(self) -> None:
        self.session.wait_for(lambda: self.session.script(
            f"return document.querySelector('[role=dialog][aria-label=\"Back up {NAME}\"] [data-encryption]')?.textContent ?? null"),
            timeout=20)

    def dialog_text(self) -> str:
        return self.session.script("return document.querySelector('[role=dialog]')?.textContent ?? ''")

    def notice(self, kind: str) -> str | None:
        return self.session.script(f"return document.querySelector('main [data-notice={kind}]')?.textContent ?? null")

    def watch_progress(self) -> None:
        self.session.script(WATCH_PROGRESS)

    def progress_looks(self) -> list[dict]:
        return self.session.script("return window.__vlmProgress ?? []")

    def backup_calls(self) -> int:
        return sum(1 for call in self.session.tool_calls() if call.startswith("backup2 backup"))

    def requests_titled(self, title: str) -> list[dict]:
        return [r["request"] for r in self.session.dialog_requests()
                if r["dialog"] == "message" and r["request"].get("title") == title]

    def archives_of(self, udid: str) -> list[Path]:
        folder = self.archive_root / "archives" / udid
        return sorted(p for p in folder.iterdir() if not p.name.startswith(".")) if folder.exists() else []

    def wait_until_idle(self, runs_before: int) -> None:
        """Waits for the run that was just asked for to start and then to end. The start is seen in
        the device tool's calls: a short run's progress can come and go between two looks."""
        self.session.wait_for(lambda: self.backup_calls() > runs_before, timeout=20)
        self.session.wait_for(lambda: self.session.script(f"return !document.querySelector('{PROGRESS}')"), timeout=60)

    def error_line(self, dialog: str) -> str | None:
        return self.session.script(f"return document.querySelector('{dialog} [data-part=error]')?.textContent ?? null")

    def type_into(self, placeholder: str, text: str) -> None:
        box = self.session.driver.find_element(By.CSS_SELECTOR, f'{ENCRYPTION_DIALOG} input[placeholder="{placeholder}"]')
        self.session.retype(box, text)

    def wait_for_encryption_form(self) -> None:
        self.session.wait_for(lambda: self.session.script(
            f"return !!document.querySelector('{ENCRYPTION_DIALOG} input[type=password]')"), timeout=20)

    def encryption_scenario(self, udid: str, encrypted: bool, switch: dict | None = None) -> dict:
        return {
            "usbmux list": [{"devices": [{"UniqueDeviceID": udid, "ConnectionType": "USB", "DeviceName": NAME}]}],
            "lockdown get WillEncrypt": [{"value": encrypted}],
            "lockdown get EnableWifiConnections": [{"value": False}],
            **used_bytes(1.9),
            "backup2 encryption": [switch or {}],
        }



class BackupFlow(BackupSuite):
    """From a Back Up request to the new archive, a cancelled run or a failure."""

    def test_a_first_backup_over_usb_from_ctrl_b_to_the_open_archive(self):
        udid = "00008030-FIRSTUSB0001"
        self.device(udid, {"interval_ms": 1200})
        self.session.choose_menu("backup")
        self.wait_for_dialog()
        self.assertIn("This backup will NOT be encrypted", self.dialog_text())
        self.session.screenshot("backup-pre-backup-not-encrypted")

        self.watch_progress()
        self.session.button("Back Up & Archive").click()
        self.session.wait_for(lambda: (self.session.script(
            f"return document.querySelector('{PROGRESS} [data-part=hint]')?.textContent ?? ''")).startswith(
            "First backup: about 1.9 GB to copy, usually about 5 minutes. Only this first one is slow"), timeout=20)
        self.session.wait_for(lambda: re.search(r": [1-9]\d*%$", self.progress_looks()[-1]["heading"] or ""), timeout=20)
        self.session.wait_for_heading("Backing Up…")
        self.session.screenshot("backup-progress")
        self.session.screenshot("backup-backing-up-pane")
        self.session.wait_for(lambda: (self.notice("success") or "").startswith("Backed up: saved a new archive ("), timeout=60)

        headings = [look["heading"] for look in self.progress_looks()]
        percents = [int(m.group(1)) for h in headings if (m := re.fullmatch(rf"Syncing from {NAME}: (\d+)%", h or ""))]
        self.assertGreaterEqual(len(set(percents)), 2, headings)
        self.assertEqual(percents, sorted(percents), headings)
        self.assertIn("Archiving…", headings)
        self.assertGreater(headings.index("Archiving…"), headings.index(f"Syncing from {NAME}: {percents[-1]}%"))

        [made] = self.archives_of(udid)
        self.assertTrue((made / "archive.json").exists())
        self.assertRegex(self.notice("success"), r"^Backed up: saved a new archive \(.*message.*, \S+ [KMG]B\)\.")
        selected = self.session.script("return document.querySelector('aside [aria-current=true]')?.closest('section')?.getAttribute('aria-label') ?? null")
        self.assertEqual(selected, NAME)
        self.assertNotIn("Backing Up…", self.session.headings("main"))

    def test_questions_that_stop_the_run(self):
        # Over Wi-Fi: asked first; "Cancel" runs nothing.
        runs = self.backup_calls()
        self.device("00008030-OVERWIFI0001", {}, connection="Network")
        self.open_pre_backup()
        self.session.script_answers({"dialog": "message", "answer": "Cancel"})
        self.session.button("Back Up & Archive").click()
        [asked] = self.session.wait_for(lambda: self.requests_titled("Backing Up Over Wi-Fi"))
        # The device's name is set apart (U+2068 … U+2069): its direction is its own.
        self.assertTrue(asked["message"].startswith(f"\u2068{NAME}\u2069 is connected over Wi-Fi.\n\n"))
        settle_briefly(1)
        self.assertEqual(self.backup_calls(), runs)
        self.assertEqual(self.requests_titled("Backup May Not Fit"), [])
        self.assertIsNone(self.session.script(f"return document.querySelector('{PROGRESS}')"))

        # More used than the volume has free: "Backup May Not Fit" with both sizes; "Cancel" runs nothing.
        free = os.statvfs(self.archive_root)
        self.device("00008030-NOTFIT000001", {}, gib=(free.f_bavail * free.f_frsize) / GIB + 100)
        self.open_pre_backup()
        self.session.script_answers({"dialog": "message", "answer": "Cancel"})
        self.session.button("Back Up & Archive").click()
        [asked] = self.session.wait_for(lambda: self.requests_titled("Backup May Not Fit"), timeout=20)
        self.assertRegex(asked["message"], r"^Your device holds about \d+\.\d GB, but the archive location only has \d+\.\d GB free\. ")
        settle_briefly(1)
        self.assertEqual(self.backup_calls(), runs)
        self.assertIsNone(self.session.script(f"return document.querySelector('{PROGRESS}')"))

    def test_the_passcode_note_holds_the_percentage_until_it_is_dismissed(self):
        self.device("00008030-PASSCODE0001", {"passcode": True, "passcode_hold_ms": 4000, "interval_ms": 800})
        self.open_pre_backup()
        self.watch_progress()
        self.session.button("Back Up & Archive").click()
        self.session.wait_for(lambda: self.progress_looks() and self.progress_looks()[-1]["note"], timeout=20)
        self.session.screenshot("backup-progress-with-note")
        noted = self.progress_looks()[-1]
        self.assertEqual(noted["note"], "Enter your device passcode on the device to continue the backup.")
        self.assertEqual(noted["heading"], f"Syncing from {NAME}…")
        self.assertTrue(noted["striped"])
        self.assertFalse(noted["times"])
        self.session.wait_for(lambda: (self.notice("success") or "").startswith("Backed up:"), timeout=60)
        looks = self.progress_looks()
        after = looks[looks.index(noted) + 1:]
        self.assertTrue(any(look["note"] is None and re.search(r": [1-9]\d*%$", look["heading"] or "") and not look["striped"]
                            for look in after), looks)

    def test_cancel_removes_the_unfinished_first_backup(self):
        udid = "00008030-CANCELLED001"
        # After its first two bars the stand-in waits a minute before the next: it hangs.
        self.device(udid, {"interval_ms": 60_000})
        self.open_pre_backup()
        self.watch_progress()
        self.session.button("Back Up & Archive").click()
        self.session.wait_for(lambda: (self.archive_root / udid / "Info.plist").exists(), timeout=20)
        self.session.button("Cancel").click()
        self.session.wait_for(lambda: (self.notice("success") or "").startswith("Backup cancelled. Partial files were removed."), timeout=30)
        self.assertIn("Cancelling…", [look["cancel"] for look in self.progress_looks()])
        self.assertFalse((self.archive_root / udid).exists())
        self.assertIsNone(self.session.script(f"return document.querySelector('{FAILURE}')"))
        self.assertEqual(self.archives_of(udid), [])

    def test_a_failed_run_shows_its_message_and_try_again_runs_it_without_the_dialog(self):
        locked = {"stop_at": 10, "error": "Device is password protected. Please unlock and retry"}
        self.device("00008030-LOCKEDFAIL01", locked)
        runs = self.backup_calls()
        self.open_pre_backup()
        self.session.button("Back Up & Archive").click()
        message = "Your iOS device is locked. Unlock it (and enter the passcode if prompted on the device), then try again."
        self.session.wait_for(lambda: self.session.script(f"return document.querySelector('{FAILURE} p')?.textContent") == message, timeout=30)
        self.session.screenshot("backup-failure-block")
        self.assertEqual(self.backup_calls(), runs + 1)
        self.session.button("Try again").click()
        self.session.wait_for(lambda: self.backup_calls() == runs + 2, timeout=20)
        self.assertIsNone(self.session.script("return document.querySelector('[role=dialog]')"))
        self.session.wait_for(lambda: self.session.script(f"return document.querySelector('{FAILURE} p')?.textContent") == message, timeout=30)



class EncryptionFlow(BackupSuite):
    """The encryption switch, and the encrypted run that ends in the save dialog."""

    def test_an_encrypted_device_is_announced_and_its_locked_archive_step_hands_over(self):
        udid = "00008030-ENCRYPTED001"
        self.device(udid, {}, encrypted=True, source=self.encrypted_source)
        self.open_pre_backup(header=True)
        self.assertIn("This backup will be encrypted", self.dialog_text())
        self.session.screenshot("backup-pre-backup-encrypted")
        runs = self.backup_calls()
        self.session.button("Back Up & Archive").click()
        self.wait_until_idle(runs)
        # The back end holds no password for it: no archive yet, and the save dialog asks for it.
        self.assertEqual(self.archives_of(udid), [])
        self.assertIsNone(self.notice("error"))
        self.assertIsNone(self.notice("success"))
        self.session.wait_for(lambda: self.session.script(f"return !!document.querySelector('{SAVE_DIALOG}')"), timeout=10)
        self.assertIn(f"{NAME}'s backup is encrypted, so its archive is too.", self.dialog_text())

        password = self.session.driver.find_element(By.CSS_SELECTOR, f'{SAVE_DIALOG} input[placeholder="Backup password"]')
        password.send_keys("not the password")
        password.send_keys(Keys.ENTER)
        self.session.wait_for(lambda: self.error_line(SAVE_DIALOG) is not None, timeout=30)
        self.assertEqual(self.error_line(SAVE_DIALOG), "Wrong backup password.")
        self.assertEqual(password.get_attribute("value"), "not the password")
        self.assertEqual(self.archives_of(udid), [])
        self.session.screenshot("backup-save-encrypted-archive-error")

        self.session.retype(password, BACKUP_PASSWORD)
        self.session.button("Save Archive").click()
        self.session.wait_for(lambda: (self.notice("success") or "").startswith("Encrypted archive saved."), timeout=60)
        self.assertFalse(self.session.script(f"return !!document.querySelector('{SAVE_DIALOG}')"))
        [made] = self.archives_of(udid)
        listed = {a["id"]: a for a in self.session.value_of("list_archives")}
        [archive_id] = [i for i, a in listed.items() if a["udid"] == udid]
        self.assertTrue(listed[archive_id]["encrypted"])
        self.assertEqual(made.name, listed[archive_id]["timestamp"])
        # The sidebar selects the new archive's row: it carries the archive's id and shows its padlock.
        selected_rows = lambda: self.session.script(
            "const rows = [...document.querySelectorAll('aside [aria-current=true]')];"
            "return rows.map(r => ({id: r.dataset.archiveId ?? null,"
            " locked: !!r.querySelector('[aria-label=\"Encrypted: password required\"]')}))")
        expected = [{"id": archive_id, "locked": True}]
        try:
            self.session.wait_for(lambda: selected_rows() == expected, timeout=20)
        except AssertionError:
            pass  # the check below tells what the sidebar selects instead
        self.assertEqual(selected_rows(), expected)
        # The password went to the back end only: nothing of it in the page's storage.
        self.assertNotIn(BACKUP_PASSWORD, self.session.script("return JSON.stringify(localStorage)"))

    def test_encryption_is_turned_on_from_the_padlock(self):
        udid = "00008030-TURNON000001"
        self.session.write_scenario(self.encryption_scenario(udid, False))
        self.session.reload()
        self.session.wait_for(lambda: self.session.script(PADLOCK) == "Not encrypted", timeout=20)
        self.session.script(CLICK_PADLOCK)
        self.wait_for_encryption_form()
        self.type_into("New backup password", "first choice")
        self.type_into("Confirm password", "first chioce")
        self.assertIn("Passwords don't match.", self.session.script(f"return document.querySelector('{ENCRYPTION_DIALOG}').textContent"))
        self.assertFalse(self.session.button("Turn On Encryption").is_enabled())
        self.session.screenshot("backup-encryption-on-form")

        new_password = "first choice"
        self.type_into("Confirm password", new_password)
        self.assertTrue(self.session.button("Turn On Encryption").is_enabled())
        # From now on the device reports the setting on.
        self.session.write_scenario(self.encryption_scenario(udid, True))
        self.session.button("Turn On Encryption").click()
        self.session.wait_for(lambda: (self.notice("success") or "").startswith("Backup encryption turned on. "), timeout=30)
        self.assertIn(f"backup2 encryption --udid {udid} -- on {new_password}", self.session.tool_calls())
        self.session.wait_for(lambda: self.session.script(PADLOCK) == "Encrypted", timeout=10)
        self.assertFalse(self.session.script(f"return !!document.querySelector('{ENCRYPTION_DIALOG}')"))
        self.assertNotIn(new_password, self.session.script("return JSON.stringify(localStorage)"))

    def test_turning_encryption_off_with_a_wrong_password_keeps_it_on(self):
        udid = "00008030-TURNOFF00001"
        refused = {"stderr": "ERROR: The backup password is wrong (PasswordRequired)\n", "exit": 1}
        self.session.write_scenario(self.encryption_scenario(udid, True, refused))
        self.session.reload()
        self.session.wait_for(lambda: self.session.script(PADLOCK) == "Encrypted", timeout=20)
        self.session.script(CLICK_PADLOCK)
        self.wait_for_encryption_form()
        self.type_into("Current backup password", "a guess")
        self.assertFalse(self.session.button("Turn Off Encryption").is_enabled())
        self.session.driver.find_element(By.CSS_SELECTOR, f"{ENCRYPTION_DIALOG} input[type=checkbox]").click()
        self.session.screenshot("backup-encryption-off-form")
        self.session.button("Turn Off Encryption").click()
        self.session.wait_for(lambda: self.error_line(ENCRYPTION_DIALOG) == "That backup password is incorrect.", timeout=30)
        self.assertEqual(self.session.driver.find_element(
            By.CSS_SELECTOR, f'{ENCRYPTION_DIALOG} input[placeholder="Current backup password"]').get_attribute("value"), "a guess")
        self.assertTrue(self.session.driver.find_element(By.CSS_SELECTOR, f"{ENCRYPTION_DIALOG} input[type=checkbox]").is_selected())
        self.assertEqual(self.session.script(PADLOCK), "Encrypted")
        self.assertIsNone(self.notice("success"))

    def test_encryption_changed_from_the_pre_backup_dialog_is_read_again(self):
        udid = "00008030-FROMDIALOG01"
        self.session.write_scenario(self.encryption_scenario(udid, False))
        self.session.reload()
        self.session.wait_for(lambda: self.session.script(PADLOCK) == "Not encrypted", timeout=20)
        self.open_pre_backup()
        self.assertIn("This backup will NOT be encrypted", self.dialog_text())
        self.session.button("Change encryption (device-wide setting)…").click()
        self.wait_for_encryption_form()
        self.type_into("New backup password", "dialog choice")
        self.type_into("Confirm password", "dialog choice")
        self.session.write_scenario(self.encryption_scenario(udid, True))
        reads = self.session.tool_calls().count(f"lockdown get --udid {udid} --domain com.apple.mobile.backup --key WillEncrypt")
        self.session.button("Turn On Encryption").click()
        self.wait_for_dialog()
        self.assertIn("This backup will be encrypted", self.dialog_text())
        self.session.wait_for(lambda: self.session.tool_calls().count(
            f"lockdown get --udid {udid} --domain com.apple.mobile.backup --key WillEncrypt") > reads, timeout=10)
        self.session.button("Cancel").click()


class QuitDuringBackup(BackupSuite):
    """A close request while a first backup runs, with a stand-in that hangs between its bars. Its
    tests are steps of one home, in order: each quit ends the run and the next start reads what it
    left. The run started by Enter in the pre-backup dialog."""

    UDID = "00008030-QUITDURING01"
    QUESTION = "Quit Velmarinth?"

    def setUp(self) -> None:
        # A step may begin on an ended run, which the step itself starts again.
        if not self.session.app_exited():
            super().setUp()

    def tearDown(self) -> None:
        if not self.session.app_exited():
            super().tearDown()

    def start_hanging_backup(self) -> None:
        # After its first two bars the stand-in waits a minute before the next: it hangs.
        self.device(self.UDID, {"interval_ms": 60_000})
        self.open_pre_backup()
        runs = self.backup_calls()
        # Enter starts the backup: the focus waits on "Back Up & Archive".
        self.session.wait_for(lambda: self.session.script(
            "return document.activeElement?.textContent === 'Back Up & Archive'"), timeout=10)
        self.session.press_keys("main", "Return")
        self.session.wait_for(lambda: self.backup_calls() > runs, timeout=20)
        self.session.wait_for(lambda: (self.archive_root / self.UDID / "Info.plist").exists(), timeout=20)

    def tool_running(self) -> bool:
        return any("pymobiledevice3" in " ".join(cmdline(pid)) for pid in children_of(self.session.pid))

    def answer_question(self, keys: str) -> None:
        box = self.session.wait_for(lambda: self.session.windows_titled(self.QUESTION), timeout=20)[0]
        self.session.press_keys_in(box, keys)
        self.session.wait_for(lambda: not self.session.windows_titled(self.QUESTION), timeout=20)

    def assert_nothing_partial(self) -> None:
        self.assertFalse((self.archive_root / self.UDID).exists())
        self.assertEqual(self.archives_of(self.UDID), [])
        known = self.session.invoke_offline("list_known_backups")
        self.assertTrue(known["ok"], known)
        self.assertNotIn(self.UDID, json.dumps(known["value"]))

    def wait_for_unfinished_notice(self, stopped: bool) -> str:
        def notice() -> str:
            return self.notice("error") or ""
        self.session.wait_for(lambda: notice().startswith("The last backup did not finish"), timeout=30)
        text = notice()
        self.assertIn("when Velmarinth quit" if stopped else "and was cut off", text)
        self.assertIn("Your previous archives are untouched.", text)
        return text

    def test_1_a_close_request_asks_and_keep_running_keeps_the_backup(self):
        self.start_hanging_backup()
        # The title bar's close (a window manager's request), then Ctrl+Q: Enter and Escape keep it.
        self.session.close_by_window_manager("main")
        self.answer_question("Return")
        self.session.press_keys("main", "ctrl+q")
        self.answer_question("Escape")
        time.sleep(1)
        self.assertFalse(self.session.app_exited())
        self.assertTrue(self.tool_running())
        self.assertTrue(self.session.script(f"return !!document.querySelector('{PROGRESS}')"))
        self.assertTrue((self.archive_root / self.UDID / "Info.plist").exists())

    def test_2_stop_and_quit_stops_the_tool_and_leaves_nothing_partial(self):
        tool = [pid for pid in children_of(self.session.pid) if "pymobiledevice3" in " ".join(cmdline(pid))]
        self.session.press_keys("main", "ctrl+q")
        self.answer_question("alt+s")
        self.session.wait_for(self.session.app_exited, timeout=40)
        self.assertTrue(all(not Path(f"/proc/{pid}").exists() for pid in tool), tool)
        self.assert_nothing_partial()

    def test_3_the_next_start_tells_and_sigterm_stops_without_asking(self):
        self.session.start_again()
        self.session.script("localStorage.setItem('vlm.onboarded', '1')")
        self.wait_for_unfinished_notice(stopped=True)
        self.start_hanging_backup()
        os.kill(self.session.pid, signal.SIGTERM)
        self.session.wait_for(self.session.app_exited, timeout=40)
        self.assertEqual(self.session.windows_titled(self.QUESTION), [])
        self.assert_nothing_partial()
        self.session.start_again()
        self.wait_for_unfinished_notice(stopped=True)
        # Told once.
        self.session.reload()
        time.sleep(2)
        self.assertFalse((self.notice("error") or "").startswith("The last backup did not finish"))


class KilledDuringBackup(BackupSuite):
    """The application killed (SIGKILL) while a first backup runs, with a stand-in that leaves a
    child in its group and a setsid() grandchild writing into the live folder: the tool itself dies
    with the application, they do not; the next start ends them before its window shows."""

    UDID = "00008030-KILLEDDURING"

    def test_the_next_start_ends_what_the_killed_run_left_writing(self):
        heartbeat = self.session.root / "heartbeat"
        os.mkfifo(heartbeat)
        beats = os.open(heartbeat, os.O_RDONLY | os.O_NONBLOCK)
        self.addCleanup(os.close, beats)
        ready = self.session.root / "ready"
        self.device(self.UDID, {"interval_ms": 60_000, "descendants": ["writer", "detached"],
                                "heartbeat": str(heartbeat), "ready_file": str(ready)})
        self.open_pre_backup()
        self.session.wait_for(lambda: self.session.script(
            "return document.activeElement?.textContent === 'Back Up & Archive'"), timeout=10)
        self.session.press_keys("main", "Return")
        self.session.wait_for(lambda: ready.exists() and ready.read_text().endswith("\n"), timeout=20)
        left = {int(pid): start_ticks(int(pid)) for pid in ready.read_text().split()[1:]}
        self.assertEqual(len(left), 2)

        os.kill(self.session.pid, signal.SIGKILL)
        self.session.wait_for(self.session.app_exited, timeout=20)
        self.assertTrue(all(start_ticks(pid) == start for pid, start in left.items()), left)
        self.session.start_again()
        # Ended before the page could list or remove the live folder.
        self.assertEqual([pid for pid, start in left.items() if start_ticks(pid) == start], [])
        written = files_below(self.archive_root / self.UDID)
        # Each writer holds the heartbeat for as long as it writes: once it is closed, nothing more came.
        self.session.wait_for(lambda: heartbeat_closed(beats), timeout=20)
        self.assertEqual(files_below(self.archive_root / self.UDID), written)


def start_ticks(pid: int) -> int | None:
    """A running process's start time (/proc/<pid>/stat field 22); None once it is gone or a zombie."""
    try:
        fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
    except OSError:
        return None
    return None if fields[0] == "Z" else int(fields[19])


def heartbeat_closed(fd: int) -> bool:
    """True once no process holds the FIFO's write end (its beats read meanwhile)."""
    try:
        return os.read(fd, 65536) == b""
    except BlockingIOError:
        return False


def files_below(folder: Path) -> dict[str, int]:
    return {str(path): path.stat().st_size for path in folder.rglob("*") if path.is_file()} if folder.exists() else {}


def cmdline(pid: int) -> list[str]:
    try:
        return Path(f"/proc/{pid}/cmdline").read_bytes().decode(errors="replace").split("\0")
    except OSError:
        return []


if __name__ == "__main__":
    run_page_suites(ARGS)
