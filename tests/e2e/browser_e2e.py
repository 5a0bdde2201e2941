"""End-to-end tests of the archive browser: the real executable under Xvfb, on a seeded home.

    browser_e2e.py --app BIN --driver WebKitWebDriver --artifacts DIR --stand-in TOOL [unittest args]

One application run for the suite, on three backups written by `vlm-make-backup --messages
FILE.json`: a plain iOS 18 live backup, an encrypted iOS 14 archive (its live folder removed) and a
legacy iOS 9 live backup (Manifest.mbdb). Each holds contacts with pictures, a conversation of 1,000
messages, a group chat with a tapback that was taken back, and edited, retracted and deleted
messages; the plain one also a conversation with a Hebrew contact (right-to-left text, digits alone,
Devanagari and Thai, a day that turns at local midnight: the application runs in India's time
zone). A loopback page stands in for the web for the link previews. Every scenario reloads the
page and keeps a screenshot in the artifacts folder.
"""

import argparse
import base64
import calendar
import json
import os
import re
import shutil
import struct
import subprocess
import threading
import time
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

from selenium.webdriver.common.action_chains import ActionChains
from selenium.common.exceptions import ElementNotInteractableException, StaleElementReferenceException
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

from page_session import PageSession, PageSuite, ink_in, run_page_suites, settle_briefly

ARGS = argparse.Namespace()

PLAIN = "00008110-BROWSEPLAIN18"
ENCRYPTED = "00008110-BROWSECRYPT14"
LEGACY = "00008110-BROWSELEGACY9"
PASSWORD = "correct horse"
NAMES = {PLAIN: "Plain Eighteen", ENCRYPTED: "Encrypted Fourteen", LEGACY: "Legacy Nine"}

ANN = "+15550100011"
BOB = "+15550100022"
MARKUP_HANDLE = "+15550100033"
MARKUP_MESSAGE = '<img src=x onerror="window.__vlmPwned=1">'
MARKUP_NAME = '<img src=x onerror="window.__vlmPwned=2">'
MARKUP_TITLE = '<img src=x onerror="window.__vlmPwned=3">'
MARKUP_NOTE = '<img src=x onerror="window.__vlmPwned=4">'

APPLE_EPOCH = 978_307_200  # 2001-01-01 UTC in Unix seconds
HOUR = 3600
PARTY = "\U0001F389"

# A Hebrew card whose first name is in brackets, and the conversation with him: right-to-left text
# with Latin words and numbers in it, digits alone, emoji, Devanagari and Thai, and two messages
# eight minutes apart across local midnight in the suite's time zone (India, UTC+5:30).
DAVID = "+972501234567"
DAVID_NAME = "(\u05d3\u05d5\u05d3) \u05db\u05d4\u05df"
HEBREW = "\u05e9\u05dc\u05d5\u05dd Ann, \u05d4\u05e4\u05d2\u05d9\u05e9\u05d4 \u05d1-10:30"
ARABIC = "\u0645\u0631\u062d\u0628\u0627 Bob\u060c \u0627\u0644\u0633\u0627\u0639\u0629 5"
DEVANAGARI = "\u0928\u092e\u0938\u094d\u0924\u0947 \u0926\u0941\u0928\u093f\u092f\u093e"
THAI = "\u0e2a\u0e27\u0e31\u0e2a\u0e14\u0e35\u0e04\u0e23\u0e31\u0e1a"
FAMILY_AND_FLAG = "\U0001F468\u200d\U0001F469\u200d\U0001F467\u200d\U0001F466\U0001F1EC\U0001F1E7"
TIME_ZONE = "Asia/Kolkata"


def apple_seconds(year: int, month: int, day: int) -> int:
    return calendar.timegm((year, month, day, 12, 0, 0)) - APPLE_EPOCH


def png(rgb: tuple[int, int, int], size: int = 8) -> bytes:
    """A small single-colour PNG."""

    def chunk(kind: bytes, data: bytes) -> bytes:
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    rows = b"".join(b"\x00" + bytes(rgb) * size for _ in range(size))
    header = struct.pack(">IIBBBBB", size, size, 8, 2, 0, 0, 0)
    return b"\x89PNG\r\n\x1a\n" + chunk(b"IHDR", header) + chunk(b"IDAT", zlib.compress(rows)) + chunk(b"IEND", b"")


def b64(data: bytes) -> str:
    return base64.b64encode(data).decode()


# A summary blob found by fuzzing the summary reader (tests/fuzz/corpus/app_payload/crash-0056…).
CRAFTED_SUMMARY = ("YnBsaXN0MDDUAQMFDgIEBg9TYW1jEABTdXN0CVNvdHLRBwwIDWcw0gkKCgAAAAAAAAAQAVEx0gkKCwtScnCiCwIIERUXGxwg"
                   "JScsLzIlNjs+AAAAPD8AAQEAAAAAAAAAEAAAAAAAAAAAAAAAAAAAAEE=")


