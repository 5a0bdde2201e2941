"""End-to-end tests of exporting and printing conversations: the real executable and back end under Xvfb.

    export_e2e.py --app BIN --driver WebKitWebDriver --artifacts DIR --stand-in TOOL [unittest args]

One application run for the suite, with TZ=UTC and LANG=en_US.UTF-8, on two live backups: "Export
Phone", written by `vlm-make-backup --messages FILE.json` (Ann Lee's short conversation with a
quote, a line break, a formula-like text, a tapback, a photo, an undated and two deleted messages;
three contacts named Mom, Mom and MOM; Photo Pal's 200 messages with five photos made by ffmpeg),
and "Big Phone", whose 100,000-message conversation takes long enough to load to press a menu key
meanwhile. Save and folder dialogs answer from the host's test mode; a stand-in RFC 3161 authority
on 127.0.0.1 (openssl ts) signs the verified exports or, switched off, drops the connection. The
PDFs written and a screenshot of each scenario, the Export menu and the export-all dialog stay in
the artifacts folder.
"""

import argparse
import base64
import calendar
import http.server
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import threading
import zipfile
from pathlib import Path

from selenium.common.exceptions import WebDriverException
from selenium.webdriver.common.by import By

from page_session import PageSession, PageSuite, run_page_suites, settle_briefly

ARGS = argparse.Namespace()

UDID = "00008110-EXPORTS00001"
BIG_UDID = "00008110-EXPORTSBIG01"
DEVICE = "Export Phone"
BIG_DEVICE = "Big Phone"
ANN = "+15550100011"
MOM_ONE, MOM_TWO, MOM_CAPS = "+15550100031", "+15550100032", "+15550100033"
PAL = "+15550100044"
APPLE_EPOCH = 978_307_200
FOLDER = "~/Library/SMS/Attachments"
PHOTO_MESSAGES = (10, 50, 100, 150, 190)

BROWSER = "return !!document.querySelector('[role=listbox][aria-label=\"Conversations\"]')"
REVEALED = ("const list = document.querySelector('[data-testid=message-list]');"
            "return !!list && !list.classList.contains('invisible')")
# A date field set the way a person's typing would reach React.
SET_DATE = """
const [label, value] = arguments;
const input = document.querySelector(`[role=dialog] input[aria-label="${label}"]`);
Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(input, value);
input.dispatchEvent(new Event('input', {bubbles: true}));
input.dispatchEvent(new Event('change', {bubbles: true}));
"""

# Records which of the given texts appear anywhere in the page from now on, however briefly.
WATCH_TEXTS = """
const texts = arguments[0];
window.__vlmSeenTexts = new Set();
window.__vlmTextWatch?.disconnect();
const look = () => {
  const now = document.body.textContent;
  for (const text of texts) if (now.includes(text)) window.__vlmSeenTexts.add(text);
};
window.__vlmTextWatch = new MutationObserver(look);
window.__vlmTextWatch.observe(document.body, {childList: true, subtree: true, characterData: true});
"""
# Whether the messages were still loading as each "export-csv" item reached the test's listener.
WATCH_MENU_WHILE_LOADING = """
window.__vlmMenuWhileLoading = [];
const inner = window.__VLM_EVENT__;
window.__VLM_EVENT__ = (id, data) => {
  if (id >= 900000 && data?.payload === 'export-csv') {
    window.__vlmMenuWhileLoading.push(document.querySelector('main').textContent.includes('Loading messages…'));
  }
  inner(id, data);
};
"""
SEEN_TEXTS = "return [...(window.__vlmSeenTexts ?? [])].sort()"

# What the page writes for Ann Lee's conversation (en-US, UTC): the tapback is no row, the two
# messages deleted on the device are left out, the formula-like text stays text in the spreadsheet.
ANN_CSV = (
    '"Date","From","Text","Attachments"\r\n'
    '"","Ann Lee (+15550100011)","no date",""\r\n'
    '"Thu, May 1, 2025, 12:01 PM","Ann Lee (+15550100011)","She said ""hi""\nthen left",""\r\n'
    '"Thu, May 1, 2025, 12:02 PM","Me","\'=HYPERLINK(""http://evil.example"",""open"")",""\r\n'
    '"Thu, May 1, 2025, 12:04 PM","Ann Lee (+15550100011)","","IMG_0001.JPG"'
)
# In the text, names are set apart (U+2068 … U+2069) so that their direction stays their own.
ANN_TEXT_ENTRIES = (
    " \u2068Ann Lee\u2069 (+15550100011): no date\n\n"
    'Thu, May 1, 2025, 12:01 PM \u2068Ann Lee\u2069 (+15550100011): She said "hi"\nthen left\n\n'
    'Thu, May 1, 2025, 12:02 PM Me: =HYPERLINK("http://evil.example","open")\n\n'
    "Thu, May 1, 2025, 12:04 PM \u2068Ann Lee\u2069 (+15550100011): \n  Attachments: IMG_0001.JPG"
)
ANN_TEXT = ANN_TEXT_ENTRIES + "\n[2 messages deleted on device omitted from this export]\n"

