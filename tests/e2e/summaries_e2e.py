"""End-to-end tests of the summaries in the page: the real executable under Xvfb, on a seeded home,
with a stand-in model service on 127.0.0.1 that streams its replies slowly.

    summaries_e2e.py --app BIN --driver WebKitWebDriver --artifacts DIR --stand-in TOOL [unittest args]

The suite starts the application once; each scenario reloads the page and works on a backup of its
own (one generated conversation each), so that saved summaries of one scenario do not meet another.
"""

import argparse
import json
import os
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


from selenium.common.exceptions import WebDriverException

from page_session import PageSession, PageSuite, run_page_suites

ARGS = argparse.Namespace()

STREAMED = "Ann and you planned the week, day by day, and settled every plan."
SECOND_RUN = "The second run, whole and alone."
BUSY = "AI summaries are busy right now. Try again in a moment."
INTERRUPTED = "Interrupted by another summary. Regenerate to run it again."

CARD = 'section[aria-label="AI summary"]'
CARD_TEXT = CARD + ' [data-testid="summary-text"]'
RANGE_DIALOG = '[role="dialog"][aria-label="Summarize conversation"]'
SETTINGS_DIALOG = '[role="dialog"][aria-label="AI Summary Settings"]'
SUMMARIZE_BUTTON = 'button[title^="Summarize this conversation"]'

# One device name and backup per scenario.
BACKUPS = {
    "stream": ("00008030-SUMSTREAM0001", "Stream Phone"),
    "regenerate": ("00008030-SUMREGEN00001", "Regenerate Phone"),
    "first": ("00008030-SUMFIRST00001", "First Phone"),
    "second": ("00008030-SUMSECOND0001", "Second Phone"),
    "busy": ("00008030-SUMBUSY000001", "Busy Phone"),
}
SUMMARY_WATCH = 900200
MESSAGES = 45  # one a day: a span of 44 days


def text_delta(text: str) -> bytes:
    event = {"type": "content_block_delta", "index": 0, "delta": {"type": "text_delta", "text": text}}
    return f"event: content_block_delta\ndata: {json.dumps(event)}\n\n".encode()


class Reply:
    def __init__(self, status: int = 200, pieces: list[str] | None = None, pause: float = 0.0) -> None:
        self.status = status
        self.pieces = pieces or []
        self.pause = pause  # before each piece


def words_of(text: str) -> list[str]:
    words = text.split(" ")
    return [word + (" " if i < len(words) - 1 else "") for i, word in enumerate(words)]


class ModelService:
    """The model service's messages endpoint on 127.0.0.1: each request is answered by the reply
    the test queued for it (a status, and text pieces sent as separate chunks, slowly)."""

    def __init__(self) -> None:
        self.replies: list[Reply] = []
        self.requests: list[dict] = []
        self.lock = threading.Lock()
        service = self

        class Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args) -> None:
                pass

            def do_POST(self) -> None:
                body = self.rfile.read(int(self.headers.get("Content-Length", "0")))
                with service.lock:
                    service.requests.append({"path": self.path, "body": json.loads(body or b"{}")})
                    reply = service.replies.pop(0) if service.replies else Reply(500)
                try:
                    service.answer(self, reply)
                except (BrokenPipeError, ConnectionResetError):
                    pass  # the client gave up on a stale run

        self.server = ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.server.daemon_threads = True
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    @property
    def origin(self) -> str:
        return "http://127.0.0.1:%d" % self.server.server_address[1]

    def queue(self, *replies: Reply) -> None:
        with self.lock:
            self.replies.extend(replies)

    @staticmethod
    def answer(handler: BaseHTTPRequestHandler, reply: Reply) -> None:
        if reply.status != 200:
            # No service message in the body: the status alone says what went wrong.
            body = b"Too Many Requests"
            handler.send_response(reply.status)
            handler.send_header("Content-Type", "text/plain")
            handler.send_header("Content-Length", str(len(body)))
            handler.end_headers()
            handler.wfile.write(body)
            return
        handler.send_response(200)
        handler.send_header("Content-Type", "text/event-stream")
        handler.send_header("Transfer-Encoding", "chunked")
        handler.end_headers()
        for piece in reply.pieces:
            time.sleep(reply.pause)
            chunk = text_delta(piece)
            handler.wfile.write(b"%x\r\n%s\r\n" % (len(chunk), chunk))
            handler.wfile.flush()
        handler.wfile.write(b"0\r\n\r\n")
        handler.wfile.flush()

    def clear(self) -> None:
        """Forgets the replies a scenario queued but did not use."""
        with self.lock:
            self.replies.clear()

    def close(self) -> None:
        self.server.shutdown()
        self.server.server_close()