def description(generation: str, url: str) -> dict:
    """The messages and contacts of every backup of the suite; older generations keep what their
    schema can hold."""
    contacts = [
        {"id": 1, "first": "Ann", "last": "Lee", "organization": "Harbor Works", "job_title": "Pilot",
         "note": MARKUP_NOTE, "phones": [{"label": "_$!<Mobile>!$_", "value": ANN}],
         "emails": [{"label": "_$!<Home>!$_", "value": "ann@example.com"}], "pictures": [b64(png((200, 40, 40)))]},
        {"id": 2, "first": "Bob", "last": "Stone", "phones": [{"label": "_$!<Mobile>!$_", "value": BOB}],
         "pictures": [b64(png((40, 40, 200)))]},
        {"id": 3, "first": MARKUP_NAME, "phones": [{"value": MARKUP_HANDLE}]},
    ]
    chats = [
        {"id": 1, "guid": "iMessage;-;" + ANN, "participants": [ANN]},
        {"id": 2, "guid": "iMessage;-;" + BOB, "participants": [BOB]},
        {"id": 3, "guid": "iMessage;+;chat900", "group": True, "display_name": "Crew",
         "participants": [ANN, BOB, MARKUP_HANDLE]},
    ]
    messages = []
    start = apple_seconds(2024, 1, 1)
    for i in range(1000):
        messages.append({"id": i + 1, "guid": f"ANN-{i + 1:04d}", "text": f"Ann message {i + 1}",
                         "is_from_me": i % 2 == 1, "handle": ANN, "date": start + i * HOUR, "chats": [1]})
    day = apple_seconds(2025, 3, 1)

    def bob(n: int, **fields) -> dict:
        record = {"id": 2000 + n, "guid": f"BOB-{n}", "handle": BOB, "date": day + n * 60, "chats": [2]}
        record.update(fields)
        return record

    messages += [
        # Its message_summary_info holds a dictionary key with U+0000, which libplist builds and then
        # aborts on when the key is read: the message shows as it is, and the window stays.
        bob(1, text="Hello Bob", summary_info_base64=CRAFTED_SUMMARY),
        bob(2, text=f"Look at this {url}", is_from_me=True),
        bob(3, text=url),
        bob(4, text="Edited text", is_from_me=True, summary_info=True, date_edited=day + 4 * 60 + 30),
        bob(5, text=None, summary_info=True),
        # Two deleted on the phone, kept in the backup: one box.
        bob(6, text="Deleted one", chats=[], recoverable_chats=[2]),
        bob(7, text="Deleted two", is_from_me=True, chats=[], recoverable_chats=[2]),
        bob(8, text=MARKUP_MESSAGE,
            attachments=[{"filename": "~/Library/SMS/Attachments/ab/01/IMG_0001.png", "mime_type": "image/png",
                          "base64": b64(png((20, 160, 20), 16))}]),
    ]
    group_day = apple_seconds(2025, 6, 1)

    def crew(n: int, handle: str | None, **fields) -> dict:
        record = {"id": 3000 + n, "guid": f"CREW-{n}", "handle": handle, "date": group_day + n * 60, "chats": [3]}
        record.update(fields)
        return record

    messages += [
        crew(1, ANN, text=f"Morning crew {PARTY}"),
        crew(2, BOB, text="Hi all"),
        crew(3, None, text="Hello", is_from_me=True),
        # Ann loves "Hi all", then takes it back; Bob's like of "Hello" stays.
        crew(4, ANN, text="Loved \u201cHi all\u201d", associated_type=2000, associated_guid="p:0/CREW-2"),
        crew(5, ANN, text="Removed a heart from \u201cHi all\u201d", associated_type=3000,
             associated_guid="p:0/CREW-2"),
        crew(6, BOB, text="Liked \u201cHello\u201d", associated_type=2001, associated_guid="p:0/CREW-3"),
        crew(7, MARKUP_HANDLE, text="hey"),
    ]
    if generation == "ios18":
        contacts.append({"id": 4, "first": "(\u05d3\u05d5\u05d3)", "last": "\u05db\u05d4\u05df",
                         "phones": [{"value": DAVID}]})
        chats.append({"id": 4, "guid": "iMessage;-;" + DAVID, "participants": [DAVID]})
        # 18:00 in India on Thursday 10 April 2025 is 12:30 UTC.
        evening = calendar.timegm((2025, 4, 10, 12, 30, 0)) - APPLE_EPOCH

        def david(n: int, minutes: int, text: str, **fields) -> dict:
            record = {"id": 4000 + n, "guid": f"DAVID-{n}", "handle": DAVID, "text": text,
                      "date": evening + minutes * 60, "chats": [4]}
            record.update(fields)
            return record

        messages += [
            david(1, 0, HEBREW),
            david(2, 1, ARABIC, is_from_me=True),
            david(3, 2, "Meeting at 10:30 in Tel Aviv"),
            david(4, 3, "2024"),
            david(5, 4, "10", is_from_me=True),
            david(6, 5, "#1"),
            david(7, 6, FAMILY_AND_FLAG),
            david(8, 5 * 60 + 55, DEVANAGARI),  # 23:55
            david(9, 6 * 60 + 3, THAI),  # 00:03 the next day, 8 minutes later
        ]
    # Tapbacks came with iOS 10; edits, retractions and recoverable deletions with iOS 16.
    if generation in ("ios9", "ios14"):
        messages = [m for m in messages if not m.get("summary_info") and not m.get("recoverable_chats")]
    if generation == "ios9":
        messages = [m for m in messages if "associated_type" not in m]
    return {"generation": generation, "chats": chats, "messages": messages, "contacts": contacts}


