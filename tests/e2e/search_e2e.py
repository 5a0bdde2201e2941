"""End-to-end tests of the search in the archive browser: the real executable under Xvfb.

    search_e2e.py --app BIN --driver WebKitWebDriver --artifacts DIR --stand-in TOOL [unittest args]

One application run for the suite, on a home with two live backups: a small one (one conversation
of 40 messages, "Message 1" to "Message 40", a day apart from 2024-01-01) and a generated one of
60,000 messages in 50 conversations with pictures, large enough for the back end's full-text
index. Each scenario reloads the page, opens a backup from the sidebar and uses the search box as
a user does; the page's answers are compared with `search_messages` asked directly.
"""

import argparse
import os
import subprocess
from datetime import datetime, timedelta

from selenium.common.exceptions import ElementNotInteractableException, StaleElementReferenceException
from selenium.webdriver.common.by import By

from page_session import OPEN_LIVE_BACKUP, PageSession, PageSuite, run_page_suites, settle_briefly

ARGS = argparse.Namespace()

SMALL = "00008030-SEARCHSMALL1"
LARGE = "00008030-SEARCHLARGE1"
LARGE_MESSAGES = 60_000

BOX = 'input[aria-label="Search conversations and messages"]'
HITS = "return [...document.querySelectorAll('[data-testid=search-hit]')].map((h) => Number(h.dataset.hitMessageId))"
SEARCHING = "return document.querySelector('[data-testid=message-hits]')?.getAttribute('aria-busy') !== 'false'"

# Where the message sits in the list's viewport, and how its query marks are drawn.
PLACEMENT = """
const list = document.querySelector('[data-testid=message-list]');
const bubble = list?.querySelector(`[data-message-id="${arguments[0]}"]`);
if (!bubble || list.classList.contains('invisible')) return null;
const box = bubble.getBoundingClientRect();
const view = list.getBoundingClientRect();
return {
  offset: Math.abs(box.top + box.height / 2 - (view.top + view.height / 2)),
  half: box.height / 2,
  marks: [...bubble.querySelectorAll('strong')].map((s) => [s.textContent, getComputedStyle(s).fontWeight]),
};
"""

# A React-controlled field takes a value the way typing sets it.
SET_VALUE = """
const field = document.querySelector(arguments[0]);
Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(field, arguments[1]);
field.dispatchEvent(new Event('input', { bubbles: true }));
"""


def local_day_ms(day: str, end: bool) -> int:
    """The local day's first or last millisecond, as the page computes it (same time zone)."""
    start = datetime.strptime(day, "%Y-%m-%d")  # naive: local time
    if not end:
        return int(start.timestamp() * 1000)
    return int((start + timedelta(days=1)).timestamp() * 1000) - 1


