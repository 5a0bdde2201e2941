"""End-to-end tests of attachments in a conversation: the real executable and back end under Xvfb.

    attachments_e2e.py --app BIN --driver WebKitWebDriver --artifacts DIR --stand-in TOOL [unittest args]

One application run for the suite, on one live backup written by `vlm-make-backup --messages
FILE.json`. Its media are made at set-up by the real tools: JPEG and PNG pictures and videos by
ffmpeg (`-f lavfi -i testsrc`: an H.264 MOV with a same-named 3gp copy, an HEVC MOV, a truncated
one), a CAF voice message, a HEIC photo by heif-enc; beside them a contact and a location vCard, a
look-alike location, a PDF, a file without MIME type and one missing from the backup. A second
conversation holds ten videos, for the poster queue; a third, real camera photos stored under EXIF
orientations and a transparent HEIF conformance picture (tests/messages/pictures). Every scenario reloads the page and keeps a
screenshot in the artifacts folder.
"""

import argparse
import base64
import calendar
import json
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys

from page_session import PageSession, PageSuite, run_page_suites

ARGS = argparse.Namespace()

UDID = "00008110-ATTACHMENTS01"
ANN = "+15550100011"
BOB = "+15550100022"
CAT = "+15550100033"
PICTURES = Path(__file__).resolve().parent.parent / "messages" / "pictures"
# The upright photo first, then the same photo stored turned, mirrored or both, with its tag.
TURNED = [0, 3, 5, 6, 8]
APPLE_EPOCH = 978_307_200
FOLDER = "~/Library/SMS/Attachments"

# The comma in the coordinates escaped, as phones write it.
LOCATION_CARD = ("BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Ferry Building\r\n"
                 "item1.URL;type=pref:https://maps.apple.com/?ll=37.7955\\,-122.3937&q=Ferry%20Building\r\n"
                 "item1.X-ABLabel:map url\r\nEND:VCARD\r\n")
LOOKALIKE_CARD = ("BEGIN:VCARD\r\nVERSION:3.0\r\nFN:Not A Place\r\n"
                  "URL:https://maps.apple.com.evil.example/?q=1\r\nEND:VCARD\r\n")
# A folded NOTE line before N, and the phone number in a grouped line.
CONTACT_CARD = ("BEGIN:VCARD\r\nVERSION:3.0\r\nNOTE:met at the harbour on a\r\n  windy day\r\n"
                "N:Okafor;Ada;;;\r\nitem1.TEL;type=CELL:5550102030\r\nEMAIL:ada@example.com\r\nEND:VCARD\r\n")

REVEALED = ("const list = document.querySelector('[data-testid=message-list]');"
            "return !!list && !list.classList.contains('invisible')")
BROWSER = "return !!document.querySelector('[role=listbox][aria-label=\"Conversations\"]')"


def apple_seconds(year: int, month: int, day: int) -> int:
    return calendar.timegm((year, month, day, 12, 0, 0)) - APPLE_EPOCH


def tool(*command: str) -> None:
    subprocess.run(command, check=True, capture_output=True, timeout=120)