def archive_with_password(session: PageSession, udid: str, password: str) -> None:
    """Archives an encrypted live backup: one vlm-invoke run unlocks it, then archives it."""
    requests = [{"cmd": "unlock_backup", "args": {"udid": udid, "password": password}},
                {"cmd": "archive_backup", "args": {"udid": udid}}]
    environment = {**os.environ, **session.environment()}
    environment.pop("VELMARINTH_TEST_DIALOGS", None)
    done = subprocess.run([str(session.tools / "vlm-invoke")], input="".join(json.dumps(r) + "\n" for r in requests),
                          capture_output=True, text=True, env=environment, check=False, timeout=120)
    answers = [json.loads(line) for line in done.stdout.splitlines() if line.startswith('{"ok"')]
    if len(answers) != 2 or not all(answer["ok"] for answer in answers):
        raise AssertionError(f"archiving {udid} failed: {done.stdout} {done.stderr}")


class PreviewPage(BaseHTTPRequestHandler):
    """A web page with preview metadata; the server counts the requests for it."""

    hits: dict[str, int] = {}

    def do_GET(self) -> None:  # noqa: N802 (the standard library's name)
        PreviewPage.hits[self.path] = PreviewPage.hits.get(self.path, 0) + 1
        body = (
            "<html><head>"
            f'<meta property="og:title" content="Harbor news {MARKUP_TITLE.replace(chr(34), "&quot;")}">'
            '<meta property="og:site_name" content="Harbor Gazette">'
            "</head><body>news</body></html>"
        ).encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args) -> None:
        pass


BROWSER = "return !!document.querySelector('[role=listbox][aria-label=\"Conversations\"]')"
REVEALED = ("const list = document.querySelector('[data-testid=message-list]');"
            "return !!list && !list.classList.contains('invisible')")
DRAWN = "return document.querySelectorAll('[data-testid=message-list] [data-message-id]').length"
# No device is connected: the device list is empty rather than failed, so that no notice comes in
# above the pane after the page has started and moves the rows under a click.
NO_DEVICES = {"usbmux list": [{"devices": []}]}


