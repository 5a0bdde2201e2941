"""End-to-end tests of the desktop host: the real executable under Xvfb, driven by WebKitWebDriver.

    host_e2e.py --app BIN --driver WebKitWebDriver --artifacts DIR [unittest arguments]

MainSession starts the application once, in the host's test mode, and runs every check on that
one run (start-up, bridge, events, permissions, dialogs, opener, pages, asset scope, navigation,
PDF, screenshot); SecondRun is the one slow second run: window geometry kept between runs and
the real native message box.
"""

import argparse
import json
import os
import re
import struct
import subprocess
import sys
import time
import unittest
import urllib.error
import urllib.request
import wave
from pathlib import Path

from selenium.common.exceptions import WebDriverException

from app_session import RECORD_EVENTS, AppSession, descendants_of, process_name

ARGS = argparse.Namespace()

MINIMUM_SPLASH = 5.0
FALLBACK = 15.0
# The fallback of the run whose hand-over must come from the page (test builds read it from the environment).
UNREACHED_FALLBACK = 600.0


def png_size(path: Path) -> tuple[int, int]:
    header = path.read_bytes()[:24]
    assert header[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG file"
    return struct.unpack(">II", header[16:24])


def write_png(path: Path, width: int = 3, height: int = 2) -> None:
    import zlib

    def chunk(kind: bytes, data: bytes) -> bytes:
        return struct.pack(">I", len(data)) + kind + data + struct.pack(">I", zlib.crc32(kind + data))

    rows = b"".join(b"\x00" + b"\xff\x00\x00" * width for _ in range(height))
    path.write_bytes(
        b"\x89PNG\r\n\x1a\n"
        + chunk(b"IHDR", struct.pack(">IIBBBBB", width, height, 8, 2, 0, 0, 0))
        + chunk(b"IDAT", zlib.compress(rows))
        + chunk(b"IEND", b"")
    )


def write_wav(path: Path, seconds: float = 1.0) -> None:
    with wave.open(str(path), "wb") as out:
        out.setnchannels(1)
        out.setsampwidth(2)
        out.setframerate(8000)
        out.writeframes(b"\x00\x00" * int(8000 * seconds))


LOAD_IMAGE = """
const [url, done] = arguments;
const image = new Image();
image.onload = () => done({loaded: true, width: image.naturalWidth});
image.onerror = () => done({loaded: false});
image.src = url;
"""

LOAD_AUDIO = """
const [url, done] = arguments;
const audio = new Audio();
audio.onloadedmetadata = () => done({loaded: true, duration: audio.duration});
audio.onerror = () => done({loaded: false, error: audio.error && audio.error.code});
audio.src = url;
"""

FETCH = """
const [url, done] = arguments;
fetch(url).then(
  async (response) => done({status: response.status, type: response.headers.get('Content-Type'),
                            text: await response.text()}),
  (failure) => done({failed: String(failure)}));
"""

ROOT_VIEW_SHOWN = "return !!document.querySelector('#root aside[aria-label=\"Backups\"]')"

ASSET_URL = "return window.__VLM_HOST__.assetBase + encodeURIComponent(arguments[0]);"

PDF_BUSY = "A PDF export is already in progress. Give it a moment."
PDF_MARKER = "Velmarinth export check 7319 Zoë"

# A known text on the page, with enough lines that an export takes a moment.
ADD_PRINT_TEXT = """
const block = document.createElement('div');
block.id = 'vlm-e2e-print';
// The page's print stylesheet prints only its print area.
block.className = 'vlm-print-area';
block.innerHTML = `<h1 style="color:black">${arguments[0]}</h1>` +
  Array.from({length: 60}, (_, i) => `<p>Line ${i} of the export check.</p>`).join('');
document.body.prepend(block);
"""

# Starts both exports before either answers.
TWO_EXPORTS = """
const [first, second, done] = arguments;
const call = (path) => window.__VLM_HOST__.postMessage('vlm', JSON.stringify({cmd: 'export_pdf', args: {path}}))
  .then((reply) => JSON.parse(reply), (failure) => ({transport: String(failure)}));
Promise.all([call(first), call(second)]).then(done);
"""


def pdf_text(path: Path) -> str:
    return subprocess.run(["pdftotext", "-enc", "UTF-8", str(path), "-"], capture_output=True, text=True, check=True).stdout


class MainSession(unittest.TestCase):
    session: AppSession

    @classmethod
    def setUpClass(cls) -> None:
        # The fallback is put out of reach, so the main window can only be shown by the page's own hand-over,
        # however long a loaded machine takes to start the page.
        os.environ["VELMARINTH_SPLASH_FALLBACK_MS"] = str(int(UNREACHED_FALLBACK * 1000))
        try:
            cls.session = AppSession(Path(ARGS.app), Path(ARGS.driver)).__enter__()
        finally:
            os.environ.pop("VELMARINTH_SPLASH_FALLBACK_MS", None)
        # The hand-over: the page reports it has mounted at once, so the main window shows at 5 s.
        cls.main_shown_at = cls.session.wait_for(lambda: cls.session.first_time_viewable("main"), timeout=UNREACHED_FALLBACK)
        cls.session.script(RECORD_EVENTS)

    @classmethod
    def tearDownClass(cls) -> None:
        cls.session.__exit__(None, None, None)

    # --- windows and the splash hand-over ---

    def test_only_the_splash_window_is_visible_at_first(self):
        history = self.session.watcher.history()
        first = next(o for o in history if any(w.viewable for w in o.windows.values()))
        self.assertTrue(first.windows["splashscreen"].viewable)
        self.assertFalse(first.windows.get("main") and first.windows["main"].viewable)
        splash = first.windows["splashscreen"]
        self.assertEqual((splash.width, splash.height), (360, 360))
        # Centred on the 1920 x 1080 screen.
        self.assertEqual((splash.x, splash.y), ((1920 - 360) // 2, (1080 - 360) // 2))

    def test_main_window_shows_not_before_five_seconds_and_the_splash_closes(self):
        since_launch = self.main_shown_at - self.session.started_at
        self.assertGreaterEqual(since_launch, MINIMUM_SPLASH)
        # Shown by the page's finish_splash: the fallback could not have fired yet.
        self.assertLess(since_launch, UNREACHED_FALLBACK)
        self.session.wait_for(lambda: "splashscreen" not in self.session.watcher.snapshot().windows or not self.session.watcher.snapshot().windows["splashscreen"].viewable)
        main = self.session.current_window("main")
        self.assertEqual((main.width, main.height), (1300, 860))

    def test_window_size_rules_reach_the_window_manager(self):
        main_hints = self._normal_hints("main")
        self.assertIn("program specified minimum size: 780 by 650", main_hints)
        self.assertNotIn("maximum size", main_hints)

    def _normal_hints(self, role: str) -> str:
        from app_session import x_window_property

        window_id = self.session.watcher.window_id(role)
        self.assertIsNotNone(window_id)
        return x_window_property(window_id, "WM_NORMAL_HINTS")

    def test_the_software_renderer_has_the_page_drawn_by_the_processor(self):
        # Xvfb has no GPU: Mesa draws with llvmpipe, whose GL drawing costs every core.
        if "WEBKIT_SKIA_ENABLE_CPU_RENDERING" in os.environ:
            self.skipTest("the environment already chooses the rendering")
        web = [pid for pid in descendants_of(self.session.pid) if process_name(pid) == "WebKitWebProces"]
        self.assertTrue(web, "no web process under the application")
        for pid in web:
            chosen = [entry for entry in Path(f"/proc/{pid}/environ").read_bytes().split(b"\0")
                      if entry.startswith(b"WEBKIT_SKIA_ENABLE_CPU_RENDERING=")]
            self.assertEqual(chosen, [b"WEBKIT_SKIA_ENABLE_CPU_RENDERING=1"])

    def test_page_is_visible_with_its_viewport(self):
        state = self.session.script("return [document.visibilityState, innerWidth > 0, innerHeight > 0]")
        self.assertEqual(state, ["visible", True, True])

    # --- the command bridge ---

    def test_app_info_through_the_bridge_and_the_page(self):
        self.assertEqual(self.session.invoke("app_info"), {"ok": True, "value": {"name": "Velmarinth", "version": "1.1.0"}})
        # The page's root view mounted inside #root.
        self.session.wait_for(lambda: self.session.script(ROOT_VIEW_SHOWN))

    def test_failures_reach_the_page_as_their_own_value(self):
        self.assertEqual(self.session.invoke("nope"), {"ok": False, "error": "Command nope not found"})
        # An argument error of a real command: a text, unchanged, not an Error object.
        answer = self.session.invoke("export_pdf", {})
        self.assertFalse(answer["ok"])
        self.assertIsInstance(answer["error"], str)
        self.assertIn("path", answer["error"])

    def test_replies_cross_as_ascii_text_with_every_character_kept(self):
        # Characters beyond ASCII (one beyond the Basic Multilingual Plane) cross as escapes and read back the same.
        name = "nopé 😀 東京"
        reply = self.session.async_script(
            "const [name, done] = arguments;"
            " window.__VLM_HOST__.postMessage('vlm', JSON.stringify({cmd: name})).then(done, (e) => done('rejected ' + e));",
            name,
        )
        self.assertTrue(reply.isascii(), reply)
        self.assertEqual(json.loads(reply), {"ok": False, "error": f"Command {name} not found"})

    def test_malformed_bridge_messages_are_answered_with_an_error_envelope(self):
        for body in ["not json", "[1,2]", '{"args":{}}', '{"cmd":"app_info","args":[1]}']:
            with self.subTest(body=body):
                reply = self.session.async_script(
                    "const [body, done] = arguments; window.__VLM_HOST__.postMessage('vlm', body).then(done, (e) => done('rejected ' + e));",
                    body,
                )
                envelope = json.loads(reply)
                self.assertIs(envelope["ok"], False)
                self.assertIsInstance(envelope["error"], str)

    def test_a_sandboxed_frame_cannot_call_the_bridge(self):
        # The message handler exists in every frame; a frame with an opaque origin must not be
        # answered, nor reach the top page's endpoint.
        outcome = self.session.async_script(
            """
            const done = arguments[arguments.length - 1];
            const frame = document.createElement('iframe');
            frame.sandbox = 'allow-scripts';
            const results = [];
            window.addEventListener('message', function on(event) {
              if (event.source !== frame.contentWindow) return;
              results.push(event.data);
              if (results.length < 2) return;
              window.removeEventListener('message', on);
              frame.remove();
              done(results.sort());
            });
            frame.srcdoc = `<script>
              const call = JSON.stringify({cmd: 'list_chats', args: {udid: 'x'}});
              const handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.vlm;
              if (!handler) parent.postMessage('direct: no handler', '*');
              else handler.postMessage(call).then((r) => parent.postMessage('direct: ' + r, '*'),
                                                  (e) => parent.postMessage('direct: rejected ' + e, '*'));
              try {
                parent.__VLM_HOST__.postMessage('vlm', call).then((r) => parent.postMessage('endpoint: ' + r, '*'));
              } catch (e) {
                parent.postMessage('endpoint: blocked', '*');
              }
            <\/script>`;
            document.body.appendChild(frame);
            """
        )
        direct, endpoint = outcome[0], outcome[1]
        self.assertEqual(endpoint, "endpoint: blocked")
        self.assertTrue(direct.startswith("direct: {"), direct)
        envelope = json.loads(direct[len("direct: "):])
        self.assertEqual(envelope, {"ok": False, "error": "Bridge calls are accepted from the application's own page only."})
        # The page itself still calls as before.
        self.assertEqual(self.session.invoke("app_info"), {"ok": True, "value": {"name": "Velmarinth", "version": "1.1.0"}})

    def test_concurrent_task_answers_all_arrive(self):
        # Task commands answer from worker threads through the main loop; each call gets its own answer.
        answers = self.session.async_script(
            """
            const done = arguments[arguments.length - 1];
            const call = (cmd, args) => window.__VLM_HOST__.postMessage('vlm', JSON.stringify({cmd, args})).then(JSON.parse);
            Promise.all([...Array(20).keys()].map((i) => i % 2 ? call('app_info', {}) : call('nope' + i, {}))).then(done);
            """
        )
        for i, answer in enumerate(answers):
            if i % 2:
                self.assertEqual(answer, {"ok": True, "value": {"name": "Velmarinth", "version": "1.1.0"}})
            else:
                self.assertEqual(answer, {"ok": False, "error": f"Command nope{i} not found"})

    # --- events ---

    def _listen(self, event: str, handler: int) -> int:
        self.session.script(RECORD_EVENTS)
        return self.session.value_of("plugin:event|listen", {"event": event, "target": {"kind": "Any"}, "handler": handler})

    def _emit_from_back_end(self, event: str, payloads: list) -> None:
        self.session.value_of("plugin:vlm-test|emit", {"event": event, "payloads": payloads})

    def _events_for(self, handler: int) -> list[dict]:
        return [e["data"] for e in self.session.recorded_events() if e["handler"] == handler]

    def test_events_from_the_back_end_reach_listeners_in_order(self):
        first = self._listen("backup-progress", 900001)
        second = self._listen("backup-progress", 900002)
        other = self._listen("verify-progress", 900003)
        self.assertEqual(len({first, second, other}), 3)
        payloads = [{"done": i, "total": 50, "note": "é \u2028 </script>"} for i in range(50)]
        self._emit_from_back_end("backup-progress", payloads)
        delivered = self.session.wait_for(lambda: len(self._events_for(900002)) == 50 and self._events_for(900002))
        self.assertEqual([e["payload"] for e in delivered], payloads)
        self.assertEqual({e["event"] for e in delivered}, {"backup-progress"})
        self.assertEqual({e["id"] for e in delivered}, {second})
        self.assertEqual([e["payload"] for e in self._events_for(900001)], payloads)
        self.assertEqual(self._events_for(900003), [])

        self.session.value_of("plugin:event|unlisten", {"event": "backup-progress", "eventId": first})
        self._emit_from_back_end("backup-progress", ["after"])
        self.session.wait_for(lambda: len(self._events_for(900002)) == 51)
        self.assertEqual(len(self._events_for(900001)), 50)

    def test_reloading_the_page_drops_its_subscriptions(self):
        self._listen("backup-phase", 900040)
        self.session.script("location.reload()")

        def fresh_page() -> bool:
            try:
                return self.session.script(ROOT_VIEW_SHOWN + " && !window.__vlmTestEvents")
            except WebDriverException:
                return False  # asked while the old page was still unloading

        self.session.wait_for(fresh_page)
        fresh = self._listen("backup-phase", 900041)
        self._emit_from_back_end("backup-phase", ["copying"])
        delivered = self.session.wait_for(lambda: self._events_for(900041))
        self.assertEqual(delivered, [{"event": "backup-phase", "id": fresh, "payload": "copying"}])
        # The subscription made before the reload is gone with its page.
        self.assertEqual(self._events_for(900040), [])

    def test_menu_accelerator_reaches_the_page_as_one_menu_event(self):
        self._listen("menu", 900010)
        # WebDriver's keys go to the page itself; the accelerator must take a real key press first.
        self.session.press_keys("main", "ctrl+alt+t")
        self.session.wait_for(lambda: self._events_for(900010))
        time.sleep(0.3)
        self.assertEqual([e["payload"] for e in self._events_for(900010)], ["export-txt"])

    def test_bad_event_names_are_refused(self):
        answer = self.session.invoke("plugin:event|listen", {"event": "no spaces", "handler": 900020})
        self.assertFalse(answer["ok"])

    # --- permissions ---

    def test_framework_commands_outside_the_grant_are_refused(self):
        for key in ["plugin:window|close", "plugin:window|set_size", "plugin:webview|create_webview_window",
                    "plugin:updater|check", "plugin:window-state|save_window_state", "plugin:opener|open_path"]:
            with self.subTest(key=key):
                self.assertEqual(self.session.invoke(key, {}), {"ok": False, "error": f"Command {key} not allowed by ACL"})
        self.assertEqual(self.session.invoke("plugin:nothing|here", {}), {"ok": False, "error": "Command plugin:nothing|here not found"})

    # --- dialogs and the opener (test mode) ---

    def test_message_box_answers_the_label_of_the_button_pressed(self):
        cases = [
            # buttons option, scripted answer (None: the box is closed), expected label
            ({"OkCancelCustom": ["Delete", "Cancel"]}, "Delete", "Delete"),
            ({"OkCancelCustom": ["Delete", "Cancel"]}, None, "Cancel"),
            ("YesNo", "Yes", "Yes"),
            ("YesNo", None, "No"),
            ({"YesNoCancelCustom": ["Save", "Don't save", "Cancel"]}, "Don't save", "Don't save"),
            ({"OkCustom": "Got it"}, None, "Got it"),
            (None, "Ok", "Ok"),
        ]
        for buttons, scripted, expected in cases:
            with self.subTest(buttons=buttons, scripted=scripted):
                self.session.script_answers({"dialog": "message", "answer": scripted})
                args = {"message": "<b>5 < 6</b> & %s", "title": "Delete archive", "kind": "warning"}
                if buttons is not None:
                    args["buttons"] = buttons
                self.assertEqual(self.session.invoke("plugin:dialog|message", args), {"ok": True, "value": expected})
        # A label the box does not have is a mistake of the caller, not an answer.
        self.session.script_answers({"dialog": "message", "answer": "Maybe"})
        self.assertFalse(self.session.invoke("plugin:dialog|message", {"message": "?", "buttons": "YesNo"})["ok"])
        asked = [r["request"] for r in self.session.dialog_requests() if r["dialog"] == "message"]
        self.assertEqual(asked[0]["message"], "<b>5 < 6</b> & %s")

    def test_file_dialogs_answer_paths_or_null(self):
        self.session.script_answers(
            {"dialog": "open", "answer": "/data/one.zip"},
            {"dialog": "open", "answer": None},
            {"dialog": "open", "answer": ["/a", "/b"]},
            {"dialog": "save", "answer": "/out/export.velmarinth"},
        )
        self.assertEqual(self.session.value_of("plugin:dialog|open", {"options": {"filters": [{"name": "Bundles", "extensions": ["zip"]}]}}), "/data/one.zip")
        self.assertIsNone(self.session.value_of("plugin:dialog|open", {"options": {"directory": True}}))
        self.assertEqual(self.session.value_of("plugin:dialog|open", {"options": {"multiple": True}}), ["/a", "/b"])
        self.assertEqual(self.session.value_of("plugin:dialog|save", {"options": {"defaultPath": "export.velmarinth"}}), "/out/export.velmarinth")
        # Nothing scripted: an error, never a made-up answer.
        self.assertFalse(self.session.invoke("plugin:dialog|save", {"options": {}})["ok"])

    def test_opener_opens_only_mail_phone_and_web_addresses(self):
        allowed = ["https://example.org/help/", "http://example.org/", "mailto:support@example.org", "tel:+15551234567", "HTTPS://example.org/upper"]
        refused = ["file:///etc/passwd", "javascript:alert(1)", "ftp://example.org/", "data:text/html,x", "https:no-slashes", "vlm://localhost/index.html"]
        for url in allowed:
            with self.subTest(url=url):
                self.assertEqual(self.session.invoke("plugin:opener|open_url", {"url": url}), {"ok": True, "value": None})
        for url in refused:
            with self.subTest(url=url):
                self.assertFalse(self.session.invoke("plugin:opener|open_url", {"url": url})["ok"])
        self.assertEqual([u for u in self.session.opened_urls() if u in allowed + refused], allowed)

    def test_new_window_links_go_to_the_opener_and_open_no_window(self):
        handles = self.session.driver.window_handles
        self.session.script(
            """
            for (const [id, href, target] of [['vlm-blank', 'https://example.org/blank', '_blank'],
                                              ['vlm-same', 'https://example.org/same', ''],
                                              ['vlm-ftp', 'ftp://example.org/file', '_blank']]) {
              const link = document.createElement('a');
              link.id = id; link.href = href; link.target = target; link.textContent = id;
              // Above the page's own layers (a first run opens the welcome dialog over everything).
              link.style.cssText = `position: fixed; z-index: 2147483647; left: 8px; background: white;
                                    top: ${8 + 32 * document.querySelectorAll('a[id^=vlm-]').length}px`;
              document.body.appendChild(link);
            }
            window.__vlmMarker = 'still here';
            """
        )
        for link in ["vlm-blank", "vlm-same", "vlm-ftp"]:
            self.session.driver.find_element("id", link).click()
        self.session.wait_for(lambda: "https://example.org/blank" in self.session.opened_urls())
        time.sleep(0.5)
        self.assertNotIn("https://example.org/same", self.session.opened_urls())
        self.assertNotIn("ftp://example.org/file", self.session.opened_urls())
        self.assertEqual(self.session.script("return [location.href, window.__vlmMarker]"), ["vlm://localhost/index.html", "still here"])
        self.assertEqual(self.session.driver.window_handles, handles)

    def test_navigation_away_from_the_application_is_refused(self):
        self.session.script("window.__vlmMarker2 = 'kept'; setTimeout(() => { location.href = 'https://example.org/elsewhere'; }, 0);")
        time.sleep(0.5)
        self.session.script("setTimeout(() => { location.href = 'file:///etc/hostname'; }, 0);")
        time.sleep(0.5)
        self.assertIsNone(self.session.script("return window.open('https://example.org/popup')"))
        self.assertEqual(self.session.script("return [location.href, window.__vlmMarker2]"), ["vlm://localhost/index.html", "kept"])

    # --- the page scheme ---

    def test_page_requests_are_answered_from_the_asset_table(self):
        script = self.session.script("return document.querySelector('script[type=module]').src")
        answered = self.session.async_script(FETCH, script)
        self.assertEqual((answered["status"], answered["type"]), (200, "text/javascript"))
        unknown = self.session.async_script(FETCH, "/archives/some/view")
        self.assertEqual(unknown["status"], 200)
        self.assertEqual(unknown["type"], "text/html")
        self.assertIn('id="root"', unknown["text"])
        splash = self.session.async_script(FETCH, "/splashscreen")
        self.assertIn("v1.1.0", splash["text"])
        self.assertNotIn("<script", splash["text"])

    # --- the asset scope ---

    def test_files_load_through_asset_urls_only_inside_allowed_folders(self):
        allowed = self.session.tmp / "allowed folder"
        (allowed / "deeper").mkdir(parents=True)
        outside = self.session.tmp / "outside"
        outside.mkdir()
        write_png(allowed / "deeper" / "picture é.png")
        write_png(outside / "secret.png")
        (allowed / "escape.png").symlink_to(outside / "secret.png")
        write_wav(allowed / "voice.wav")

        def load(path: Path) -> dict:
            return self.session.async_script(LOAD_IMAGE, self.session.script(ASSET_URL, str(path)))

        # Nothing is in the scope before the back end adds a folder.
        self.assertFalse(load(allowed / "deeper" / "picture é.png")["loaded"])
        self.session.value_of("plugin:vlm-test|allow_asset_folder", {"path": str(allowed)})
        self.assertEqual(load(allowed / "deeper" / "picture é.png"), {"loaded": True, "width": 3})
        for refused in [outside / "secret.png", allowed / "escape.png", Path(str(allowed) + "/../outside/secret.png"), Path(str(allowed) + " 2/x.png")]:
            with self.subTest(path=str(refused)):
                self.assertFalse(load(refused)["loaded"])

        # A folder given through a symbolic link covers its files by either name.
        target = self.session.tmp / "link target"
        target.mkdir()
        write_png(target / "linked.png", width=5)
        (self.session.tmp / "via link").symlink_to(target)
        self.session.value_of("plugin:vlm-test|allow_asset_folder", {"path": str(self.session.tmp / "via link")})
        self.assertEqual(load(self.session.tmp / "via link" / "linked.png"), {"loaded": True, "width": 5})
        self.assertEqual(load(target / "linked.png"), {"loaded": True, "width": 5})

        audio = self.session.async_script(LOAD_AUDIO, self.session.script(ASSET_URL, str(allowed / "voice.wav")))
        self.assertTrue(audio["loaded"], audio)
        self.assertAlmostEqual(audio["duration"], 1.0, places=1)

    def test_asset_server_answers_ranges_and_refuses_strangers(self):
        allowed = self.session.tmp / "ranges"
        allowed.mkdir()
        (allowed / "data.bin").write_bytes(bytes(range(256)) * 4)
        self.session.value_of("plugin:vlm-test|allow_asset_folder", {"path": str(allowed)})
        base = self.session.script("return window.__VLM_HOST__.assetBase")
        url = base + urllib.request.quote(str(allowed / "data.bin"), safe="")

        def status(request: urllib.request.Request) -> int:
            try:
                with urllib.request.urlopen(request) as response:
                    return response.status
            except urllib.error.HTTPError as error:
                return error.code

        with urllib.request.urlopen(urllib.request.Request(url, headers={"Range": "bytes=10-19"})) as response:
            self.assertEqual(response.status, 206)
            self.assertEqual(response.read(), bytes(range(10, 20)))
            self.assertEqual(response.headers["Content-Range"], "bytes 10-19/1024")
        with urllib.request.urlopen(url) as response:
            self.assertEqual(len(response.read()), 1024)

        self.assertEqual(status(urllib.request.Request(url, headers={"Range": "bytes=2000-"})), 416)
        port_root = base[: base.index("/", len("http://"))]
        self.assertEqual(status(urllib.request.Request(port_root + "/wrongprefix/" + urllib.request.quote(str(allowed / "data.bin"), safe=""))), 404)
        self.assertEqual(status(urllib.request.Request(url, headers={"Host": "attacker.example:80"})), 403)
        self.assertEqual(status(urllib.request.Request(url, method="POST", data=b"x")), 405)

    # --- printing ---

    def test_export_pdf_prints_the_page_and_runs_one_export_at_a_time(self):
        self.session.script(ADD_PRINT_TEXT, PDF_MARKER)
        try:
            # The page's text lands in the file; the path, with its non-ASCII letters, is used as given.
            target = self.session.tmp / "Gespräch é.pdf"
            self.assertEqual(self.session.invoke("export_pdf", {"path": str(target)}), {"ok": True, "value": None})
            self.assertEqual(target.read_bytes()[:5], b"%PDF-")
            self.assertIn(PDF_MARKER, pdf_text(target))

            # Two exports started together, as two quick clicks would: one runs, the other is refused at once.
            first, second = self.session.tmp / "first.pdf", self.session.tmp / "second.pdf"
            answers = self.session.async_script(TWO_EXPORTS, str(first), str(second))
            ran = [answer for answer in answers if answer == {"ok": True, "value": None}]
            refused = [answer for answer in answers if answer == {"ok": False, "error": PDF_BUSY}]
            self.assertEqual((len(ran), len(refused)), (1, 1), answers)
            written, untouched = (first, second) if answers[0].get("ok") else (second, first)
            self.assertIn(PDF_MARKER, pdf_text(written))
            self.assertFalse(untouched.exists(), "the refused export must not print")

            # A failed export frees the flag as well as a finished one does.
            failed = self.session.invoke("export_pdf", {"path": str(self.session.tmp / "no-such-folder" / "x.pdf")})
            self.assertIs(failed["ok"], False, failed)
            self.assertIsInstance(failed["error"], str)
            self.assertNotEqual(failed["error"], PDF_BUSY)
            after = self.session.tmp / "after.pdf"
            self.assertEqual(self.session.invoke("export_pdf", {"path": str(after)}), {"ok": True, "value": None})
            self.assertIn(PDF_MARKER, pdf_text(after))
        finally:
            self.session.script("document.getElementById('vlm-e2e-print')?.remove();")

    # --- the artifact ---

    def test_screenshot_of_the_main_window_is_kept(self):
        artifacts = Path(ARGS.artifacts)
        artifacts.mkdir(parents=True, exist_ok=True)
        shot = artifacts / "main-window.png"
        self.assertTrue(self.session.driver.save_screenshot(str(shot)))
        width, height = png_size(shot)
        self.assertEqual(width, 1300)
        self.assertGreater(height, 600)


# The first opaque background from the element in the window's middle outwards (a veil is not),
# painted on a canvas so that any colour notation (oklch included) reads as RGBA.
PAINTED_BACKGROUND = """
const canvas = document.createElement('canvas');
canvas.width = canvas.height = 1;
const pen = canvas.getContext('2d', {willReadFrequently: true});
for (let node = document.elementFromPoint(innerWidth / 2, innerHeight / 2); node; node = node.parentElement) {
  pen.clearRect(0, 0, 1, 1);
  pen.fillStyle = getComputedStyle(node).backgroundColor;
  pen.fillRect(0, 0, 1, 1);
  const painted = Array.from(pen.getImageData(0, 0, 1, 1).data);
  if (painted[3] === 255) return painted;
}
return [255, 255, 255, 255];
"""


class SecondRun(unittest.TestCase):
    """A second run, with saved window geometry and without the test mode. Its tests are steps of
    that one run and are numbered in the order they must run (the last one closes the window)."""

    SEEDED = {
        "main": {"width": 1000, "height": 700, "x": 40, "y": 30, "prev_x": 40, "prev_y": 30,
                 "maximized": False, "visible": True, "decorated": True, "fullscreen": False},
        "splashscreen": {"width": 900, "height": 900, "x": 0, "y": 0, "prev_x": 0, "prev_y": 0,
                         "maximized": False, "visible": True, "decorated": True, "fullscreen": False},
    }

    @classmethod
    def setUpClass(cls) -> None:
        # A dark desktop style, as a user sets it for GTK programs.
        os.environ["GTK_THEME"] = "Adwaita:dark"
        try:
            cls.session = AppSession(Path(ARGS.app), Path(ARGS.driver), seed_window_state=cls.SEEDED,
                                     test_mode=False).__enter__()
        finally:
            os.environ.pop("GTK_THEME", None)
        cls.main_shown_at = cls.session.wait_for(lambda: cls.session.first_time_viewable("main"), timeout=FALLBACK + 5)

    @classmethod
    def tearDownClass(cls) -> None:
        cls.session.__exit__(None, None, None)

    def test_1_saved_geometry_is_restored_for_main_only_and_not_its_visibility(self):
        # The saved "visible" did not show the main window before the hand-over.
        self.assertGreaterEqual(self.main_shown_at - self.session.started_at, MINIMUM_SPLASH)
        first = next(o for o in self.session.watcher.history() if o.windows.get("splashscreen") and o.windows["splashscreen"].viewable)
        self.assertEqual((first.windows["splashscreen"].width, first.windows["splashscreen"].height), (360, 360))
        main = self.session.current_window("main")
        self.assertEqual((main.x, main.y, main.width, main.height), (40, 30, 1000, 700))

    def _message_box(self, title: str, keys: str, buttons) -> dict:
        self.session.script(
            """
            const [args] = arguments;
            window.__vlmDialogAnswer = null;
            window.__VLM_HOST__.postMessage('vlm', JSON.stringify({cmd: 'plugin:dialog|message', args}))
              .then((reply) => { window.__vlmDialogAnswer = JSON.parse(reply); });
            """,
            {"message": "<b>Not bold</b> & 100%s", "title": title, "kind": "warning", "buttons": buttons},
        )
        box = self.session.wait_for(lambda: self.session.windows_titled(title))[0]
        self.session.press_keys_in(box, keys)
        answer = self.session.wait_for(lambda: self.session.script("return window.__vlmDialogAnswer"))
        self.session.wait_for(lambda: not self.session.windows_titled(title))
        return answer

    def test_2_native_message_box_answers_the_label_of_the_button_pressed(self):
        buttons = {"OkCancelCustom": ["_Delete", "Cancel"]}
        # Closing the box answers the cancel label; Return presses the default, affirmative button,
        # whose label comes back as written (an underscore is text, not a mnemonic).
        self.assertEqual(self._message_box("Delete archive?", "Escape", buttons), {"ok": True, "value": "Cancel"})
        self.assertEqual(self._message_box("Delete it?", "Return", buttons), {"ok": True, "value": "_Delete"})
        self.assertEqual(self._message_box("Keep it?", "Escape", "YesNo"), {"ok": True, "value": "No"})

    def test_2b_enter_in_a_question_about_something_final_presses_cancel(self):
        buttons = {"OkCancelCustom": ["Delete", "Cancel"]}
        self.session.script(
            """
            const [args] = arguments;
            window.__vlmDialogAnswer = null;
            window.__VLM_HOST__.postMessage('vlm', JSON.stringify({cmd: 'plugin:dialog|message', args}))
              .then((reply) => { window.__vlmDialogAnswer = JSON.parse(reply); });
            """,
            {"message": "Delete this archive? This can't be undone.", "title": "Delete Archive", "kind": "warning",
             "buttons": buttons, "destructive": True},
        )
        box = self.session.wait_for(lambda: self.session.windows_titled("Delete Archive"))[0]
        # Space presses the focused button: Cancel too.
        self.session.press_keys_in(box, "Return")
        answer = self.session.wait_for(lambda: self.session.script("return window.__vlmDialogAnswer"))
        self.assertEqual(answer, {"ok": True, "value": "Cancel"})
        self.session.wait_for(lambda: not self.session.windows_titled("Delete Archive"))

    def test_2bb_enter_in_the_replace_question_of_a_save_keeps_the_file(self):
        existing = self.session.home / "Documents" / "Ann Lee.txt"
        existing.parent.mkdir(parents=True, exist_ok=True)
        existing.write_text("kept")
        self.session.script(
            """
            const [args] = arguments;
            window.__vlmDialogAnswer = null;
            window.__VLM_HOST__.postMessage('vlm', JSON.stringify({cmd: 'plugin:dialog|save', args}))
              .then((reply) => { window.__vlmDialogAnswer = JSON.parse(reply); });
            """,
            {"options": {"title": "Save Transcript", "defaultPath": str(existing)}},
        )
        # Titled by its action; Return saves under the proposed name, which exists: asked first,
        # and Return there is Cancel, back in the file dialog, which Escape closes.
        chooser = self.session.wait_for(lambda: self.session.windows_titled("Save Transcript"), timeout=20)[0]
        self.session.press_keys_in(chooser, "Return")
        question = self.session.wait_for(lambda: self.session.windows_titled("Replace File?"), timeout=20)[0]
        self.session.press_keys_in(question, "Return")
        self.session.wait_for(lambda: not self.session.windows_titled("Replace File?"))
        chooser = self.session.wait_for(lambda: self.session.windows_titled("Save Transcript"), timeout=20)[0]
        self.session.press_keys_in(chooser, "Escape")
        answer = self.session.wait_for(lambda: self.session.script("return window.__vlmDialogAnswer"))
        self.assertEqual(answer, {"ok": True, "value": None})
        self.assertEqual(existing.read_text(), "kept")

    def test_2c_the_page_follows_the_dark_desktop_style(self):
        # No mode picked in the page: the desktop's dark theme variant decides, and the page's
        # palette is its dark one.
        self.assertIsNone(self.session.script("return localStorage.getItem('vlm.theme')"))
        self.session.wait_for(lambda: self.session.script("return document.documentElement.classList.contains('dark')"),
                              timeout=10)
        self.assertEqual(self.session.value_of("desktop_color_scheme"), "dark")
        self.assertEqual(self.session.script("return document.documentElement.style.colorScheme"), "dark")
        # The page's own background behind its middle, as drawn: dark.
        red, green, blue, alpha = self.session.script(PAINTED_BACKGROUND)
        self.assertEqual(alpha, 255)
        self.assertLess(max(red, green, blue), 96, (red, green, blue))

    def test_3_geometry_is_saved_when_the_window_closes(self):
        self.session.driver.set_window_rect(x=60, y=50, width=1100, height=720)
        self.session.wait_for(lambda: self.session.current_window("main").width == 1100)
        state_file = self.session.config_dir / ".window-state.json"
        self.session.quit()
        self.session.wait_for(self.session.app_exited, timeout=10)
        saved = json.loads(state_file.read_text())
        self.assertEqual(list(saved["main"]), ["width", "height", "x", "y", "prev_x", "prev_y", "maximized", "visible", "decorated", "fullscreen"])
        self.assertEqual((saved["main"]["width"], saved["main"]["height"], saved["main"]["x"], saved["main"]["y"]), (1100, 720, 60, 50))
        # The splash window's member is neither used nor rewritten.
        self.assertEqual(saved["splashscreen"], self.SEEDED["splashscreen"])


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--driver", required=True)
    parser.add_argument("--artifacts", required=True)
    known, rest = parser.parse_known_args()
    ARGS.__dict__.update(vars(known))
    unittest.main(argv=[sys.argv[0], *rest], verbosity=2)


if __name__ == "__main__":
    main()