def make_media(folder: Path) -> dict[str, bytes]:
    """Every media file of the suite, by its file name, made with ffmpeg and heif-enc."""
    ffmpeg = ["ffmpeg", "-nostdin", "-loglevel", "error", "-y"]
    clip = ["-f", "lavfi", "-i", "testsrc=size=320x240:rate=15:duration=3"]
    files = {
        "IMG_0001.JPG": [*clip, "-frames:v", "1"],
        "IMG_0003.PNG": [*clip, "-frames:v", "1"],
        "IMG_0002.MOV": [*clip, "-c:v", "libx264", "-pix_fmt", "yuv420p", "-movflags", "+faststart"],
        "IMG_0004.MOV": [*clip, "-c:v", "libx265", "-tag:v", "hvc1", "-pix_fmt", "yuv420p", "-movflags",
                         "+faststart"],
        # 7.02 s: converted without its length header, the MP3 read as 6.8 s and showed "0:06".
        "Audio Message.caf": ["-f", "lavfi", "-i", "sine=frequency=440:duration=7.02", "-c:a", "pcm_s16le", "-f", "caf"],
    }
    made: dict[str, bytes] = {}
    for name, arguments in files.items():
        target = folder / name
        tool(*ffmpeg, *arguments, str(target))
        made[name] = target.read_bytes()
    copy = folder / "IMG_0002.3gp"
    tool(*ffmpeg, "-i", str(folder / "IMG_0002.MOV"), "-c", "copy", "-f", "3gp", str(copy))
    made["IMG_0002.3gp"] = copy.read_bytes()
    # The first half of a video whose index comes last: no poster, and no playing.
    whole = folder / "whole.mov"
    tool(*ffmpeg, *clip, "-c:v", "libx264", "-pix_fmt", "yuv420p", str(whole))
    data = whole.read_bytes()
    made["IMG_0005.MOV"] = data[:len(data) // 2]
    source = folder / "photo.png"
    tool(*ffmpeg, "-f", "lavfi", "-i", "testsrc=size=321x241", "-frames:v", "1", str(source))
    tool("heif-enc", "-q", "60", str(source), "-o", str(folder / "IMG_0006.HEIC"))
    made["IMG_0006.HEIC"] = (folder / "IMG_0006.HEIC").read_bytes()
    return made


def b64(data: bytes) -> str:
    return base64.b64encode(data).decode()


def description(media: dict[str, bytes]) -> dict:
    day = apple_seconds(2025, 5, 1)

    def attachment(name: str, mime: str | None, data: bytes | None, folder: str = "aa") -> dict:
        record = {"filename": f"{FOLDER}/{folder}/{name}"}
        if mime is not None:
            record["mime_type"] = mime
        if data is not None:
            record["base64"] = b64(data)
        return record

    def message(n: int, text: str | None, *attachments: dict, chat: int = 1, mine: bool = False) -> dict:
        return {"id": n, "guid": f"ATT-{n}", "text": text, "is_from_me": mine, "handle": [ANN, BOB, CAT][chat - 1],
                "date": day + n * 60, "chats": [chat], "attachments": list(attachments)}

    messages = [
        message(1, "\ufffc", attachment("IMG_0001.JPG", "image/jpeg", media["IMG_0001.JPG"])),
        message(2, "\ufffc", attachment("IMG_0003.PNG", "image/png", media["IMG_0003.PNG"]), mine=True),
        message(3, "\ufffc", attachment("IMG_0006.HEIC", "image/heic", media["IMG_0006.HEIC"])),
        message(4, "\ufffc\ufffc", attachment("IMG_0002.MOV", "video/quicktime", media["IMG_0002.MOV"]),
                attachment("IMG_0002.3gp", "video/3gpp", media["IMG_0002.3gp"], folder="ab")),
        message(5, "\ufffc", attachment("IMG_0004.MOV", "video/quicktime", media["IMG_0004.MOV"])),
        message(6, "\ufffc", attachment("IMG_0005.MOV", "video/quicktime", media["IMG_0005.MOV"])),
        message(7, "\ufffc", attachment("Audio Message.caf", "audio/x-caf", media["Audio Message.caf"])),
        message(8, None, attachment("Ada Okafor.vcf", "text/vcard", CONTACT_CARD.encode())),
        message(9, None, attachment("Ferry Building.loc.vcf", "text/x-vlocation", LOCATION_CARD.encode())),
        message(10, None, attachment("Not A Place.loc.vcf", "text/x-vlocation", LOOKALIKE_CARD.encode())),
        message(11, "the plan", attachment("Plan.pdf", "application/pdf", b"%PDF-1.4\n%%EOF\n" * 100)),
        message(12, None, attachment("bundle.zip", None, b"PK\x05\x06" + b"\0" * 18)),
        message(13, "gone", attachment("IMG_0099.JPG", "image/jpeg", None)),
        # Words far wider than the pane, received and sent.
        message(14, "before " + "w" * 600 + " after"),
        message(15, "Z" * 600, mine=True),
    ]
    # Ten videos, each its own file, for the poster queue.
    for i in range(10):
        messages.append(message(100 + i, None, attachment(f"CLIP_{i:02d}.MOV", "video/quicktime",
                                                          media["IMG_0002.MOV"] + bytes([i]) * 16, folder=f"c{i}"),
                                chat=2))
    for i, tag in enumerate(TURNED):
        name = f"Landscape_{tag}.jpg"
        messages.append(message(200 + i, "\ufffc", attachment(name, "image/jpeg", (PICTURES / name).read_bytes(),
                                                               folder=f"d{i}"), chat=3))
    messages.append(message(210, "\ufffc", attachment("C052.heic", "image/heic", (PICTURES / "C052.heic").read_bytes(),
                                                       folder="e0"), chat=3, mine=True))
    chats = [{"id": 1, "guid": "iMessage;-;" + ANN, "participants": [ANN]},
             {"id": 2, "guid": "iMessage;-;" + BOB, "participants": [BOB]},
             {"id": 3, "guid": "iMessage;-;" + CAT, "participants": [CAT]}]
    contacts = [{"id": 1, "first": "Ann", "last": "Lee", "phones": [{"value": ANN}]},
                {"id": 2, "first": "Bob", "last": "Stone", "phones": [{"value": BOB}]},
                {"id": 3, "first": "Cat", "last": "Ruiz", "phones": [{"value": CAT}]}]
    return {"generation": "ios18", "chats": chats, "messages": messages, "contacts": contacts}


def ffmpeg_children(pid: int) -> int:
    """How many ffmpeg processes run below the application right now."""
    count = 0
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            stat = (entry / "stat").read_text()
        except OSError:
            continue
        name = stat[stat.index("(") + 1:stat.rindex(")")]
        parent = int(stat[stat.rindex(")") + 2:].split()[1])
        if name == "ffmpeg" and parent == pid:
            count += 1
    return count


class AttachmentsApp(PageSuite):
    """One application run on the attachments backup; the suites below share its set-up."""

    args = ARGS
    screenshot_prefix = "attachments"

    @classmethod
    def seed_home(cls, session: PageSession) -> None:
        media_folder = session.root / "media"
        media_folder.mkdir()
        cls.media = make_media(media_folder)
        root = session.location("Archive Drive")
        session.seed_settings([root], default=root)
        described = session.root / "attachments.json"
        described.write_text(json.dumps(description(cls.media)))
        session.make_live_backup(root, UDID, device_name="Attachment Phone", messages=described)

    def tearDown(self) -> None:
        super().tearDown()
        # WebKitGTK's media players have crashed the web process when a reload tore several down
        # at once mid-load; they are let go one by one first.
        self.session.script("document.querySelectorAll('video, audio').forEach((m) => {"
                            " m.pause(); m.removeAttribute('src'); m.load(); })")

    # --- helpers ---

    def open_conversation(self, title: str) -> None:
        self.session.open_device_row("Attachment Phone")
        self.session.wait_for(lambda: self.session.script(BROWSER), timeout=30)
        self.session.open_conversation_row(title, lambda: self.session.script(REVEALED))

    def bubble(self, message_id: int):
        return self.session.driver.find_element(By.CSS_SELECTOR, f'[data-message-id="{message_id}"]')

    def bubble_text(self, message_id: int) -> str:
        return self.session.script(
            "return document.querySelector(`[data-message-id=\"${arguments[0]}\"]`).textContent", message_id)

    def picture_types(self, message_ids: list[int]) -> list[str]:
        """The content types the picture route serves the bubbles' pictures with."""
        return self.session.async_script(
            "const done = arguments[arguments.length - 1];"
            "Promise.all(arguments[0].map((id) => fetch(document.querySelector(`[data-message-id=\"${id}\"] img`).src)"
            "  .then((answer) => answer.headers.get('content-type')))).then(done, (error) => done(String(error)));",
            message_ids)

    def wait_script(self, source: str, *args, timeout: float = 20.0):
        return self.session.wait_for(lambda: self.session.script(source, *args), timeout=timeout)

    # --- scenarios ---


class Attachments(AttachmentsApp):
    def test_pictures_decode_and_open_in_the_viewer(self):
        self.open_conversation("Ann Lee")
        widths = self.wait_script(
            "const found = [1, 2, 3].map((id) => document.querySelector(`[data-message-id=\"${id}\"] img`));"
            "return found.every((img) => img && img.complete && img.naturalWidth > 0)"
            " ? found.map((img) => [img.naturalWidth, new URL(img.src).pathname.slice(0, 10)]) : null")
        # Pictures come as pictures from the page scheme's picture route, not as data URLs; the HEIC
        # photo converted to JPEG, at its own odd size.
        self.assertEqual(widths, [[320, "/_picture/"], [320, "/_picture/"], [321, "/_picture/"]])
        self.assertEqual(self.picture_types([1, 2, 3]), ["image/jpeg", "image/png", "image/jpeg"])
        self.session.screenshot("attachments-conversation")
        self.bubble(3).find_element(By.CSS_SELECTOR, 'button[title="View full size"]').click()
        viewer = self.wait_script("return document.querySelector('[data-testid=image-viewer] img')?.naturalWidth ?? 0")
        self.assertEqual(viewer, 321)
        self.session.screenshot("attachments-viewer")
        self.session.driver.find_element(By.TAG_NAME, "body").send_keys(Keys.ESCAPE)
        self.wait_script("return !document.querySelector('[data-testid=image-viewer]')")

    def test_turned_camera_photos_stand_upright_in_their_bubbles(self):
        self.open_conversation("Cat Ruiz")
        ids = [200 + i for i in range(len(TURNED))] + [210]
        sizes = self.wait_script(
            "const found = arguments[0].map((id) => document.querySelector(`[data-message-id=\"${id}\"] img`));"
            "return found.every((img) => img && img.complete && img.naturalWidth > 0)"
            " ? found.map((img) => [img.naturalWidth, img.naturalHeight]) : null", ids, timeout=40)
        # Stored 900 by 600, or 600 by 900 for the quarter turns: all drawn 450 by 300.
        self.assertEqual(sizes[:-1], [[450, 300]] * len(TURNED))
        self.assertEqual(sizes[-1], [432, 243])
        self.assertEqual(self.picture_types(ids), ["image/jpeg"] * len(TURNED) + ["image/png"])
        # The pixels the web view decoded, each against the upright photo's.
        differences = self.session.script(
            "const pixels = (id) => {"
            "  const img = document.querySelector(`[data-message-id=\"${id}\"] img`);"
            "  const canvas = document.createElement('canvas'); canvas.width = 90; canvas.height = 60;"
            "  const context = canvas.getContext('2d'); context.drawImage(img, 0, 0, 90, 60);"
            "  return context.getImageData(0, 0, 90, 60).data; };"
            "const upright = pixels(arguments[0][0]);"
            "return arguments[0].slice(1).map((id) => { const p = pixels(id); let sum = 0;"
            "  for (let i = 0; i < p.length; i += 4) for (let c = 0; c < 3; c++) sum += Math.abs(p[i + c] - upright[i + c]);"
            "  return sum / (p.length / 4 * 3); })", ids[:len(TURNED)])
        for tag, difference in zip(TURNED[1:], differences):
            self.assertLess(difference, 10, f"orientation {tag}: {difference:.1f} levels from the upright photo")
        # The viewer's picture is the stored file, which the web view turns by its tag: the same way up.
        turned = 200 + TURNED.index(6)
        picture = self.bubble(turned).find_element(By.CSS_SELECTOR, 'button[title="View full size"]')
        self.session.script("arguments[0].scrollIntoView({block: 'center'})", picture)
        picture.click()
        viewer = self.wait_script("const img = document.querySelector('[data-testid=image-viewer] img');"
                                  "return img?.complete && img.naturalWidth ? [img.naturalWidth, img.naturalHeight] : null")
        self.assertEqual(viewer, [900, 600])
        self.session.driver.find_element(By.TAG_NAME, "body").send_keys(Keys.ESCAPE)
        self.wait_script("return !document.querySelector('[data-testid=image-viewer]')")
        self.session.script("document.querySelector('[data-message-id=\"200\"]').scrollIntoView({block: 'start'})")
        self.session.display_screenshot("attachments-turned-photos")
        # All of them at once, the page drawn smaller for the picture only.
        self.session.script("document.documentElement.style.zoom = '0.5';"
                            "document.querySelector('[data-message-id=\"200\"]').scrollIntoView({block: 'start'})")
        try:
            self.session.display_screenshot("attachments-turned-photos-all")
        finally:
            self.session.script("document.documentElement.style.zoom = ''")

    def test_videos_get_posters_and_play_and_a_broken_one_says_so(self):
        self.open_conversation("Ann Lee")
        # One video for the MOV and its 3gp copy, once the bubble's attachments are put in.
        self.wait_script("return !document.querySelector('[data-message-id=\"4\"] [data-testid=attachment-waiting]')")
        self.assertEqual(self.session.script(
            "return document.querySelectorAll('[data-message-id=\"4\"] video').length"), 1)
        for message_id in (4, 5):
            poster = self.wait_script(
                "return document.querySelector(`[data-message-id=\"${arguments[0]}\"] video`)?.poster || null",
                message_id, timeout=40)
            self.assertTrue(poster.startswith("data:image/png;base64,"), poster[:40])
            advanced = self.session.async_script(
                "const [id, done] = arguments;"
                "const video = document.querySelector(`[data-message-id=\"${id}\"] video`);"
                "video.muted = true;"
                "video.play().then(() => {"
                "  const start = performance.now();"
                "  const check = () => video.currentTime > 0.2 ? done(video.currentTime)"
                "    : performance.now() - start > 20000 ? done('stuck at ' + video.currentTime) : setTimeout(check, 100);"
                "  check();"
                "}, (error) => done('refused: ' + error + ' ' + (video.error?.code ?? '')));",
                message_id)
            self.assertIsInstance(advanced, float, f"video {message_id}: {advanced}")
        self.wait_script("return document.querySelector('[data-message-id=\"6\"]').textContent"
                         ".includes(\"🎬 This video can't play here. Hover and Save to watch it\")", timeout=30)
        # Without a poster the box still has room for its pill and for the Save button over it.
        box = self.bubble(6).find_element(By.CSS_SELECTOR, "[data-testid=video-attachment]")
        self.session.script("arguments[0].scrollIntoView({block: 'center'})", box)
        pill = self.session.script(
            "const box = arguments[0].getBoundingClientRect();"
            "const pill = [...arguments[0].querySelectorAll('div')].find((d) => d.textContent.includes('can\\'t play'))"
            ".getBoundingClientRect();"
            "return [Math.round(box.width), box.left <= pill.left && pill.right <= box.right && pill.width > 100]", box)
        self.assertGreater(pill[0], 200, pill)
        self.assertTrue(pill[1], pill)
        ActionChains(self.session.driver).move_to_element(box).perform()
        save = self.bubble(6).find_element(By.CSS_SELECTOR, 'button[title="Save to disk"]')
        self.assertTrue(self.session.script(
            "const r = arguments[0].getBoundingClientRect();"
            "return document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2)?.closest('button') === arguments[0]",
            save))
        self.session.screenshot("attachments-broken-video")

    def test_long_words_break_inside_their_bubbles(self):
        self.open_conversation("Ann Lee")
        self.session.script("document.querySelector('[data-message-id=\"15\"]').scrollIntoView({block: 'center'})")
        widths = "const l = document.querySelector('[data-testid=message-list]'); return [l.scrollWidth, l.clientWidth]"
        scroll_width, client_width = self.session.script(widths)
        self.session.screenshot("attachments-long-words")
        self.assertLessEqual(scroll_width, client_width)
        for message_id in (14, 15):
            edges = self.session.script(
                "const l = document.querySelector('[data-testid=message-list]').getBoundingClientRect();"
                "const b = document.querySelector(`[data-message-id=\"${arguments[0]}\"] div.whitespace-pre-wrap`)"
                ".getBoundingClientRect(); return [l.left, b.left, b.right, l.right, b.height]", message_id)
            left, bubble_left, bubble_right, right, height = edges
            self.assertTrue(left <= bubble_left < bubble_right <= right, edges)
            self.assertGreater(height, 60, "the word wraps onto several lines")

    def test_cards_files_and_the_maps_link(self):
        self.open_conversation("Ann Lee")
        self.wait_script("return document.querySelector('[data-message-id=\"9\"]').textContent.includes('Open in Maps')"
                         " && document.querySelector('[data-message-id=\"8\"]').textContent.includes('+1 (555) 010-2030')",
                         timeout=30)
        contact = self.bubble_text(8)
        for part in ("👤", "Ada Okafor", "+1 (555) 010-2030", "Save"):
            self.assertIn(part, contact)
        self.assertNotIn("Open in Maps", self.bubble_text(10))
        self.assertIn("Not A Place", self.bubble_text(10))
        self.assertIn("Plan.pdf (1 KB)", self.bubble_text(11))
        self.assertIn("bundle.zip", self.bubble_text(12))
        missing = self.bubble(13)
        self.assertIn("IMG_0099.JPG", self.bubble_text(13))
        self.assertIn("(not in backup)", self.bubble_text(13))
        self.assertEqual(missing.find_elements(By.TAG_NAME, "button"), [])
        before = len(self.session.opened_urls())
        # Brought into view as a reader scrolls to it: pictures below may still be filling in.
        maps = self.bubble(9).find_element(By.LINK_TEXT, "Open in Maps")
        self.session.script("arguments[0].scrollIntoView({block: 'center'})", maps)
        maps.click()
        self.session.wait_for(lambda: len(self.session.opened_urls()) > before)
        self.assertEqual(self.session.opened_urls()[-1],
                         "https://maps.apple.com/?ll=37.7955,-122.3937&q=Ferry%20Building")

    def test_saving_writes_the_backup_copy_unconverted(self):
        self.open_conversation("Ann Lee")
        self.wait_script("return document.querySelector('[data-message-id=\"3\"] img')?.naturalWidth > 0")
        out = Path(tempfile.mkdtemp(dir=self.session.root))
        photo, plan = out / "photo.HEIC", out / "plan.pdf"
        self.session.script_answers({"dialog": "save", "answer": str(photo)}, {"dialog": "save", "answer": str(plan)})
        picture = self.bubble(3).find_element(By.CSS_SELECTOR, 'button[title="View full size"]')
        self.session.script("arguments[0].scrollIntoView({block: 'center'})", picture)
        ActionChains(self.session.driver).move_to_element(picture).perform()
        self.bubble(3).find_element(By.CSS_SELECTOR, 'button[title="Save to disk"]').click()
        self.session.wait_for(lambda: photo.exists() and photo.stat().st_size == len(self.media["IMG_0006.HEIC"]),
                              timeout=20)
        self.assertEqual(photo.read_bytes(), self.media["IMG_0006.HEIC"])
        self.assertFalse(self.session.script("return !!document.querySelector('[data-testid=image-viewer]')"))
        self.bubble(11).find_element(By.CSS_SELECTOR, 'button[title="Save this file to your computer"]').click()
        self.session.wait_for(lambda: plan.exists() and plan.stat().st_size > 0, timeout=20)
        self.assertEqual(plan.read_bytes(), b"%PDF-1.4\n%%EOF\n" * 100)
        saves = [r["request"] for r in self.session.dialog_requests() if r["dialog"] == "save"]
        self.assertEqual(saves[-2]["defaultPath"], "IMG_0006.HEIC")
        self.assertEqual(saves[-1]["defaultPath"], "Plan.pdf")

    def test_at_most_two_poster_frames_are_made_at_once(self):
        seen: list[int] = []
        stop = threading.Event()

        def watch() -> None:
            while not stop.is_set():
                seen.append(ffmpeg_children(self.session.pid))
                time.sleep(0.005)

        watcher = threading.Thread(target=watch, daemon=True)
        watcher.start()
        try:
            self.open_conversation("Bob Stone")
            self.session.button("10 videos").click()
            self.session.wait_for_text("Showing 10 messages with videos", "main")
            self.wait_script("return [...document.querySelectorAll('video')].filter((v) => v.poster).length === 10",
                             timeout=90)
        finally:
            stop.set()
            watcher.join()
        self.assertLessEqual(max(seen), 2, f"ffmpeg children seen at once: {max(seen)}")
        print(f"ffmpeg children at most {max(seen)} at once over {len(seen)} looks", file=sys.stderr)


class VoiceMessage(AttachmentsApp):
    """The voice message in a run of its own: after many video players have come and gone, the web
    process's media engine has been slow to load another file."""

    def test_the_voice_message_plays_after_its_converted_retry(self):
        self.open_conversation("Ann Lee")
        source = self.wait_script(
            "const audio = document.querySelector('[data-message-id=\"7\"] audio');"
            "return audio?.src.startsWith('data:audio/mpeg') ? audio.src.slice(0, 22) : null", timeout=40)
        self.assertEqual(source, "data:audio/mpeg;base64")
        slider = self.bubble(7).find_element(By.CSS_SELECTOR, 'input[aria-label="Seek within audio message"]')
        self.wait_script("return !arguments[0].disabled", slider, timeout=40)
        # The player has the recording's whole length, not an estimate short of it.
        self.assertGreaterEqual(float(slider.get_attribute("max")), 7.0)
        self.assertIn("0:07", self.session.text_of(self.bubble(7)))
        self.session.script("document.querySelector('[data-message-id=\"7\"] audio').muted = true")
        self.bubble(7).find_element(By.CSS_SELECTOR, 'button[aria-label="Play audio message"]').click()
        self.wait_script("return Number(arguments[0].value) > 0.3", slider, timeout=40)
        self.assertEqual(self.bubble(7).find_element(By.CSS_SELECTOR, "button[aria-label]").get_attribute("aria-label"),
                         "Pause audio message")


if __name__ == "__main__":
    run_page_suites(ARGS)