OFFLINE = "No trusted timestamp was added (you appear to be offline). Integrity is still fully verifiable; only the time is unattested."
TIMESTAMPED = "A trusted timestamp is included. Anyone can verify the package with the steps in VERIFY.txt, no Velmarinth needed."


def apple_seconds(year: int, month: int, day: int, minute: int = 0) -> int:
    return calendar.timegm((year, month, day, 12, minute, 0)) - APPLE_EPOCH


def tool(*command: str, **options) -> subprocess.CompletedProcess:
    return subprocess.run(command, check=True, capture_output=True, timeout=120, **options)


def pdf_text(path: Path) -> str:
    return tool("pdftotext", "-enc", "UTF-8", "-layout", str(path), "-").stdout.decode()


def pdf_pages(path: Path) -> int:
    info = tool("pdfinfo", str(path)).stdout.decode()
    return int(next(line.split()[1] for line in info.splitlines() if line.startswith("Pages:")))


def pdf_images(path: Path) -> list[list[str]]:
    """The rows of `pdfimages -list` below its two heading lines."""
    listed = tool("pdfimages", "-list", str(path)).stdout.decode().splitlines()[2:]
    return [row.split() for row in listed if row.strip()]


def make_photos(folder: Path) -> list[bytes]:
    """Five different JPEG pictures, 320x240, made by ffmpeg."""
    photos = []
    for n in range(len(PHOTO_MESSAGES)):
        target = folder / f"photo{n}.jpg"
        tool("ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
             f"testsrc=size=320x240:rate=1:duration={n + 1}", "-vf", f"select=eq(n\\,{n})", "-frames:v", "1",
             str(target))
        photos.append(target.read_bytes())
    return photos


def description(photos: list[bytes]) -> dict:
    def photo(name: str, data: bytes) -> dict:
        return {"filename": f"{FOLDER}/{name[:2].lower()}/{name}", "mime_type": "image/jpeg",
                "base64": base64.b64encode(data).decode()}

    def message(n: int, handle: str, chat: int, date: int, text: str | None, **extra) -> dict:
        return {"id": n, "guid": f"EXP-{n}", "text": text, "handle": handle, "date": date, "chats": [chat], **extra}

    may_first = apple_seconds(2025, 5, 1)
    messages = [
        message(1, ANN, 1, may_first + 60, 'She said "hi"\nthen left'),
        message(2, ANN, 1, may_first + 120, '=HYPERLINK("http://evil.example","open")', is_from_me=True),
        message(3, ANN, 1, may_first + 180, "Loved \u201cShe said\u201d", associated_type=2000,
                associated_guid="p:0/EXP-1"),
        message(4, ANN, 1, may_first + 240, "\ufffc", attachments=[photo("IMG_0001.JPG", photos[0])]),
        message(5, ANN, 1, 0, "no date"),
        message(6, ANN, 1, may_first + 300, "gone one", chats=[], recoverable_chats=[1]),
        message(7, ANN, 1, may_first + 360, "gone two", chats=[], recoverable_chats=[1]),
        message(11, MOM_ONE, 2, apple_seconds(2025, 5, 20), "mom number one says hello"),
        message(12, MOM_TWO, 3, apple_seconds(2025, 5, 10), "mom number two says hello"),
        message(13, MOM_CAPS, 4, apple_seconds(2025, 3, 10), "loud mom says hello"),
    ]
    june = apple_seconds(2025, 6, 1)
    for n in range(1, 201):
        attachments = []
        if n in PHOTO_MESSAGES:
            index = PHOTO_MESSAGES.index(n)
            attachments = [photo(f"PAL_{index:04d}.JPG", photos[index])]
        messages.append(message(1000 + n, PAL, 5, june + n * 60, f"Photo message {n}", is_from_me=n % 2 == 0,
                                attachments=attachments))
    chats = [{"id": 1, "guid": "iMessage;-;" + ANN, "participants": [ANN]},
             {"id": 2, "guid": "iMessage;-;" + MOM_ONE, "participants": [MOM_ONE]},
             {"id": 3, "guid": "iMessage;-;" + MOM_TWO, "participants": [MOM_TWO]},
             {"id": 4, "guid": "iMessage;-;" + MOM_CAPS, "participants": [MOM_CAPS]},
             {"id": 5, "guid": "iMessage;-;" + PAL, "participants": [PAL]}]
    contacts = [{"id": 1, "first": "Ann", "last": "Lee", "phones": [{"value": ANN}]},
                {"id": 2, "first": "Mom", "phones": [{"value": MOM_ONE}]},
                {"id": 3, "first": "Mom", "phones": [{"value": MOM_TWO}]},
                {"id": 4, "first": "MOM", "phones": [{"value": MOM_CAPS}]},
                {"id": 5, "first": "Photo", "last": "Pal", "phones": [{"value": PAL}]}]
    return {"generation": "ios18", "chats": chats, "messages": messages, "contacts": contacts}