class Browser(PageSuite):
    args = ARGS
    screenshot_prefix = "browser"

    @classmethod
    def seed_home(cls, session: PageSession) -> None:
        cls.server = ThreadingHTTPServer(("127.0.0.1", 0), PreviewPage)
        threading.Thread(target=cls.server.serve_forever, daemon=True).start()
        port = cls.server.server_address[1]
        cls.url = f"http://127.0.0.1:{port}/page.html"
        root = session.location("Archive Drive")
        session.seed_settings([root], default=root)
        session.write_scenario(NO_DEVICES)
        backups = ((PLAIN, "ios18", ()), (ENCRYPTED, "ios14", ("--password", PASSWORD)), (LEGACY, "ios9", ("--legacy",)))
        for udid, generation, extra in backups:
            described = session.root / f"{udid}.json"
            described.write_text(json.dumps(description(generation, cls.url)))
            session.make_live_backup(root, udid, device_name=NAMES[udid], messages=described, extra=extra)
        archive_with_password(session, ENCRYPTED, PASSWORD)
        shutil.rmtree(root / ENCRYPTED)
        # The page's dates are local: a day that is not UTC's shows where its separators fall.
        os.environ["TZ"] = TIME_ZONE
        # Only this page may be fetched on loopback, and only in test builds.
        os.environ["VELMARINTH_LINK_PREVIEW_ALLOW"] = f"127.0.0.1:{port}"

    @classmethod
    def tearDownClass(cls) -> None:
        super().tearDownClass()
        cls.server.shutdown()

    # --- helpers ---

    def open_backup(self, udid: str) -> None:
        """Clicks the device's first backup row in the sidebar (its live backup, or its archive)."""
        # An archive whose live backup is gone is named by its own Info.plist, encrypted or not.
        selector = f'aside section[aria-label="{NAMES[udid]}"] li button'
        self.click_when_there(selector, timeout=20)

    def click_when_there(self, selector: str, timeout: float) -> None:
        """Clicks the first element the selector finds; one replaced or not yet clickable between the
        lookup and the click is looked up again (no click reached the page then)."""

        def click() -> bool:
            rows = self.session.driver.find_elements(By.CSS_SELECTOR, selector)
            if not rows:
                return False
            try:
                rows[0].click()
            except (StaleElementReferenceException, ElementNotInteractableException):
                return False
            return True

        self.session.wait_for(click, timeout=timeout)

    def wait_for_browser(self) -> None:
        self.session.wait_for(lambda: self.session.script(BROWSER), timeout=30)

    def row_titles(self) -> list[str]:
        return self.session.script("return [...document.querySelectorAll('[role=option]')].map((r) => r.title)")

    def open_conversation(self, title: str) -> None:
        option = f'[role=option][title="Open the conversation with {title}"]'
        # The row clicked is the one now selected, and its messages are drawn. A click that lands
        # while the list is still being laid out (the filter chips arrive with the statistics and
        # move the rows) can miss the row: then the row is clicked again, as a user would.
        def selected() -> bool:
            return self.session.script(
                "return document.querySelector(arguments[0])?.getAttribute('aria-selected') === 'true'", option)

        deadline = time.monotonic() + 30
        while True:
            self.click_when_there(option, timeout=30)
            try:
                self.session.wait_for(selected, timeout=5)
                break
            except AssertionError:
                if time.monotonic() > deadline:
                    raise
        self.session.wait_for(lambda: self.session.script(REVEALED), timeout=30)

    def pane_text(self) -> str:
        return self.session.script("return document.querySelector('[data-testid=message-list]')?.textContent ?? ''")

    def assert_nothing_ran(self) -> None:
        self.assertIsNone(self.session.script("return window.__vlmPwned ?? null"))

    # --- scenarios ---

    def test_rows_footer_and_avatars_in_light_and_dark(self):
        self.open_backup(PLAIN)
        self.wait_for_browser()
        # Newest first, as the back end lists them, named once the address book is in.
        expected_titles = [
            "Open the conversation with Crew",
            f"Open the conversation with {DAVID_NAME}",
            "Open the conversation with Bob Stone",
            "Open the conversation with Ann Lee",
        ]
        try:
            self.session.wait_for(lambda: self.row_titles() == expected_titles, timeout=30)
        except AssertionError:
            pass  # the comparison below tells what the rows show
        self.assertEqual(self.row_titles(), expected_titles)
        footer = self.session.script("return document.querySelector('[data-testid=chat-column]').lastElementChild"
                                     ".previousElementSibling.textContent")
        self.assertRegex(footer, r"^4 conversations · [\d,]+ messages")
        self.assertIn("Jan 2024 – Jun 2025", footer)
        # Ann's and Bob's pictures come from the address book; the group shows its size.
        expected = [["Bob Stone", "data:image/png;base64,"], ["Ann Lee", "data:image/png;base64,"]]
        self.session.wait_for(lambda: self.session.script(
            "return [...document.querySelectorAll('[role=option] img')].map((img) => [img.alt, img.src.slice(0, 22)])")
            == expected, timeout=10)
        self.assertEqual(self.session.script("return document.querySelector('[role=option]').textContent.slice(0, 1)"), "3")
        self.open_conversation("Crew")
        self.session.screenshot("browser-light")

        self.session.script("localStorage.setItem('vlm.theme', 'dark')")
        try:
            self.session.reload()
            self.open_backup(PLAIN)
            self.wait_for_browser()
            self.open_conversation("Crew")
            self.session.screenshot("browser-dark")
        finally:
            self.session.script("localStorage.setItem('vlm.theme', 'light')")

    def test_empty_date_fields_look_empty_also_after_a_half_clear(self):
        self.open_backup(PLAIN)
        self.wait_for_browser()
        self.session.driver.find_element(By.CSS_SELECTOR, 'button[aria-label="Search filters"]').click()
        field = lambda label: self.session.driver.find_element(By.CSS_SELECTOR, f'input[aria-label="{label}"]')
        self.session.wait_for(lambda: field("From date").is_displayed(), timeout=10)
        settle_briefly(1)  # the screenshot is drawn apart from the window, a frame or two late
        self.session.screenshot("browser-empty-date-fields")
        self.assertEqual([ink_in(field("From date")), ink_in(field("To date"))], [0, 0])

        # A chosen day shows; one part of it cleared leaves no day, and the field empty once left.
        self.session.script("Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set"
                            ".call(arguments[0], '2024-03-15');"
                            "arguments[0].dispatchEvent(new Event('input', {bubbles: true}))", field("From date"))
        self.session.wait_for(lambda: field("From date").get_attribute("value") == "2024-03-15", timeout=5)
        self.assertGreater(ink_in(field("From date")), 20)
        field("From date").click()
        field("From date").send_keys(Keys.BACK_SPACE)
        self.session.wait_for(lambda: self.session.script("return arguments[0].value", field("From date")) == "",
                              timeout=5)
        self.session.driver.find_element(By.CSS_SELECTOR, 'input[placeholder="Search"]').click()
        settle_briefly(0.5)
        self.assertEqual(ink_in(field("From date")), 0)
        self.assertIsNone(self.session.script(
            "return document.querySelector('[data-testid=search-filters] button[title=\"Remove every search filter\"]')"))

        # The export-all dialog's range, beside "Leave blank to export everything".
        self.session.button("Export all conversations…").click()
        dialog = '[role=dialog][aria-label="Export all conversations"]'
        self.session.wait_for(lambda: self.session.script(f"return !!document.querySelector('{dialog}')"), timeout=10)
        settle_briefly(1)
        self.session.screenshot("browser-export-all-empty-dates")
        for label in ("From", "To"):
            self.assertEqual(ink_in(self.session.driver.find_element(
                By.CSS_SELECTOR, f'{dialog} input[aria-label="{label}"]')), 0, label)
        self.session.driver.switch_to.active_element.send_keys(Keys.ESCAPE)

    def test_group_chat_reactions_names_and_markup(self):
        self.open_backup(PLAIN)
        self.wait_for_browser()
        self.open_conversation("Crew")
        chips = self.session.script(
            "return Object.fromEntries([...document.querySelectorAll('[data-message-id]')].map((m) =>"
            " [m.textContent.includes('Hi all') ? 'hi' : m.textContent.includes('Hello') ? 'hello' : m.dataset.messageId,"
            "  [...m.querySelectorAll('[data-testid=reaction]')].map((c) => c.textContent)]))")
        # The heart was taken back; the like stays.
        self.assertEqual(chips["hi"], [])
        self.assertEqual(chips["hello"], ["👍"])
        # Emoji draw as emoji, in a message and in a reaction, not as empty boxes.
        morning = self.session.driver.find_element(By.CSS_SELECTOR, '[data-message-id="3001"]')
        self.session.assert_glyphs_draw(morning, PARTY)
        like = self.session.driver.find_element(By.CSS_SELECTOR, '[data-testid=reaction]')
        self.session.assert_glyphs_draw(like, "👍")
        text = self.pane_text()
        self.assertIn("Ann Lee", text)
        self.assertIn(MARKUP_NAME, text)
        self.assertNotIn("Loved", text)
        # The senders' pictures beside their first bubbles.
        self.session.wait_for(lambda: self.session.script(
            "return [...document.querySelectorAll('[data-testid=message-list] img')].map((i) => i.alt)")
            == ["Ann Lee", "Bob Stone"], timeout=30)
        self.assert_nothing_ran()

    def test_text_takes_its_own_direction_digits_are_text_and_days_are_local(self):
        self.open_backup(PLAIN)
        self.wait_for_browser()
        self.open_conversation(DAVID_NAME)
        bubbles = self.session.script(
            "return Object.fromEntries([...document.querySelectorAll('[data-testid=message-list] [data-message-id]')]"
            ".map((m) => { const t = m.querySelector('[data-testid=message-text]');"
            " return [m.dataset.messageId, t ? [t.getAttribute('dir'), getComputedStyle(t).direction] : null]; }))")
        # Each bubble reads in the direction of its own first letters, numbers and Latin words inside.
        self.assertEqual(bubbles["4001"], ["auto", "rtl"])
        self.assertEqual(bubbles["4002"], ["auto", "rtl"])
        self.assertEqual(bubbles["4003"], ["auto", "ltr"])
        # "Hebrew Ann, …": the Hebrew word stands right of the Latin one, as a Hebrew reader reads it.
        hebrew_left, latin_left = self.session.script(
            "const t = document.querySelector('[data-message-id=\"4001\"] [data-testid=message-text]');"
            "const walker = document.createTreeWalker(t, NodeFilter.SHOW_TEXT); const node = walker.nextNode();"
            "const box = (from, to) => { const r = document.createRange(); r.setStart(node, from); r.setEnd(node, to);"
            " return r.getBoundingClientRect().left; };"
            "return [box(0, 4), box(5, 8)]")
        self.assertGreater(hebrew_left, latin_left)
        # Digits and "#1" are bubbles of text; a family and a flag are two emoji, drawn large.
        for message_id in ("4004", "4005", "4006"):
            self.assertIsNotNone(bubbles[message_id], message_id)
        self.assertIsNone(bubbles["4007"])
        self.assertEqual(self.session.script(
            "return document.querySelector('[data-message-id=\"4004\"] [data-testid=message-text]').textContent"), "2024")
        # The conversation's name in the list, its header and the avatar's initials (letters only).
        option = f'[role=option][title="Open the conversation with {DAVID_NAME}"]'
        row_title, header_title, initials = self.session.script(
            "const row = document.querySelector(arguments[0]);"
            "const title = row.querySelector('span.truncate[dir=auto]');"
            "const header = [...document.querySelectorAll('h2[dir=auto]')].find((h) => h.textContent === arguments[1]);"
            "return [getComputedStyle(title).direction, header ? getComputedStyle(header).direction : null,"
            " row.querySelector('span[aria-hidden=true]').textContent]", option, DAVID_NAME)
        self.assertEqual([row_title, header_title], ["rtl", "rtl"])
        self.assertEqual(initials, "\u05d3\u05db")
        # A separator before the first message, after the quiet evening, and at local midnight
        # although the answer came eight minutes later (in UTC both are on the 10th).
        separators = self.session.script(
            "return [...document.querySelectorAll('[data-testid=message-list] [data-testid=separator]')]"
            ".map((s) => [s.parentElement.querySelector('[data-message-id]').dataset.messageId, s.textContent])")
        self.assertEqual([message_id for message_id, _ in separators], ["4001", "4008", "4009"])
        # (ICU puts a narrow no-break space before "PM".)
        days = [re.sub(r"\s", " ", text) for _, text in separators[1:]]
        self.assertEqual(days, ["Thu, Apr 10 11:55 PM", "Fri, Apr 11 12:03 AM"])
        # Devanagari and Thai draw in the bubbles and in the list's preview, not as empty boxes.
        self.session.assert_glyphs_draw(
            self.session.driver.find_element(By.CSS_SELECTOR, '[data-message-id="4008"]'), DEVANAGARI)
        self.session.assert_glyphs_draw(
            self.session.driver.find_element(By.CSS_SELECTOR, '[data-message-id="4009"]'), THAI)
        self.session.assert_glyphs_draw(self.session.driver.find_element(By.CSS_SELECTOR, option), THAI)

    def test_load_earlier_three_times_keeps_the_top_message_in_place(self):
        self.open_backup(PLAIN)
        self.wait_for_browser()
        self.open_conversation("Ann Lee")
        self.assertEqual(self.session.script(DRAWN), 300)
        self.assertIn("Ann message 1000", self.pane_text())
        for drawn in (600, 900, 1000):
            top_id, offset = self.session.script(
                "const list = document.querySelector('[data-testid=message-list]'); list.scrollTop = 0;"
                "const first = list.querySelector('[data-message-id]');"
                "return [first.dataset.messageId, first.getBoundingClientRect().top - list.getBoundingClientRect().top]")
            self.session.button("Load earlier messages").click()
            self.session.wait_for(lambda: self.session.script(DRAWN) == drawn, timeout=20)
            after = self.session.script(
                "const list = document.querySelector('[data-testid=message-list]');"
                "return document.querySelector(`[data-message-id=\"${arguments[0]}\"]`).getBoundingClientRect().top"
                " - list.getBoundingClientRect().top", top_id)
            self.assertLessEqual(abs(after - offset), 1, f"the top message moved after the press to {drawn}")
        self.assertFalse(self.session.script(
            "return [...document.querySelectorAll('button')].some((b) => b.textContent === 'Load earlier messages')"))
        self.assertIn("Ann message 1", self.pane_text())

    def test_the_message_list_takes_the_focus_by_tab_and_scrolls_by_keys(self):
        self.open_backup(PLAIN)
        self.wait_for_browser()
        self.open_conversation("Ann Lee")
        driver = self.session.driver
        list_state = ("const list = document.querySelector('[data-testid=message-list]');"
                      "return {focused: document.activeElement === list, top: list.scrollTop,"
                      " below: list.scrollHeight - list.clientHeight - list.scrollTop}")
        self.session.wait_for(lambda: self.session.script(list_state)["below"] <= 2, timeout=10)
        # From the header's Print button Tab walks into the list itself, before anything inside it
        # (the first of which is "Load earlier messages", at the top).
        self.session.script("[...document.querySelectorAll('[data-testid=conversation-header] button')]"
                            ".find((b) => b.textContent === 'Print').focus()")
        passed = []
        for _ in range(15):
            ActionChains(driver).send_keys(Keys.TAB).perform()
            if self.session.script(list_state)["focused"]:
                break
            passed.append(self.session.script("return document.activeElement.textContent"))
        else:
            self.fail(f"Tab never reached the message list; it went through {passed}")
        self.assertNotIn("Load earlier messages", passed)
        self.assertEqual(self.session.script("const list = document.activeElement;"
                                             "return [list.getAttribute('role'), list.getAttribute('aria-label')]"),
                         ["region", "Messages"])
        # Its focus ring shows, inside its edge.
        ring = self.session.script("const s = getComputedStyle(document.activeElement);"
                                   "return [s.outlineStyle, s.outlineWidth, s.outlineOffset]")
        self.assertEqual(ring, ["solid", "2px", "-2px"])
        # Page Up scrolls up from the bottom, once more further; End goes back to the newest.
        at_bottom = self.session.script(list_state)["top"]
        ActionChains(driver).send_keys(Keys.PAGE_UP).perform()
        self.session.wait_for(lambda: self.session.script(list_state)["top"] < at_bottom - 100, timeout=10)
        once = self.session.wait_for(lambda: self.steady(list_state))
        ActionChains(driver).send_keys(Keys.PAGE_UP).perform()
        self.session.wait_for(lambda: self.session.script(list_state)["top"] < once - 100, timeout=10)
        settle_briefly(0.5)
        self.session.screenshot("browser-message-list-focused")
        ActionChains(driver).send_keys(Keys.END).perform()
        self.session.wait_for(lambda: self.session.script(list_state)["below"] <= 2, timeout=10)
        self.assertTrue(self.session.script(list_state)["focused"])
        self.assertEqual(self.session.script(DRAWN), 300)

    def steady(self, script: str) -> float | None:
        """The list's scroll position once two readings a moment apart agree (a smooth scroll ended)."""
        first = self.session.script(script)["top"]
        settle_briefly(0.2)
        return first if self.session.script(script)["top"] == first else None

    def test_at_the_smallest_window_nothing_scrolls_sideways_and_the_header_keeps_its_actions(self):
        driver = self.session.driver
        before = driver.get_window_rect()
        driver.set_window_rect(width=800, height=650)
        try:
            self.session.wait_for(lambda: self.session.script("return innerWidth") == 800, timeout=10)
            self.open_backup(PLAIN)
            self.wait_for_browser()
            self.open_conversation("Crew")
            settle_briefly(0.5)
            # Nothing that scrolls has more to show sideways, the filter chips' own row apart.
            sideways = self.session.script(
                "return [...document.querySelectorAll('*')].filter((e) => {"
                " const s = getComputedStyle(e);"
                " return ['auto', 'scroll'].includes(s.overflowX) && e.scrollWidth > e.clientWidth + 1"
                "  && e.dataset.testid !== 'filter-chips'; }).map((e) => e.className)")
            self.assertEqual(sideways, [])
            self.assertLessEqual(self.session.script("return document.documentElement.scrollWidth"), 800)
            header = self.session.script(
                "const bar = document.querySelector('[data-testid=conversation-header]').getBoundingClientRect();"
                "const parts = [...document.querySelectorAll('[data-testid=conversation-header] h2,"
                " [data-testid=conversation-header] button')];"
                "return {bar: [bar.left, bar.right], parts: parts.map((p) => {"
                " const r = p.getBoundingClientRect(); return [p.textContent, r.left, r.right]; })}")
            left, right = header["bar"]
            self.assertLessEqual(right, 800)
            for text, start, end in header["parts"]:
                self.assertGreaterEqual(start, left, text)
                self.assertLessEqual(end, right, text)
            title = next(part for part in header["parts"] if part[0] == "Crew")
            self.assertGreater(title[2] - title[1], 30, "the title has no room")
            self.assertIn("Print", [part[0] for part in header["parts"]])
            # The participants' chips stay inside the details header, left of its buttons.
            chips = self.session.script(
                "const head = document.querySelector('[data-testid=details-header]');"
                "const collapse = head.querySelector('button[aria-label=Collapse]').getBoundingClientRect();"
                "return [...head.querySelectorAll('button[title^=\"View \"]')].map((c) =>"
                " c.getBoundingClientRect().right <= collapse.left)")
            self.assertTrue(chips)
            self.assertTrue(all(chips))
            self.session.screenshot("browser-smallest-window")
        finally:
            driver.set_window_rect(width=before["width"], height=before["height"])

    def test_edits_retractions_and_the_deleted_view(self):
        self.open_backup(PLAIN)
        self.wait_for_browser()
        self.open_conversation("Bob Stone")
        text = self.pane_text()
        self.assertIn("Hello Bob", text)
        self.assertIn("Edited", text)
        self.assertIn("This message was removed", text)
        self.assertNotIn("Deleted one", text)
        self.assertIn(MARKUP_MESSAGE, text)

        deleted = self.session.wait_for(lambda: next((b for b in self.session.driver.find_elements(By.TAG_NAME, "button")
                                                      if b.text.strip().endswith("Deleted")), None))
        deleted.click()
        self.session.wait_for(lambda: self.row_titles() == ["Open the conversation with Bob Stone"])
        # Bob's conversation has deleted messages, so it stays open, now showing only those.
        self.session.wait_for(lambda: self.session.script(DRAWN) == 2, timeout=10)
        boxes = self.session.script("return [...document.querySelectorAll('[data-testid=deleted-box]')].map((b) => b.textContent)")
        self.assertEqual(len(boxes), 1)
        self.assertIn("Deleted one", boxes[0])
        self.assertIn("Deleted two", boxes[0])
        self.assertTrue(boxes[0].endswith("Deleted on iPhone"))
        self.session.wait_for_text("Showing messages deleted on device, kept in this archive", "main")
        self.session.screenshot("browser-deleted-view")

    def test_a_link_preview_card_from_one_request_for_two_bubbles(self):
        self.open_backup(PLAIN)
        self.wait_for_browser()
        # The first scenario (in name order) that opens Bob's conversation, so the page is the first to ask.
        self.open_conversation("Bob Stone")
        cards = self.session.wait_for(lambda: self.session.script(
            "const cards = [...document.querySelectorAll('[data-testid=link-preview]')].map((c) => c.textContent);"
            "return cards.length === 2 ? cards : null"), timeout=20)
        self.assertIn(f"Harbor news {MARKUP_TITLE}", cards[0])
        self.assertIn("Harbor Gazette", cards[0])
        self.assertEqual(PreviewPage.hits.get("/page.html"), 1)
        # With a card the URL itself is not repeated; the words beside it stay.
        text = self.pane_text()
        self.assertIn("Look at this", text)
        self.assertNotIn(self.url, text.replace(f"Harbor news {MARKUP_TITLE}", ""))
        self.assert_nothing_ran()

    def test_a_contact_card_value_is_copied_to_the_clipboard(self):
        if shutil.which("xclip") is None:
            self.skipTest("xclip is not installed (scripts/install-deps installs it)")
        self.open_backup(PLAIN)
        self.wait_for_browser()
        self.open_conversation("Ann Lee")
        self.click_when_there('button[title="View Ann Lee\'s contact card"]', timeout=30)
        self.session.wait_for(lambda: self.session.driver.find_elements(
            By.CSS_SELECTOR, '[role=dialog][aria-label="Contact card for Ann Lee"] [aria-label="Copy phone"]'), timeout=30)
        dialog = self.session.driver.find_element(By.CSS_SELECTOR, '[role=dialog][aria-label="Contact card for Ann Lee"]')
        self.assertIn(MARKUP_NOTE, self.session.text_of(dialog))
        copy = dialog.find_element(By.CSS_SELECTOR, '[aria-label="Copy phone"]')
        ActionChains(self.session.driver).move_to_element(copy).click().perform()
        self.session.wait_for(lambda: dialog.find_elements(By.CSS_SELECTOR, '[aria-label="Copied"]'), timeout=15)
        pasted = subprocess.run(["xclip", "-o", "-selection", "clipboard"], capture_output=True, text=True, timeout=10)
        self.assertEqual(pasted.stdout, "+1 (555) 010-0011")
        self.session.screenshot("browser-card")
        self.assert_nothing_ran()
        self.session.button("Close").click()

    def test_the_encrypted_archive_asks_for_its_password_and_opens_after_the_list(self):
        # The back end remembers a password for the run: this is the only scenario that unlocks.
        self.open_backup(ENCRYPTED)
        self.session.wait_for_text("Encrypted Backup", "main", timeout=30)
        field = self.session.driver.find_element(By.CSS_SELECTOR, 'input[placeholder="Backup password"]')
        self.assertEqual(self.session.script("return document.activeElement.placeholder"), "Backup password")
        field.send_keys("wrong guess", Keys.ENTER)
        error = self.session.wait_for(lambda: self.session.script(
            "return document.querySelector('main .text-red-600')?.textContent ?? null"), timeout=60)
        self.assertTrue(error)
        self.assertEqual(field.get_attribute("value"), "wrong guess")
        self.session.screenshot("browser-password-form")

        # From here on every change of the page is noted: the form must stay, under its overlay,
        # until the conversation list is there.
        self.session.script(
            "window.__vlmStates = [];"
            "const note = () => window.__vlmStates.push([!!document.querySelector('input[placeholder=\"Backup password\"]'),"
            " document.body.textContent.includes('Unlocking & decrypting…') || document.body.textContent.includes('Opening your messages…'),"
            " !!document.querySelector('[role=listbox][aria-label=\"Conversations\"]')]);"
            "new MutationObserver(note).observe(document.body, {subtree: true, childList: true, characterData: true});")
        self.session.retype(field, PASSWORD)
        self.session.button("Unlock").click()
        self.wait_for_browser()
        states = self.session.script("return window.__vlmStates")
        first_list = next(i for i, state in enumerate(states) if state[2])
        self.assertTrue(all(state[0] for state in states[:first_list]), "the form went away before the list came")
        self.assertTrue(any(state[1] for state in states[:first_list]), "no overlay while unlocking")
        self.assertFalse(states[first_list][0])
        self.session.wait_for(lambda: not self.session.script(
            "return document.body.textContent.includes('Opening your messages…')"), timeout=10)
        self.assertEqual(len(self.row_titles()), 3)
        self.open_conversation("Ann Lee")
        self.assertEqual(self.session.script(DRAWN), 300)

    def test_a_legacy_backup_reads_its_conversations_and_pictures(self):
        self.open_backup(LEGACY)
        self.wait_for_browser()
        # The address book is read beside the list: the rows take the names once it is in.
        try:
            self.session.wait_for(lambda: "Open the conversation with Ann Lee" in self.row_titles(), timeout=30)
        except AssertionError:
            pass  # the checks below tell what the rows show
        titles = self.row_titles()
        self.assertIn("Open the conversation with Ann Lee", titles)
        self.assertIn("Open the conversation with Crew", titles)
        self.session.wait_for(lambda: self.session.script(
            "return [...document.querySelectorAll('[role=option] img')].some((i) => i.alt === 'Ann Lee')"), timeout=10)
        self.open_conversation("Ann Lee")
        self.assertEqual(self.session.script(DRAWN), 300)
        self.assertIn("Ann message 1000", self.pane_text())


if __name__ == "__main__":
    run_page_suites(ARGS)
