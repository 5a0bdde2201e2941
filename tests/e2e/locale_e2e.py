"""End-to-end tests of the application under a translated desktop: the real executable under Xvfb.

    locale_e2e.py --app BIN --driver WebKitWebDriver --artifacts DIR --stand-in TOOL GermanDesktop|TurkishDesktop|JapaneseDesktop

One application run per suite, with TZ=UTC and LANG=LC_ALL= de_DE.UTF-8 (GTK's own words in German,
a decimal comma), tr_TR.UTF-8 (where i and I change case apart) or ja_JP.UTF-8 (a CJK face for
sans-serif, a clock without a leading zero), on one live backup written by
`vlm-make-backup --messages FILE.json`: Ayşe Işık's conversation, whose messages came at 08:05,
and an unnamed group led by an Arabic name. Each run exports the conversation through Export ▾ ›
PDF… (GTK's file printer carries a translated name) and reads the file back with pdftotext, and
reads the page's clock, counts and titles. The PDFs written and a screenshot of each scenario stay
in the artifacts folder.
"""

import argparse
import calendar
import json
import os
import re
import subprocess
from pathlib import Path

from selenium.webdriver.common.by import By

from page_session import PageSession, PageSuite, run_page_suites

ARGS = argparse.Namespace()

UDID = "00008110-LOCALES00001"
DEVICE = "Locale Phone"
AYSE, MOHAMMED, ANN, BOB = "+905321234567", "+966501234567", "+15550100011", "+15550100022"
AYSE_NAME, MOHAMMED_NAME = "Ayşe Işık", "محمد العتيبي"
APPLE_EPOCH = 978_307_200
TEXTS = ["Günaydın, İstanbul'da hava ILIK", "ışık 3,5 km uzakta", "Bis später am Bahnhof"]

REVEALED = ("const list = document.querySelector('[data-testid=message-list]');"
            "return !!list && !list.classList.contains('invisible')")
HEADER_READY = ("const bar = document.querySelector('[data-testid=conversation-header]');"
                "return !!bar && [...bar.querySelectorAll('button')].some((b) => b.textContent.trim() === 'Print')")


def apple_seconds(hour: int, minute: int) -> int:
    return calendar.timegm((2025, 5, 1, hour, minute, 0)) - APPLE_EPOCH


def description() -> dict:
    messages = [{"id": n + 1, "guid": f"LOC-{n + 1}", "text": text, "handle": AYSE, "is_from_me": n == 1,
                 "date": apple_seconds(8, 5) + n * 120 * 60, "chats": [1]} for n, text in enumerate(TEXTS)]
    messages.append({"id": 10, "guid": "LOC-10", "text": "Merhaba herkese", "handle": MOHAMMED,
                     "date": apple_seconds(9, 30), "chats": [2]})
    chats = [{"id": 1, "guid": "iMessage;-;" + AYSE, "participants": [AYSE]},
             {"id": 2, "guid": "chat-locale-group", "group": True, "participants": [MOHAMMED, ANN, BOB]}]
    contacts = [{"id": 1, "first": "Ayşe", "last": "Işık", "phones": [{"value": AYSE}]},
                {"id": 2, "first": "محمد", "last": "العتيبي", "phones": [{"value": MOHAMMED}]},
                {"id": 3, "first": "Ann", "last": "Lee", "phones": [{"value": ANN}]},
                {"id": 4, "first": "Bob", "last": "Stone", "phones": [{"value": BOB}]}]
    return {"generation": "ios18", "chats": chats, "messages": messages, "contacts": contacts}


def pdf_text(path: Path) -> str:
    return subprocess.run(["pdftotext", "-enc", "UTF-8", "-layout", str(path), "-"], check=True,
                          capture_output=True, timeout=120).stdout.decode()