class TimestampAuthority:
    """An RFC 3161 authority on 127.0.0.1 signing with its own test CA through `openssl ts`; while
    `online` is off it drops every connection unanswered, as an unreachable one would."""

    def __init__(self, folder: Path) -> None:
        self.folder = folder
        folder.mkdir(parents=True)
        self.online = False
        self.requests = 0
        at = lambda name: str(folder / name)  # noqa: E731
        tool("openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
             at("ca.key"), "-out", at("ca.crt"), "-subj", "/CN=Test Root", "-days", "3", "-addext",
             "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign,cRLSign")
        tool("openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes", "-keyout",
             at("tsa.key"), "-out", at("tsa.csr"), "-subj", "/CN=Test TSA")
        (folder / "tsa.ext").write_text(
            "basicConstraints=CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=critical,timeStamping\n")
        tool("openssl", "x509", "-req", "-in", at("tsa.csr"), "-CA", at("ca.crt"), "-CAkey", at("ca.key"),
             "-CAcreateserial", "-out", at("tsa.crt"), "-days", "3", "-extfile", at("tsa.ext"))
        (folder / "serial").write_text("01\n")
        (folder / "tsa.cnf").write_text(
            "[ tsa ]\ndefault_tsa = tsa_config\n[ tsa_config ]\nserial = %s\ncrypto_device = builtin\n"
            "signer_digest = sha256\ndefault_policy = 1.2.3.4.1\ndigests = sha256\naccuracy = secs:1\n"
            "ordering = no\ntsa_name = no\ness_cert_id_chain = no\ness_cert_id_alg = sha256\n" % at("serial"))
        authority = self

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_POST(self) -> None:  # noqa: N802
                authority.requests += 1
                query = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                if not authority.online:
                    self.close_connection = True
                    self.connection.close()
                    return
                reply = authority.reply(query)
                self.send_response(200 if reply else 500)
                self.send_header("Content-Type", "application/timestamp-reply")
                self.send_header("Content-Length", str(len(reply)))
                self.end_headers()
                self.wfile.write(reply)

            def log_message(self, *args) -> None:
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()
        self.url = "http://127.0.0.1:%d/tsr" % self.server.server_address[1]

    def reply(self, query: bytes) -> bytes:
        query_file, reply_file = self.folder / "query.tsq", self.folder / "reply.tsr"
        query_file.write_bytes(query)
        done = subprocess.run(["openssl", "ts", "-reply", "-config", str(self.folder / "tsa.cnf"), "-queryfile",
                               str(query_file), "-inkey", str(self.folder / "tsa.key"), "-signer",
                               str(self.folder / "tsa.crt"), "-out", str(reply_file)], capture_output=True)
        return reply_file.read_bytes() if done.returncode == 0 else b""

    def close(self) -> None:
        self.server.shutdown()
        self.server.server_close()