class Summaries(PageSuite):
    args = ARGS
    screenshot_prefix = "summaries"
    model: ModelService

    @classmethod
    def seed_home(cls, session: PageSession) -> None:
        root = session.location("Phone Backups")
        session.seed_settings([root], default=root)
        for udid, name in BACKUPS.values():
            session.make_live_backup(root, udid, device_name=name, messages=MESSAGES)
        # The user's own credential, readable by them alone.
        credential = session.config_dir / "ai-credential"
        credential.write_text("e2e-credential\n")
        credential.chmod(0o600)
        cls.model = ModelService()
        # The application inherits these: its model client goes to the stand-in, dates read in UTC.
        os.environ["VELMARINTH_AI_ORIGIN"] = cls.model.origin
        os.environ["TZ"] = "UTC"

    @classmethod
    def tearDownClass(cls) -> None:
        super().tearDownClass()
        cls.model.close()

    def setUp(self) -> None:
        self.model.clear()
        try:
            super().setUp()
        except (AssertionError, WebDriverException):
            # A busy machine can miss the first reload's start; a second one starts afresh.
            self.session.reload()
        # The test's own subscription beside the page's: what the back end sent, in arrival order.
        self.session.value_of("plugin:event|listen", {"event": "ai-summary", "target": {"kind": "Any"}, "handler": SUMMARY_WATCH})

    def sent_events(self) -> list[dict]:
        return [e["data"]["payload"] for e in self.session.recorded_events() if e["handler"] == SUMMARY_WATCH]

    # --- helpers ---

    def open_conversation(self, scenario: str) -> str:
        """Opens the backup's live backup from the sidebar, then its one conversation."""
        udid, name = BACKUPS[scenario]
        s = self.session
        # The browser of the backup open before is replaced; its rows must not be taken for the new one's.
        # So is its message pane: a press on the old pane's summary button opens the old pane's dialog.
        s.script("document.querySelectorAll('[data-testid=\"chat-column\"]').forEach((c) => { c.dataset.stale = '1'; });"
                 "document.querySelectorAll(arguments[0]).forEach((b) => { b.dataset.stale = '1'; })", SUMMARIZE_BUTTON)
        # The device's block, then its unarchived backup's row ("Latest sync"), once it may be opened.
        s.wait_for(lambda: s.script(
            "const block = document.querySelector(`aside section[aria-label=\"${arguments[0]}\"]`);"
            "const row = block && [...block.querySelectorAll(`li[data-latest-sync=\"${arguments[1]}\"] button`)]"
            ".find((b) => [...b.children].some((c) => c.textContent.trim() === 'Latest sync') && !b.disabled);"
            "if (row) row.click(); return !!row;", name, udid), timeout=20)
        s.wait_for(lambda: s.script(
            "const row = document.querySelector('[data-testid=\"chat-column\"]:not([data-stale]) button[title^=\"Open the conversation\"]');"
            "if (row) row.click(); return !!row;"), timeout=20)
        s.wait_for(lambda: s.script("return !!document.querySelector(arguments[0] + ':not([data-stale])')",
                                    SUMMARIZE_BUTTON), timeout=20)
        return udid

    def text_of(self, selector: str) -> str | None:
        return self.session.script("return document.querySelector(arguments[0])?.textContent ?? null", selector)

    def click(self, selector: str) -> None:
        self.session.wait_for(lambda: self.session.script(
            "const e = document.querySelector(arguments[0]); if (e) e.click(); return !!e;", selector))

    def click_button(self, label: str, within: str = "body") -> None:
        self.session.wait_for(lambda: self.session.script(
            "const b = [...document.querySelector(arguments[0])?.querySelectorAll('button') ?? []]"
            ".find((b) => b.textContent.trim() === arguments[1] && !b.disabled);"
            "if (b) b.click(); return !!b;", within, label), timeout=15)

    def summarize_from_dialog(self) -> None:
        s = self.session
        # The count has been seen to wait more than a minute behind another conversation's stream on a
        # machine with two cores.
        s.wait_for(lambda: "messages)" in (self.text_of(RANGE_DIALOG) or ""), timeout=150)
        self.click_button("Summarize", RANGE_DIALOG)
        s.wait_for(lambda: self.text_of(RANGE_DIALOG) is None)

    def card_text(self) -> str:
        return self.session.script(
            "const body = document.querySelector(arguments[0]);"
            "if (!body) return '';"
            # The text node alone, without the dots that follow it while running.
            "return [...body.childNodes].filter((n) => n.nodeType === 3).map((n) => n.data).join('');", CARD_TEXT)

    def card_done(self) -> bool:
        # Copy is offered once the text is complete (its label reserves room for "Copied ✓").
        return bool(self.session.script(
            "return [...document.querySelectorAll(arguments[0] + ' button')].some((b) => b.textContent.includes('Copied'))", CARD))

    def saved(self, udid: str) -> list[dict]:
        return self.session.value_of("load_ai_summaries", {"id": udid})

    # --- scenarios ---

    def test_a_summary_streams_is_saved_and_comes_back_after_a_reload(self) -> None:
        s = self.session
        udid = self.open_conversation("stream")
        self.model.queue(Reply(pieces=words_of(STREAMED), pause=0.6))
        self.click(SUMMARIZE_BUTTON + ":not([data-stale])")
        s.wait_for(lambda: f"({MESSAGES} messages)" in (self.text_of(RANGE_DIALOG) or ""), timeout=20)
        dialog = self.text_of(RANGE_DIALOG)
        self.assertIn("All time", dialog)
        self.assertIn("Last 30 days", dialog)
        self.assertNotIn("Last 90 days", dialog)
        self.assertIn("This conversation spans Jan 2 – Feb 15, 2024.", dialog)
        # Shown once its first estimate has settled.
        self.assertEqual(s.script("return document.querySelector(arguments[0]).style.opacity", RANGE_DIALOG), "1")
        s.screenshot("summaries-range-dialog")
        self.summarize_from_dialog()

        # The text grows while it streams.
        s.wait_for(lambda: len(self.card_text()) > 0, timeout=20)
        first = self.card_text()
        self.assertTrue(s.script("return !!document.querySelector(arguments[0] + ' [aria-label=\"Summarizing…\"]')", CARD))
        s.screenshot("summaries-streaming-card")
        s.wait_for(lambda: len(self.card_text()) > len(first), timeout=20)
        self.assertTrue(STREAMED.startswith(self.card_text()))
        s.wait_for(self.card_done, timeout=40)
        self.assertEqual(self.card_text(), STREAMED)
        s.wait_for(lambda: len(self.saved(udid)) == 1, timeout=10)
        saved = self.saved(udid)[0]
        self.assertEqual((saved["chat_id"], saved["text"], saved["engine_label"], saved["cloud"]),
                         (1, STREAMED, "Google Gemini", True))
        request = self.model.requests[-1]
        self.assertEqual(request["path"], "/ai/v1/messages")
        self.assertIn("Message 45", request["body"]["messages"][0]["content"])

        # Collapsed, then a fresh page: the saved card comes back collapsed, with its label and time.
        self.click(CARD + ' button[aria-label="Collapse"]')
        s.wait_for(lambda: s.script("return document.querySelector(arguments[0]) === null", CARD_TEXT))
        requests = len(self.model.requests)
        s.reload()
        self.open_conversation("stream")
        s.wait_for(lambda: self.text_of(CARD) is not None, timeout=20)
        title = self.text_of(CARD)
        self.assertIn("AI summary · Google Gemini", title)
        self.assertRegex(title, r"· generated \d{1,2}:\d{2}")
        self.assertIsNone(self.text_of(CARD_TEXT))
        self.assertTrue(s.script("return !!document.querySelector(arguments[0] + ' button[aria-label=\"Expand\"]')", CARD))
        self.click(CARD + ' button[aria-label="Expand"]')
        s.wait_for(lambda: self.card_text() == STREAMED)
        self.assertEqual(len(self.model.requests), requests)

    def test_regenerating_mid_stream_keeps_only_the_second_run(self) -> None:
        s = self.session
        udid = self.open_conversation("regenerate")
        self.model.queue(Reply(pieces=words_of("old " * 200), pause=0.2), Reply(pieces=words_of(SECOND_RUN), pause=0.05))
        self.click(SUMMARIZE_BUTTON + ":not([data-stale])")
        self.summarize_from_dialog()
        s.wait_for(lambda: len(self.card_text()) >= len("old old "), timeout=20)
        # The dialog again for the same conversation, while its first run still streams.
        s.script("window.dispatchEvent(new CustomEvent('vlm-summarize-dialog', {detail: {udid: arguments[0], chatId: 1}}))", udid)
        self.summarize_from_dialog()
        s.wait_for(self.card_done, timeout=40)
        self.assertEqual(self.card_text(), SECOND_RUN)
        s.wait_for(lambda: [entry["text"] for entry in self.saved(udid)] == [SECOND_RUN], timeout=10)
        # Nothing of the stale run arrives later.
        time.sleep(1.5)
        self.assertEqual(self.card_text(), SECOND_RUN)
        self.assertEqual([entry["text"] for entry in self.saved(udid)], [SECOND_RUN])

    def test_another_conversations_summary_interrupts_the_first(self) -> None:
        s = self.session
        self.open_conversation("first")
        self.model.queue(Reply(pieces=words_of("first " * 200), pause=0.2), Reply(pieces=words_of(SECOND_RUN), pause=0.05))
        self.click(SUMMARIZE_BUTTON + ":not([data-stale])")
        self.summarize_from_dialog()
        s.wait_for(lambda: len(self.card_text()) > 0, timeout=20)
        self.open_conversation("second")
        self.click(SUMMARIZE_BUTTON + ":not([data-stale])")
        self.summarize_from_dialog()
        s.wait_for(self.card_done, timeout=40)
        self.assertEqual(self.card_text(), SECOND_RUN)
        self.open_conversation("first")
        s.wait_for(lambda: INTERRUPTED in (self.text_of(CARD) or ""), timeout=10)
        self.click_button("Regenerate", CARD)
        s.wait_for(lambda: self.text_of(RANGE_DIALOG) is not None)
        self.click_button("Cancel", RANGE_DIALOG)

    def test_a_busy_model_service_shows_its_text(self) -> None:
        s = self.session
        self.open_conversation("busy")
        self.model.queue(Reply(status=429))
        self.click(SUMMARIZE_BUTTON + ":not([data-stale])")
        self.summarize_from_dialog()
        s.wait_for(lambda: self.text_of(CARD + ' [data-testid="summary-error"]') == BUSY, timeout=20)

    def test_the_settings_menu_opens_the_summary_settings(self) -> None:
        s = self.session
        s.choose_menu("ai-settings")
        s.wait_for(lambda: self.text_of(SETTINGS_DIALOG) is not None)
        self.assertIn("AI Summaries", self.text_of(SETTINGS_DIALOG))
        self.assertEqual(s.script("return document.activeElement?.textContent"), "Done")
        s.screenshot("summaries-settings-dialog")
        self.click_button("Done", SETTINGS_DIALOG)
        s.wait_for(lambda: self.text_of(SETTINGS_DIALOG) is None)


if __name__ == "__main__":
    run_page_suites(ARGS)