class DesktopLocale:
    """The scenarios of every suite; `locale` is the desktop's, `clock` how it writes 08:05."""

    locale: str
    clock: str
    args = ARGS
    session: PageSession

    @classmethod
    def seed_home(cls, session: PageSession) -> None:
        os.environ["TZ"] = "UTC"
        os.environ["LANG"] = os.environ["LC_ALL"] = cls.locale
        # LANGUAGE would choose GTK's translations over LANG.
        os.environ.pop("LANGUAGE", None)
        cls.artifacts = Path(ARGS.artifacts)
        root = session.location("Locale Drive")
        session.seed_settings([root], default=root)
        session.write_scenario({"usbmux list": [{"devices": []}]})
        described = session.root / "locales.json"
        described.write_text(json.dumps(description(), ensure_ascii=False))
        session.make_live_backup(root, UDID, device_name=DEVICE, messages=described)

    def open_conversation(self, title: str) -> None:
        self.session.open_device_row(DEVICE)
        self.session.open_conversation_row(
            title, lambda: self.session.script(REVEALED) and self.session.script(HEADER_READY))

    def assert_clock(self, text: str) -> None:
        """The messages' 08:05 as the locale's clock writes it, and never in the other form."""
        other = "8:05" if self.clock == "08:05" else "08:05"
        self.assertRegex(text, rf"(?<![\d:]){self.clock}(?!\d)")
        self.assertNotRegex(text, rf"(?<![\d:]){other}(?!\d)")

    def press(self, selector: str, text: str) -> None:
        self.session.wait_for(lambda: next(
            (b for b in self.session.driver.find_elements(By.CSS_SELECTOR, selector) if b.text.strip() == text),
            None), timeout=20).click()

    def requests(self, dialog: str) -> list[dict]:
        return [r["request"] for r in self.session.dialog_requests() if r["dialog"] == dialog]

    def test_pdf_export_from_the_export_menu(self):
        self.open_conversation(AYSE_NAME)
        pdf = self.artifacts / f"locale-{self.locale.split('.')[0]}.pdf"
        pdf.unlink(missing_ok=True)
        messages = len(self.requests("message"))
        self.session.script_answers({"dialog": "save", "answer": str(pdf)}, {"dialog": "message", "answer": "Ok"})
        self.press("[data-testid=conversation-header] button", "Export ▾")
        self.press('[role=menu][aria-label="Export conversation"] [role=menuitem]', "PDF…")
        self.session.wait_for(lambda: len(self.requests("message")) > messages, timeout=180, interval=0.2)
        message = self.requests("message")[messages]
        self.assertEqual((message["title"], message["message"]), ("Export complete", f"Saved {pdf.name}."))
        self.assertEqual(pdf.read_bytes()[:5], b"%PDF-")
        text = pdf_text(pdf)
        for part in (AYSE_NAME, "3 messages", *TEXTS):
            self.assertIn(part, text)
        # The head lines' clock as the locale writes it.
        self.assert_clock(text)

    def test_the_page_in_english_with_the_locale_clock_and_isolated_names(self):
        self.assertTrue(self.session.script("return navigator.language").startswith(self.locale[:2]))
        self.open_conversation(AYSE_NAME)
        self.assert_clock(self.session.script("return document.querySelector('main').textContent"))
        footer = self.session.script("return document.body.textContent")
        self.assertIn("2 conversations · 4 messages", footer)
        # The unnamed group: the Arabic name isolated, the "+2" after it in the page's direction.
        row = self.session.wait_for(lambda: self.session.script(
            "const row = document.querySelector(arguments[0]);"
            "const bdi = row?.querySelector('bdi');"
            "return bdi ? [bdi.textContent, bdi.parentElement.textContent, bdi.parentElement.getAttribute('dir')] : null",
            f'[role=option][title="Open the conversation with {MOHAMMED_NAME} +2"]'), timeout=20)
        self.assertEqual(row, [MOHAMMED_NAME, f"{MOHAMMED_NAME} +2", None])
        self.assertIsNone(re.search(r"[\u0660-\u0669]", footer))


class GermanDesktop(DesktopLocale, PageSuite):
    locale = "de_DE.UTF-8"
    clock = "08:05"
    screenshot_prefix = "locale-de"


class TurkishDesktop(DesktopLocale, PageSuite):
    locale = "tr_TR.UTF-8"
    clock = "08:05"
    screenshot_prefix = "locale-tr"


# Under Japanese, sans-serif is the CJK face: the print layout's Latin text and digits must still
# reach the PDF as text.
class JapaneseDesktop(DesktopLocale, PageSuite):
    locale = "ja_JP.UTF-8"
    clock = "8:05"
    screenshot_prefix = "locale-ja"


if __name__ == "__main__":
    run_page_suites(ARGS)