class Exports(PageSuite):
    args = ARGS
    screenshot_prefix = "export"

    @classmethod
    def seed_home(cls, session: PageSession) -> None:
        # Dates and digit grouping as the expected texts have them.
        os.environ["TZ"] = "UTC"
        os.environ["LANG"] = "en_US.UTF-8"
        cls.artifacts = Path(ARGS.artifacts)
        media = session.root / "media"
        media.mkdir()
        cls.photos = make_photos(media)
        cls.authority = TimestampAuthority(session.root / "tsa")
        os.environ["VELMARINTH_TSA_URL"] = cls.authority.url
        root = session.location("Export Drive")
        session.seed_settings([root], default=root)
        session.write_scenario({"usbmux list": [{"devices": []}]})
        described = session.root / "exports.json"
        described.write_text(json.dumps(description(cls.photos)))
        session.make_live_backup(root, UDID, device_name=DEVICE, messages=described)
        session.make_live_backup(root, BIG_UDID, device_name=BIG_DEVICE, extra=("--large-chat", "100000"))
        cls.out = Path(tempfile.mkdtemp(dir=session.root, prefix="out-"))

    @classmethod
    def tearDownClass(cls) -> None:
        super().tearDownClass()
        cls.authority.close()

    def tearDown(self) -> None:
        super().tearDown()
        # A dialog a failed scenario left open would swallow the next scenario's keys.
        for window in self.session.windows_titled("Print"):
            self.session.press_keys_in(window, "Escape")

    # --- helpers ---

    def folder(self, name: str) -> Path:
        path = self.out / name
        path.mkdir()
        return path

    def open_device(self, device: str) -> None:
        self.session.open_device_row(device)
        self.session.wait_for(lambda: self.session.script(BROWSER), timeout=30)

    def click_conversation(self, title: str) -> None:
        option = f'[role=option][title="Open the conversation with {title}"]'

        def clicked() -> bool:
            rows = self.session.driver.find_elements(By.CSS_SELECTOR, option)
            if not rows:
                return False
            try:
                rows[0].click()
            except WebDriverException:
                return False
            return True

        self.session.wait_for(clicked, timeout=30, interval=0.25)

    def open_conversation(self, title: str, device: str = DEVICE) -> None:
        self.open_device(device)
        self.session.open_conversation_row(title, lambda: self.session.script(REVEALED) and self.header_has_buttons())

    def header_has_buttons(self) -> bool:
        return self.session.script(
            "const bar = document.querySelector('[data-testid=conversation-header]');"
            "return !!bar && [...bar.querySelectorAll('button')].some((b) => b.textContent.trim() === 'Print')")

    def header_button(self, text: str):
        return self.session.wait_for(lambda: next(
            (b for b in self.session.driver.find_elements(By.CSS_SELECTOR, "[data-testid=conversation-header] button")
             if b.text.strip() == text), None), timeout=20)

    def export_menu_item(self, item: str) -> None:
        self.header_button("Export ▾").click()
        entry = self.session.wait_for(lambda: next(
            (b for b in self.session.driver.find_elements(By.CSS_SELECTOR, '[role=menu][aria-label="Export conversation"] [role=menuitem]')
             if b.text.strip() == item), None), timeout=10)
        entry.click()

    def requests(self, dialog: str) -> list[dict]:
        return [r["request"] for r in self.session.dialog_requests() if r["dialog"] == dialog]

    def next_message(self, before: int, timeout: float = 60.0) -> dict:
        """The first message dialog asked for after `before` of them, once it is asked for."""
        self.session.wait_for(lambda: len(self.requests("message")) > before, timeout=timeout, interval=0.2)
        return self.requests("message")[before]

    def save_and_confirm(self, path: Path, trigger, timeout: float = 60.0) -> tuple[dict, dict]:
        """Answers the save dialog with `path` and the message after it; runs `trigger`; the save
        and message requests that it made."""
        saves, messages = len(self.requests("save")), len(self.requests("message"))
        self.session.script_answers({"dialog": "save", "answer": str(path)}, {"dialog": "message", "answer": "Ok"})
        trigger()
        message = self.next_message(messages, timeout)
        return self.requests("save")[saves], message

    def spinner_text(self) -> str:
        return self.session.script("return document.body.textContent")

    def open_export_all(self) -> None:
        self.session.button("Export all conversations…", timeout=30).click()
        self.session.wait_for(lambda: self.session.script(
            "return !!document.querySelector('[role=dialog][aria-label=\"Export all conversations\"]')"))

    def dialog_text(self) -> str:
        return self.session.script(
            "return document.querySelector('[role=dialog][aria-label=\"Export all conversations\"]')?.textContent ?? ''")

    def run_export_all(self, folder: Path | str, format_label: str, from_date: str = "", to_date: str = "") -> dict:
        self.open_export_all()
        self.session.button(format_label).click()
        self.session.script(SET_DATE, "From", from_date)
        self.session.script(SET_DATE, "To", to_date)
        messages = len(self.requests("message"))
        self.session.script_answers({"dialog": "open", "answer": str(folder)}, {"dialog": "message", "answer": "Ok"})
        self.session.button("Choose folder…").click()
        return self.next_message(messages, timeout=240)

    # --- the open conversation ---

    def test_csv_and_text_from_the_export_menu_and_the_application_menu(self):
        self.open_conversation("Ann Lee")
        self.header_button("Export ▾").click()
        menu = self.session.wait_for(lambda: self.session.driver.find_elements(
            By.CSS_SELECTOR, '[role=menu][aria-label="Export conversation"]'))[0]
        items = [(b.text.strip(), b.get_attribute("title")) for b in menu.find_elements(By.CSS_SELECTOR, "[role=menuitem]")]
        self.assertEqual([text for text, _ in items], ["PDF…", "CSV…", "Plain text…", "Verified export (.zip)…"])
        self.assertEqual(items[1][1], "Spreadsheet file: opens in LibreOffice Calc or any spreadsheet app")
        self.assertEqual(self.session.script("return document.activeElement.textContent"), "PDF…")
        self.session.screenshot("export-menu")
        self.session.script("document.activeElement.dispatchEvent(new KeyboardEvent('keydown', {key: 'Escape', bubbles: true}))")
        self.session.wait_for(lambda: not self.session.driver.find_elements(By.CSS_SELECTOR, "[role=menu]"))

        folder = self.folder("single")
        save, message = self.save_and_confirm(folder / "Ann Lee.csv", lambda: self.export_menu_item("CSV…"))
        self.assertEqual(save["defaultPath"], "Ann Lee.csv")
        self.assertEqual(save["filters"], [{"name": "CSV", "extensions": ["csv"]}])
        # Four rows written: the tapback record is not one of them.
        self.assertEqual((message["title"], message["message"]), ("Export complete", "Saved 4 messages to Ann Lee.csv."))
        self.assertEqual((folder / "Ann Lee.csv").read_bytes(), ANN_CSV.encode())

        save, message = self.save_and_confirm(folder / "Ann Lee.txt", lambda: self.export_menu_item("Plain text…"))
        self.assertEqual(save["defaultPath"], "Ann Lee.txt")
        self.assertEqual(save["filters"], [{"name": "Plain text", "extensions": ["txt"]}])
        self.assertEqual(message["message"], "Saved 4 messages to Ann Lee.txt.")
        self.assertEqual((folder / "Ann Lee.txt").read_bytes(), ANN_TEXT.encode())

        # The application menu: Ctrl+Alt+C pressed on the display, the text item as the back end sends it.
        keyed = folder / "keyed.csv"
        _, message = self.save_and_confirm(keyed, lambda: self.session.press_keys("main", "ctrl+alt+c"))
        self.assertEqual(message["message"], "Saved 4 messages to keyed.csv.")
        self.assertEqual(keyed.read_bytes(), ANN_CSV.encode())
        menu_text = folder / "menu.txt"
        _, message = self.save_and_confirm(menu_text, lambda: self.session.choose_menu("export-txt"))
        self.assertEqual(message["message"], "Saved 4 messages to menu.txt.")
        self.assertEqual(menu_text.read_bytes(), ANN_TEXT.encode())

    def test_a_failing_save_says_so_and_cancelling_writes_nothing(self):
        self.open_conversation("Ann Lee")
        _, message = self.save_and_confirm(self.out / "no-such-folder" / "x.csv", lambda: self.export_menu_item("CSV…"))
        self.assertEqual((message["title"], message["kind"]), ("Export failed", "error"))
        self.assertTrue(message["message"].startswith("Couldn't save the file: "), message["message"])
        saves, messages = len(self.requests("save")), len(self.requests("message"))
        self.session.script_answers({"dialog": "save", "answer": None})
        self.export_menu_item("Plain text…")
        self.session.wait_for(lambda: len(self.requests("save")) > saves)
        settle_briefly(1.0)
        self.assertEqual(len(self.requests("message")), messages)

    def test_pdf_of_two_hundred_messages_with_photos_from_the_menu_and_the_keys(self):
        self.open_conversation("Photo Pal")
        pdf = self.artifacts / "export-photo-pal.pdf"
        pdf.unlink(missing_ok=True)
        self.session.script(WATCH_TEXTS, ["Preparing attachments…", "Writing PDF…"])
        save, message = self.save_and_confirm(pdf, lambda: self.export_menu_item("PDF…"), timeout=180)
        self.assertEqual(self.session.script(SEEN_TEXTS), ["Preparing attachments…", "Writing PDF…"])
        self.assertEqual(save["defaultPath"], "Photo Pal.pdf")
        self.assertEqual(save["filters"], [{"name": "PDF", "extensions": ["pdf"]}])
        self.assertEqual((message["title"], message["message"]), ("Export complete", "Saved export-photo-pal.pdf."))
        text = pdf_text(pdf)
        for part in ("Photo Pal", "200 messages", "Photo message 200"):
            self.assertIn(part, text)
        self.assertRegex(text, r"Photo message 1\b")
        self.assertGreater(pdf_pages(pdf), 1)
        images = [row for row in pdf_images(pdf) if row[2] == "image"]
        self.assertEqual(len(images), len(PHOTO_MESSAGES), images)
        # Only the print layout prints: nothing of the browser's own screen.
        self.assertNotIn("Export all conversations", text)
        # The print layout is there only while the job runs.
        self.session.wait_for(lambda: not self.session.script("return !!document.querySelector('.vlm-print-area')"))
        self.measure_print_sheet(pdf)

        keyed = self.out / "keyed.pdf"
        _, message = self.save_and_confirm(keyed, lambda: self.session.press_keys("main", "ctrl+alt+p"), timeout=180)
        self.assertEqual(message["message"], "Saved keyed.pdf.")
        self.assertIn("Photo message 200", pdf_text(keyed))

    def measure_print_sheet(self, pdf: Path) -> None:
        """The page margin and the printed bubble colours, read back from the PDF."""
        info = tool("pdfinfo", str(pdf)).stdout.decode()
        size = next(line for line in info.splitlines() if line.startswith("Page size:")).split()
        width, height = float(size[2]), float(size[4])
        boxes = tool("pdftotext", "-bbox", "-f", "1", "-l", "1", str(pdf), "-").stdout.decode()
        words = [tuple(float(v) for v in match) for match in
                 re.findall(r'<word xMin="([\d.]+)" yMin="([\d.]+)" xMax="([\d.]+)" yMax="([\d.]+)"', boxes)]
        left, top = min(w[0] for w in words), min(w[1] for w in words)
        right = width - max(w[2] for w in words)
        cm = 72 / 2.54
        print(f"print sheet: page {width:.0f}x{height:.0f} pt; text from {left / cm:.2f} cm left, "
              f"{top / cm:.2f} cm top, {right / cm:.2f} cm right", file=sys.stderr)
        # 1.5 cm of page margin, plus the layout's own 4 px of padding and the bubbles' 12 px.
        for edge in (left, top, right):
            self.assertGreaterEqual(edge, 1.5 * cm - 1)
            self.assertLess(edge, 2.5 * cm)
        # The bubbles' backgrounds print although printers drop backgrounds by default.
        raster = self.out / "page"
        tool("pdftoppm", "-r", "40", "-f", "1", "-l", "1", "-singlefile", str(pdf), str(raster))
        data = (self.out / "page.ppm").read_bytes()
        header, pixels = data.split(b"\n", 3)[:3], data.split(b"\n", 3)[3]
        self.assertEqual(header[0], b"P6")

        def share(rgb: tuple[int, int, int]) -> float:
            hits = sum(1 for i in range(0, len(pixels) - 2, 3)
                       if all(abs(pixels[i + k] - rgb[k]) <= 12 for k in range(3)))
            return hits / (len(pixels) // 3)

        sent, received = share((0x1A, 0x66, 0xD6)), share((0xE5, 0xE5, 0xEA))
        print(f"print sheet: sent-bubble blue on {sent:.1%} of page 1, received-bubble grey on {received:.1%}",
              file=sys.stderr)
        self.assertGreater(sent, 0.005)
        self.assertGreater(received, 0.005)

    def test_print_opens_the_print_dialog_with_the_layout_in_place(self):
        self.open_conversation("Ann Lee")
        self.header_button("Print").click()
        dialog = self.session.wait_for(lambda: self.session.windows_titled("Print"), timeout=60, interval=0.25)[0]
        self.session.screenshot("export-print-dialog")
        # The dialog prints when the user confirms it: the layout must still be there then.
        self.assertTrue(self.session.script(
            "const area = document.querySelector('.vlm-print-area');"
            "return !!area && area.textContent.includes('Ann Lee') && area.textContent.includes('no date')"))
        self.session.press_keys_in(dialog, "Escape")
        self.session.wait_for(lambda: not self.session.windows_titled("Print"), timeout=20)
        self.session.wait_for(lambda: "Opening the print dialog…" not in self.spinner_text(), timeout=20)
        self.assertNotIn("Preparing attachments…", self.spinner_text())
        # The application menu's item prints as well.
        self.session.choose_menu("print")
        dialog = self.session.wait_for(lambda: self.session.windows_titled("Print"), timeout=60, interval=0.25)[0]
        self.session.press_keys_in(dialog, "Escape")
        self.session.wait_for(lambda: not self.session.windows_titled("Print"), timeout=20)

    def test_menu_items_while_the_messages_load_write_nothing(self):
        self.open_device(BIG_DEVICE)
        saves = len(self.requests("save"))
        before = self.session.menu_events().count("export-csv")
        self.session.script(WATCH_MENU_WHILE_LOADING)
        self.click_conversation(self.session.script(
            "return document.querySelector('[role=option]').title.replace('Open the conversation with ', '')"))
        self.session.wait_for_text("Loading messages…", "main", timeout=20)
        # The host sends the item at once from a worker while another still reads the long
        # conversation; a key press would first wait on the display and the toolkit.
        self.session.value_of("plugin:vlm-test|emit", {"event": "menu", "payloads": ["export-csv"]})
        self.session.wait_for(lambda: self.session.menu_events().count("export-csv") > before, timeout=10)
        # The page took the item in the same dispatch as the test's own listener, which saw it load.
        self.assertEqual(self.session.script("return window.__vlmMenuWhileLoading"), [True])
        self.session.wait_for(self.header_has_buttons, timeout=120, interval=0.25)
        settle_briefly(1.0)
        self.assertEqual(len(self.requests("save")), saves, "no save dialog for a conversation still loading")

    # --- the verified package ---

    def test_verified_export_offline_and_with_the_time_stamping_authority(self):
        self.open_conversation("Ann Lee")
        for online in (False, True):
            self.authority.online = online
            package = self.out / f"verified-{'online' if online else 'offline'}.zip"
            self.session.script(WATCH_TEXTS, ["Preparing verified export… This can take a minute for large conversations."])
            save, message = self.save_and_confirm(package, lambda: self.export_menu_item("Verified export (.zip)…"),
                                                  timeout=120)
            self.assertEqual(save["defaultPath"], "Ann Lee - Verified Export.zip")
            self.assertEqual(save["filters"], [{"name": "Zip archive", "extensions": ["zip"]}])
            self.assertEqual(message["title"], "Verified export complete", message)
            self.assertEqual(len(self.session.script(SEEN_TEXTS)), 1, "the busy overlay's text")
            lines = message["message"].split("\n")
            self.assertEqual(len(lines), 6, lines)
            self.assertRegex(lines[0], r"^Saved a verifiable export of \d+ messages?\.$")
            self.assertEqual((lines[1], lines[3], lines[4]), ("", "", "Manifest SHA-256:"))
            self.assertEqual(lines[2], TIMESTAMPED if online else OFFLINE)
            extracted = self.out / f"unpacked-{online}"
            with zipfile.ZipFile(package) as archive:
                names = archive.namelist()
                manifest = next(name for name in names if name.endswith("manifest.json"))
                archive.extractall(extracted)
            digest = tool("sha256sum", str(extracted / manifest)).stdout.decode().split()[0]
            self.assertEqual(lines[5], digest)
            self.assertEqual(any(name.endswith("manifest.json.tsr") for name in names), online)
            if online:
                token = next(extracted / name for name in names if name.endswith("manifest.json.tsr"))
                tool("openssl", "ts", "-verify", "-data", str(extracted / manifest), "-in", str(token),
                     "-CAfile", str(self.authority.folder / "ca.crt"),
                     "-untrusted", str(self.authority.folder / "tsa.crt"))
            shutil.copy(package, self.artifacts / package.name)
        self.assertGreaterEqual(self.authority.requests, 2)
        self.assertEqual(self.header_button("Export ▾").get_attribute("disabled"), None)

    # --- every conversation ---

    def test_export_all_into_a_folder_with_and_without_a_date_range(self):
        self.open_device(DEVICE)
        self.open_export_all()
        text = self.dialog_text()
        self.assertIn("Saves one file per conversation into a folder you choose. 5 conversations in this backup.", text)
        self.assertEqual(self.session.script(
            "return [...document.querySelectorAll('[role=dialog] button[aria-pressed]')].map((b) => b.textContent)"),
            ["CSV", "Plain text", "PDF"])
        self.session.button("PDF").click()
        self.session.wait_for(lambda: "much slower than CSV or text" in self.dialog_text())
        self.session.screenshot("export-all-dialog")
        self.session.button("Cancel").click()

        # Everything as CSV: one file per conversation, the three mothers apart on any drive.
        folder = self.folder("all-csv")
        message = self.run_export_all(folder, "CSV")
        self.assertEqual((message["title"], message["message"]),
                         ("Export complete", "Exported 5 conversations to a folder of CSV files."))
        files = sorted(p.name for p in folder.iterdir())
        self.assertEqual(files, sorted(["Photo Pal.csv", "Mom.csv", "Mom (2).csv", "MOM (3).csv", "Ann Lee.csv"]))
        for name, said in (("Mom.csv", "mom number one"), ("Mom (2).csv", "mom number two"), ("MOM (3).csv", "loud mom")):
            self.assertIn(said, (folder / name).read_text())
        # No trailer in a folder export, and the deleted ones stay out.
        self.assertEqual((folder / "Ann Lee.csv").read_bytes(), ANN_CSV.encode())

        # A range: the undated message and the conversations outside it stay out.
        folder = self.folder("ranged-txt")
        message = self.run_export_all(folder, "Plain text", "2025-05-01", "2025-05-15")
        self.assertEqual(message["message"], "Exported 2 conversations to a folder of text files.")
        self.assertEqual(sorted(p.name for p in folder.iterdir()), ["Ann Lee.txt", "Mom.txt"])
        self.assertEqual((folder / "Ann Lee.txt").read_text(), ANN_TEXT_ENTRIES.split("\n\n", 1)[1])
        self.assertIn("mom number two says hello", (folder / "Mom.txt").read_text())

        folder = self.folder("empty-range")
        message = self.run_export_all(folder, "CSV", "2030-01-01", "")
        self.assertEqual(message["message"], "No conversations had messages in that date range.")
        self.assertEqual(list(folder.iterdir()), [])

        # The first failing write ends the run and keeps the dialog with its settings.
        message = self.run_export_all(self.out / "gone" / "away", "CSV")
        self.assertEqual((message["title"], message["kind"]), ("Export failed", "error"))
        self.assertTrue(message["message"].startswith("Couldn't save the file: "), message["message"])
        self.session.wait_for(lambda: "Choose folder…" in self.dialog_text())
        self.session.button("Cancel").click()

    def test_export_all_as_pdf_one_file_per_conversation(self):
        self.open_device(DEVICE)
        folder = self.folder("all-pdf")
        message = self.run_export_all(folder, "PDF", "2025-03-01", "2025-05-31")
        self.assertEqual(message["message"], "Exported 4 conversations to a folder of PDF files.")
        self.assertEqual(sorted(p.name for p in folder.iterdir()),
                         sorted(["Ann Lee.pdf", "Mom.pdf", "Mom (2).pdf", "MOM (3).pdf"]))
        own = {"Ann Lee.pdf": "She said", "Mom.pdf": "mom number one", "Mom (2).pdf": "mom number two",
               "MOM (3).pdf": "loud mom"}
        for name, said in own.items():
            text = pdf_text(folder / name)
            self.assertIn(said, text, name)
            for other, their in own.items():
                if other != name:
                    self.assertNotIn(their, text, f"{name} holds {other}'s messages")
            shutil.copy(folder / name, self.artifacts / f"export-all-{name}")
        ann = pdf_text(folder / "Ann Lee.pdf")
        self.assertIn("2 messages deleted on device omitted", ann)
        self.assertNotIn("no date", ann)
        self.assertEqual(len([row for row in pdf_images(folder / "Ann Lee.pdf") if row[2] == "image"]), 1)
        self.assertFalse(self.session.script("return !!document.querySelector('.vlm-print-area')"))


if __name__ == "__main__":
    run_page_suites(ARGS)