class SearchView(PageSuite):
    args = ARGS
    screenshot_prefix = "search"

    @classmethod
    def seed_home(cls, session: PageSession) -> None:
        root = session.location("Search Drive")
        session.seed_settings([root], default=root)
        # No device is connected: the device list is empty rather than failed, so that no notice
        # comes in above the pane after the page has started and moves what is about to be clicked.
        session.write_scenario({"usbmux list": [{"devices": []}]})
        session.make_live_backup(root, SMALL, device_name="Small Phone", messages=40)
        subprocess.run([str(session.tools / "vlm-make-backup"), "--udid", LARGE, "--device-name", "Large Phone",
                        "--large-messages", str(LARGE_MESSAGES), str(root / LARGE)],
                       check=True, capture_output=True, env={**os.environ, **session.environment()})

    # --- steps ---

    def open_backup(self, device_name: str) -> None:
        self.session.wait_for(lambda: self.session.script(OPEN_LIVE_BACKUP, device_name), timeout=20)
        self.session.wait_for(lambda: self.session.script(
            f"return !!document.querySelector('{BOX}') && !!document.querySelector('[role=listbox]')"), timeout=60)

    def type_query(self, text: str) -> None:
        self.session.script(SET_VALUE, BOX, "")
        if not text:
            return

        def typed() -> bool:
            try:
                self.session.driver.find_element(By.CSS_SELECTOR, BOX).send_keys(text)
            except (StaleElementReferenceException, ElementNotInteractableException):
                return False  # no key reached the box: it is looked up again
            return True
        self.session.wait_for(typed, timeout=30)

    def settled_hits(self, timeout: float = 30) -> list[int]:
        """The hits once no search is waiting or outstanding."""
        def done():
            return not self.session.script(SEARCHING) and self.session.script(HITS)
        return self.session.wait_for(done, timeout=timeout)

    def expected(self, udid: str, query: str, **filters) -> list[int]:
        hits = self.session.value_of("search_messages", {"udid": udid, "query": query, "filters": {
            "chat_id": None, "from_ms": None, "to_ms": None, "content": "", "include_deleted": False, **filters}})
        return [hit["message_id"] for hit in hits]

    def open_filters(self) -> None:
        self.session.driver.find_element(By.CSS_SELECTOR, 'button[aria-label="Search filters"]').click()
        self.session.wait_for(lambda: self.session.script("return !!document.querySelector('[data-testid=search-filters]')"))

    def open_hit(self, message_id: int) -> dict:
        def click() -> bool:
            # A hit redrawn or not yet clickable between the lookup and the click is looked up again
            # (no click reached the page then).
            found = self.session.driver.find_elements(By.CSS_SELECTOR, f'[data-hit-message-id="{message_id}"]')
            if not found:
                return False
            try:
                found[0].click()
            except (StaleElementReferenceException, ElementNotInteractableException):
                return False
            return True
        self.session.wait_for(click, timeout=30)

        def centred():
            placed = self.session.script(PLACEMENT, message_id)
            return placed if placed and placed["offset"] <= placed["half"] else None
        return self.session.wait_for(centred, timeout=30)

    # --- scenarios ---

    def test_typing_gives_the_hits_of_the_back_end(self):
        self.open_backup("Small Phone")
        self.type_query("message 3")
        hits = self.settled_hits()
        self.assertEqual(hits, self.expected(SMALL, "message 3"))
        self.assertEqual(len(hits), 11)  # 3 and 30 to 39, newest first
        self.assertEqual(hits[0], 39)
        headers = self.session.script("return [...document.querySelectorAll('[data-testid=chat-column] h3')].map((h) => h.textContent)")
        self.assertEqual(headers, ["Messages"])

        self.session.reload()
        self.open_backup("Large Phone")
        self.type_query("birthday party")
        hits = self.settled_hits()
        self.assertEqual(hits, self.expected(LARGE, "birthday party"))
        self.assertGreater(len(hits), 0)

    def test_a_clicked_hit_is_centred_with_the_query_marked(self):
        self.open_backup("Small Phone")
        self.type_query("Message 20")
        self.assertEqual(self.settled_hits(), [20])
        placed = self.open_hit(20)
        self.assertEqual(placed["marks"], [["Message 20", "600"]])
        # The query and its hit stay in the column.
        self.assertEqual(self.session.script(HITS), [20])
        self.assertEqual(self.session.script(f"return document.querySelector('{BOX}').value"), "Message 20")

        self.session.reload()
        self.open_backup("Large Phone")
        self.type_query("coffee deadline")
        hits = self.settled_hits()
        answer = self.session.value_of("search_messages", {"udid": LARGE, "query": "coffee deadline", "filters": {
            "chat_id": None, "from_ms": None, "to_ms": None, "content": "", "include_deleted": False}})
        # A hit with messages above and below it, so that it can be centred.
        conversations: dict[int, list[int]] = {}
        for hit in answer:
            if hit["chat_id"] not in conversations:
                # Read beside the application, so that the page under test carries none of it.
                messages = self.session.invoke_offline("list_messages", {"udid": LARGE, "chatId": hit["chat_id"]})["value"]
                conversations[hit["chat_id"]] = [m["id"] for m in messages if m["reaction"] is None and not m["is_deleted"]]
            shown = conversations[hit["chat_id"]]
            position = shown.index(hit["message_id"])
            if 30 <= position and 30 <= len(shown) - position <= 600:
                break
        else:
            self.fail("no hit away from both ends of its conversation")
        self.assertIn(hit["message_id"], hits)
        placed = self.open_hit(hit["message_id"])
        self.assertTrue(placed["marks"])
        self.assertTrue(all(text.lower() == "coffee deadline" and weight == "600" for text, weight in placed["marks"]))
        self.session.screenshot("search-hits-with-open-conversation")

    def test_a_hit_deep_in_a_long_conversation_draws_a_window_around_it(self):
        # The large backup's first conversation holds a fifth of its messages: a hit there 10,000
        # messages from the end, found by its own text.
        messages = self.session.invoke_offline("list_messages", {"udid": LARGE, "chatId": 1})["value"]
        shown = [m for m in messages if m["reaction"] is None and not m["is_deleted"]]
        self.assertGreater(len(shown), 10_500)
        for message in reversed(shown[:len(shown) - 10_000]):
            text = (message["text"] or "").strip()
            if len(text.split()) >= 5 and "\ufffc" not in text and message["id"] in self.expected(LARGE, text):
                break
        else:
            self.fail("no message 10,000 or more from the end is found by its own text")
        target = message["id"]
        after = len(shown) - 1 - shown.index(message)
        self.open_backup("Large Phone")
        self.type_query(text)
        self.session.wait_for(lambda: target in self.session.script(HITS), timeout=60)
        self.open_hit(target)
        drawn = "return [...document.querySelectorAll('[data-testid=message-list] [data-message-id]')].map((e) => Number(e.dataset.messageId))"
        ids = self.session.script(drawn)
        # The hit with 300 messages on either side, not everything from it to the end.
        self.assertEqual(len(ids), 601)
        self.assertEqual(ids[300], target)
        self.assertLess(self.session.script("return document.getElementsByTagName('*').length"), 30_000)

        # The reader scrolls to the top and loads earlier messages: the message at the top of the
        # view stays where it was.
        top_of_view = """
const list = document.querySelector('[data-testid=message-list]');
const top = list.getBoundingClientRect().top;
const first = [...list.querySelectorAll('[data-message-id]')].find((e) => e.getBoundingClientRect().bottom > top);
return [Number(first.dataset.messageId), first.getBoundingClientRect().top - top];
"""
        offset_of = """
const list = document.querySelector('[data-testid=message-list]');
const element = list.querySelector(`[data-message-id="${arguments[0]}"]`);
return element.getBoundingClientRect().top - list.getBoundingClientRect().top;
"""
        self.session.script("const list = document.querySelector('[data-testid=message-list]');"
                            "list.dispatchEvent(new WheelEvent('wheel', { deltaY: -100 })); list.scrollTop = 0;")
        self.session.wait_for(lambda: self.session.script(
            "return document.querySelector('[data-testid=message-list]').scrollTop") == 0)
        before = self.session.script(top_of_view)
        self.session.button("Load earlier messages").click()
        self.session.wait_for(lambda: len(self.session.script(drawn)) == 901, timeout=30)
        settle_briefly(0.5)  # pictures of the new messages fill in meanwhile; the view must not move
        kept = self.session.script(offset_of, before[0])
        self.assertAlmostEqual(kept, before[1], delta=2)

        # Twenty presses of "Load later", each once the one before is drawn: the window moves toward
        # the newest message and stays bounded, the earliest messages giving way.
        self.assertGreater(after, 21 * 300, "the hit is too near the end for twenty presses")
        for press in range(20):
            last = self.session.script(drawn)[-1]
            # Pictures of the last 300 may still be filling in and move the button between WebDriver's
            # scroll and its pointer press, which then lands elsewhere: press the button itself.
            self.session.script("arguments[0].click()", self.session.button("Load later messages"))
            self.session.wait_for(lambda: self.session.script(drawn)[-1] != last, timeout=60)
            self.assertLessEqual(len(self.session.script(drawn)), 1200, f"after press {press + 1}")
        ids = self.session.script(drawn)
        self.assertEqual(ids[-1], shown[shown.index(message) + 300 + 20 * 300]["id"])
        self.assertEqual(len(ids), 1200)
        self.assertLess(self.session.script("return document.getElementsByTagName('*').length"), 30_000)

        # "Jump to newest messages" draws the newest window at once, held at the bottom.
        self.session.button("Jump to newest messages").click()
        self.session.wait_for(lambda: self.session.script(drawn)[-1] == shown[-1]["id"], timeout=30)
        self.assertEqual(len(self.session.script(drawn)), 300)
        self.session.wait_for(lambda: self.session.script(
            "const list = document.querySelector('[data-testid=message-list]');"
            "return list.scrollHeight - list.clientHeight - list.scrollTop <= 2"), timeout=10)
        newest = self.session.script(PLACEMENT, shown[-1]["id"])
        self.assertIsNotNone(newest)
        for label in ("Load later messages", "Jump to newest messages"):
            self.assertIsNone(self.session.script(
                "return [...document.querySelectorAll('button')].find((b) => b.textContent === arguments[0]) ?? null",
                label))

    def test_ctrl_f_puts_the_cursor_into_the_search_box(self):
        self.open_backup("Small Phone")
        focused = f"return document.activeElement === document.querySelector('{BOX}')"
        self.session.script("document.activeElement?.blur()")
        self.assertFalse(self.session.script(focused))
        for _ in range(3):
            self.session.press_keys("main", "ctrl+f")
            try:
                self.session.wait_for(lambda: self.session.script(focused), timeout=3)
                break
            except AssertionError:
                continue
        else:
            self.fail("Ctrl+F never focused the search box")

    def test_the_date_filter_narrows_the_hits(self):
        self.open_backup("Small Phone")
        self.type_query("message")
        self.assertEqual(len(self.settled_hits()), 40)
        self.open_filters()
        self.session.script(SET_VALUE, 'input[aria-label="From date"]', "2024-01-05")
        self.session.script(SET_VALUE, 'input[aria-label="To date"]', "2024-01-07")
        expected = self.expected(SMALL, "message", from_ms=local_day_ms("2024-01-05", False), to_ms=local_day_ms("2024-01-07", True))
        self.assertEqual(len(expected), 3)
        self.session.wait_for(lambda: self.session.script(HITS) == expected, timeout=30)
        self.session.button("Clear filters").click()
        self.session.wait_for(lambda: len(self.session.script(HITS)) == 40, timeout=30)

    def test_the_photos_filter_narrows_the_hits(self):
        self.open_backup("Large Phone")
        self.type_query("beach")
        everything = self.settled_hits()
        self.assertEqual(everything, self.expected(LARGE, "beach"))
        self.open_filters()
        self.session.driver.find_element(By.CSS_SELECTOR, 'button[title="Only find messages with photos"]').click()
        photos = self.expected(LARGE, "beach", content="photos")
        self.assertTrue(photos)
        self.session.wait_for(lambda: self.session.script(HITS) == photos, timeout=30)
        self.assertNotEqual(photos, everything)
        # With only a filter, no conversation is listed, just the message hits.
        self.type_query("")
        only_photos = self.expected(LARGE, "", content="photos")
        self.session.wait_for(lambda: self.session.script(HITS) == only_photos, timeout=30)
        self.assertEqual(self.session.script("return document.querySelectorAll('[role=option]').length"), 0)


if __name__ == "__main__":
    run_page_suites(ARGS)
