"""The page's end-to-end harness: one application run per suite, on a seeded home.

PageSession stands on AppSession (the run under WebKitWebDriver, the host's dialog test mode) and
adds what the page suites share:

- a seeded home before the start: settings.json with its storage locations, live backups written
  by vlm-make-backup (optionally with a generated sms.db), archives made by `vlm-invoke
  archive_backup` on that home and aged by rewriting their `created_ms`;
- the stand-in device tool, found by the application through VELMARINTH_PMD3 and driven by a
  scenario file (PMD3_SCENARIO, format in tests/stand-ins/pmd3/README.md) that the test rewrites
  during the run; its calls are logged as JSON lines (PMD3_LOG);
- a device-multiplexing service that answers: a listener on 127.0.0.1 named by
  USBMUXD_SOCKET_ADDRESS, where the back end probes for usbmuxd;
- menu choices: Ctrl+R and Ctrl+B pressed on the display with xdotool, the other ids sent as the
  back end sends them (plugin:vlm-test|emit);
- a page reload between scenarios, elements by role and visible text, and one screenshot per
  scenario in the artifacts folder.

A new page suite follows root_e2e.py: a PageSuite naming its module's ARGS and its screenshot
prefix, whose seed_home writes the home before the one application run of the suite starts; it is
registered in CMakeLists.txt beside e2e-page-RootView, with the same display lock.
"""

import argparse
import json
import os
import shutil
import socket
import struct
import subprocess
import sys
import threading
import unittest
import time
import zlib
from collections.abc import Callable
from pathlib import Path

from selenium.common.exceptions import (
    ElementClickInterceptedException,
    ElementNotInteractableException,
    StaleElementReferenceException,
    WebDriverException,
)
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.remote.webelement import WebElement

from app_session import RECORD_EVENTS, WAIT_SCALE, AppSession

# Accelerators of the native menu for the ids that have one.
MENU_KEYS = {"refresh": "ctrl+r", "backup": "ctrl+b"}

# The test's own subscription to "menu", beside the page's, shows that a key press was taken.
MENU_WATCH = 900100

# Characters that no font draws (private-use code points), by the number of hex digits of their
# code: the box drawn for a missing glyph shows the code, so its width follows that number.
MISSING_GLYPHS = {4: "\uE000", 5: "\U000F0000", 6: "\U0010FFFD"}

# Controls under the selector smaller than 24 × 24 CSS pixels; a checkbox counts with its label.
SMALL_TARGETS = """
return [...document.querySelectorAll(arguments[0])].map((el) => el.matches('input[type=checkbox]')
    ? el.closest('label') ?? el : el)
  .filter((el) => el.getClientRects().length > 0)
  .map((el) => [el.getAttribute('aria-label') || el.title || el.textContent.trim().slice(0, 30),
                el.getBoundingClientRect()])
  .filter(([, box]) => box.width < 24 - 0.01 || box.height < 24 - 0.01)
  .map(([name, box]) => `${name}: ${box.width.toFixed(1)}×${box.height.toFixed(1)}`);
"""


def missing_glyphs_like(text: str) -> str:
    """As many missing glyphs as `text` has characters, each with a code as long as its own."""
    return "".join(MISSING_GLYPHS[max(4, len(f"{ord(c):x}"))] for c in text)


# [width of the text where it stands, width of the missing glyphs put beside it], or null.
GLYPH_WIDTHS = """
const [element, text, missing] = arguments;
const walker = document.createTreeWalker(element, NodeFilter.SHOW_TEXT);
for (let node = walker.nextNode(); node; node = walker.nextNode()) {
  const at = node.data.indexOf(text);
  if (at < 0) continue;
  const range = document.createRange();
  range.setStart(node, at);
  range.setEnd(node, at + text.length);
  const probe = document.createElement('span');
  probe.textContent = missing;
  node.parentNode.insertBefore(probe, node.nextSibling);
  const widths = [range.getBoundingClientRect().width, probe.getBoundingClientRect().width];
  probe.remove();
  return widths;
}
return null;
"""

# The root view has mounted once its sidebar is there.
# The live backup's own row in a device's block of the sidebar, clicked once it is there; the row
# is read as it is shown, without the device name said only to screen readers.
OPEN_LIVE_BACKUP = """
const section = document.querySelector(`aside section[aria-label="${arguments[0]}"]`);
const row = section && [...section.querySelectorAll('button')].find((b) =>
  /^(Live backup|Latest sync)/.test([...b.childNodes].filter((n) => !n.classList?.contains('sr-only'))
    .map((n) => n.textContent).join('').trim()));
if (!row) return false;
row.click();
return true;
"""
ROOT_MOUNTED = "return !!document.querySelector('aside[aria-label=\"Backups\"]');"


class PressableButton(WebElement):
    """A button found by its label whose press is tried again while the page draws it anew.

    A press that WebDriver refuses (covered, not yet interactable, or replaced by a fresh node) never
    reached the page, so trying it again on the button now bearing that label changes nothing else."""

    def __init__(self, element: WebElement, find) -> None:
        super().__init__(element.parent, element.id)
        self._find = find

    def click(self) -> None:
        deadline = time.monotonic() + 15 * WAIT_SCALE
        element: WebElement = self
        while True:
            try:
                WebElement.click(element)
                return
            except (ElementClickInterceptedException, ElementNotInteractableException, StaleElementReferenceException):
                if time.monotonic() > deadline:
                    raise
            time.sleep(0.25)
            element = self._find() or element


class PageSession(AppSession):
    def __init__(self, app: Path, driver: Path, artifacts: Path, tools: Path, stand_in: Path) -> None:
        super().__init__(app, driver)
        self.artifacts = artifacts
        self.tools = tools  # the folder holding vlm-make-backup and vlm-invoke
        self.stand_in = stand_in
        self.scenario_file = self.root / "pmd3-scenario.json"
        self.tool_log = self.root / "pmd3-calls.jsonl"
        self.multiplexer = socket.create_server(("127.0.0.1", 0))
        threading.Thread(target=self._answer_probes, daemon=True).start()
        self.settings_file = self.config_dir / "settings.json"
        self.write_scenario({})
        # Suites start past the first-run welcome; the welcome's own suite sets this False.
        self.onboarded = True

    # --- seeding the home (before the start) ---

    def location(self, name: str) -> Path:
        """A storage location root inside the session's home (not created)."""
        return self.home / name / "Velmarinth Backups"

    def seed_settings(self, locations: list[Path], default: Path | None = None, device_locations: dict | None = None,
                      offline: tuple[Path, ...] = ()) -> None:
        """Writes settings.json; every location folder but those `offline` is created."""
        settings: dict = {"locations": [str(root) for root in locations]}
        if default is not None:
            settings["default_location"] = str(default)
        if device_locations:
            settings["device_locations"] = {udid: str(root) for udid, root in device_locations.items()}
        self.settings_file.write_text(json.dumps(settings, indent=2))
        for root in locations:
            if root not in offline:
                root.mkdir(parents=True, exist_ok=True)

    def make_live_backup(self, root: Path, udid: str, device_name: str | None = None, messages: int | Path | None = None,
                         extra: tuple[str, ...] = ()) -> Path:
        """A live backup at <root>/<udid>; `messages` is a count or a description file (.json),
        `extra` further vlm-make-backup options (--password, --legacy, …)."""
        folder = root / udid
        command = [str(self.tools / "vlm-make-backup"), "--udid", udid, *extra]
        if device_name is not None:
            command += ["--device-name", device_name]
        if messages is not None:
            command += ["--messages", str(messages)]
        # This session's temporary folder: an earlier session's may be gone.
        subprocess.run([*command, str(folder)], check=True, capture_output=True, env={**os.environ, **self.environment()})
        return folder

    def invoke_offline(self, command: str, args: dict | None = None) -> dict:
        """Runs one command on this home through vlm-invoke (no window), as a fixture step."""
        environment = {**os.environ, **self.environment()}
        environment.pop("VELMARINTH_TEST_DIALOGS", None)
        done = subprocess.run([str(self.tools / "vlm-invoke"), command, json.dumps(args or {})],
                              capture_output=True, text=True, env=environment, check=False)
        return json.loads(done.stdout.strip().splitlines()[-1])

    def make_archive(self, udid: str, age_days: float = 0) -> dict:
        """Archives the device's live backup, then ages it by rewriting its `created_ms`."""
        answer = self.invoke_offline("archive_backup", {"udid": udid})
        if not answer.get("ok"):
            raise AssertionError(f"archive_backup failed: {answer}")
        info = answer["value"]
        if age_days:
            record = Path(info["location"] or self._location_of(udid)) / "archives" / udid / info["timestamp"] / "archive.json"
            stored = json.loads(record.read_text())
            stored["created_ms"] -= int(age_days * 86_400_000)
            record.write_text(json.dumps(stored, indent=2))
            info["created_ms"] = stored["created_ms"]
        return info

    def _location_of(self, udid: str) -> str:
        settings = json.loads(self.settings_file.read_text())
        return settings.get("device_locations", {}).get(udid) or settings.get("default_location") or settings["locations"][0]

    def list_then_unplug(self, root: Path) -> Path:
        """An offline location with cached listings: listed once while connected, then renamed."""
        for command in ("list_known_backups", "list_archives"):
            answer = self.invoke_offline(command)
            if not answer.get("ok"):
                raise AssertionError(f"{command} failed: {answer}")
        return self.take_offline(root)

    def take_offline(self, root: Path) -> Path:
        """Disconnects a location as an unplugged drive would: its folder is renamed away."""
        away = root.with_name(root.name + " (unplugged)")
        root.rename(away)
        return away

    def bring_back(self, root: Path) -> None:
        root.with_name(root.name + " (unplugged)").rename(root)

    # --- the stand-in device tool ---

    def environment(self) -> dict:
        return {
            "HOME": str(self.home),
            "XDG_CONFIG_HOME": str(self.home / ".config"),
            "XDG_DATA_HOME": str(self.home / ".local" / "share"),
            "XDG_CACHE_HOME": str(self.home / ".cache"),
            "TMPDIR": str(self.tmp),
            "VELMARINTH_PMD3": str(self.stand_in),
            "PMD3_SCENARIO": str(self.scenario_file),
            "PMD3_LOG": str(self.tool_log),
            "USBMUXD_SOCKET_ADDRESS": "127.0.0.1:%d" % self.multiplexer.getsockname()[1],
        }

    def _answer_probes(self) -> None:
        # The probe only needs the connection accepted.
        while True:
            try:
                connection, _ = self.multiplexer.accept()
            except OSError:
                return
            connection.close()

    def write_scenario(self, commands: dict) -> None:
        """What the stand-in answers from now on, by command key; each key starts at its first step.
        A listed device is paired unless the scenario answers the pairing check (the automatic-pairing
        query "lockdown get UniqueDeviceID") itself: a name in the listing says nothing of trust."""
        commands = {"lockdown get UniqueDeviceID": [{}], **commands}
        partial = self.scenario_file.with_suffix(".partial")
        partial.write_text(json.dumps({"log": str(self.tool_log), "commands": commands}))
        partial.replace(self.scenario_file)
        Path(str(self.scenario_file) + ".calls").unlink(missing_ok=True)

    def tool_calls(self) -> list[str]:
        """The stand-in's calls so far, each as its arguments joined by spaces ("usbmux list")."""
        if not self.tool_log.exists():
            return []
        records = [json.loads(line) for line in self.tool_log.read_text().splitlines() if line.strip()]
        return [" ".join(record["argv"]) for record in records if record.get("phase") == "start"]

    # --- life cycle ---

    def __enter__(self) -> "PageSession":
        os.environ.update(self.environment())
        super().__enter__()
        self.wait_for_root()
        if self.onboarded:
            self.script("localStorage.setItem('vlm.onboarded', '1')")
            self.reload()
        return self

    def __exit__(self, *exc) -> None:
        self.multiplexer.close()
        super().__exit__(*exc)

    def start_again(self) -> None:
        super().start_again()
        self.wait_for_root()

    def wait_for_root(self) -> None:
        self.wait_for(lambda: self.script(ROOT_MOUNTED), timeout=20)
        self._watch_page()

    def reload(self) -> None:
        """A fresh page on the same run: the root starts again from its start-up."""
        self.script("window.__vlmStale = true; location.reload();")
        fresh = "return !window.__vlmStale && " + ROOT_MOUNTED[len("return "):]

        def mounted() -> bool:
            try:
                return self.script(fresh)
            except WebDriverException:
                return False  # asked while the old page was unloading

        self.wait_for(mounted, timeout=20)
        # A page in a window not yet shown has a viewport of 0 × 0, which lays it out as the
        # narrowest window would (one pane at a time): scenarios start once the window is shown.
        self.wait_for(lambda: self.script("return window.innerWidth > 0"), timeout=30)
        self._watch_page()

    def _watch_page(self) -> None:
        self.script(RECORD_EVENTS)
        self.value_of("plugin:event|listen", {"event": "menu", "target": {"kind": "Any"}, "handler": MENU_WATCH})

    def screenshot(self, scenario: str) -> Path:
        self.artifacts.mkdir(parents=True, exist_ok=True)
        shot = self.artifacts / f"{scenario}.png"
        self.driver.save_screenshot(str(shot))
        return shot

    def display_screenshot(self, scenario: str) -> Path:
        """The main window as the display shows it, once two captures half a second apart agree.
        WebKitWebDriver's own screenshot paints the page anew and has been seen to leave out a
        dialog lying over the welcome's scrolling layer."""
        self.artifacts.mkdir(parents=True, exist_ok=True)
        shot = self.artifacts / f"{scenario}.png"
        window = self.current_window("main")
        assert window is not None and window.viewable, "the main window is not shown"
        # A web view that drew nothing lately has been seen blank on the display until asked for
        # a frame, which WebKitWebDriver's screenshot does.
        self.driver.get_screenshot_as_png()
        previous = None
        for _ in range(20):
            subprocess.run(["ffmpeg", "-nostdin", "-y", "-loglevel", "error", "-f", "x11grab",
                            "-video_size", f"{window.width}x{window.height}",
                            "-i", f"{os.environ['DISPLAY']}+{window.x},{window.y}", "-frames:v", "1", str(shot)],
                           check=True, timeout=30)
            captured = shot.read_bytes()
            if captured == previous:
                break
            previous = captured
            time.sleep(0.5)
        return shot

    def menu_events(self) -> list[str]:
        return [e["data"]["payload"] for e in self.recorded_events() if e["handler"] == MENU_WATCH]

    def choose_menu(self, menu_id: str) -> None:
        """Chooses a menu item once. A key press that the display lost (no "menu" event reached
        the test's own listener) is pressed again."""
        if menu_id not in MENU_KEYS:
            self.value_of("plugin:vlm-test|emit", {"event": "menu", "payloads": [menu_id]})
            return
        before = self.menu_events().count(menu_id)
        for _ in range(3):
            self.press_keys("main", MENU_KEYS[menu_id])
            try:
                self.wait_for(lambda: self.menu_events().count(menu_id) > before, timeout=3)
                return
            except AssertionError:
                continue
        raise AssertionError(f"the menu never sent {menu_id!r} for {MENU_KEYS[menu_id]}")

    # --- finding things as a user does ---

    def sidebar(self) -> WebElement:
        return self.driver.find_element(By.CSS_SELECTOR, 'aside[aria-label="Backups"]')

    def main_pane(self) -> WebElement:
        return self.driver.find_element(By.CSS_SELECTOR, "main")

    def sidebar_entries(self) -> list[str]:
        """The names of the device blocks, top to bottom."""
        return self.script("return [...document.querySelectorAll('aside[aria-label=\"Backups\"] section')].map((s) => s.getAttribute('aria-label'))")

    def text_of(self, element: WebElement) -> str:
        """All the text inside, also what is cut off with an ellipsis."""
        return self.script("return arguments[0].textContent", element)

    def headings(self, within: str = "main") -> list[str]:
        """The texts of the headings inside the element `within` selects, read in one step."""
        return self.script(
            "const root = document.querySelector(arguments[0]);"
            "return root ? [...root.querySelectorAll('h1, h2, h3')].map((h) => h.textContent) : [];",
            within,
        )

    def wait_for_text(self, text: str, within: str, timeout: float = 10.0) -> None:
        self.wait_for(lambda: text in self.script("return document.querySelector(arguments[0])?.textContent ?? ''", within), timeout=timeout)

    def retype(self, field: WebElement, text: str) -> None:
        """Replaces a field's text with keys, as a user does. WebDriver's clear() sets the value
        behind React's back: the next render of the form puts the old text back, and the new text
        is typed after it."""
        field.send_keys(Keys.CONTROL, "a")
        field.send_keys(Keys.BACKSPACE)
        self.wait_for(lambda: field.get_attribute("value") == "")
        field.send_keys(text)
        self.wait_for(lambda: field.get_attribute("value") == text)

    def button(self, text: str, timeout: float = 10.0) -> WebElement:
        """The button with that visible label, once there is one."""

        def find() -> WebElement | None:
            try:
                for candidate in self.driver.find_elements(By.TAG_NAME, "button"):
                    if candidate.text.strip() == text:
                        return candidate
            except StaleElementReferenceException:
                pass  # the page re-rendered between the lookup and the read: look again
            return None

        try:
            return PressableButton(self.wait_for(find, timeout=timeout), find)
        except AssertionError:
            raise AssertionError(f'no button "{text}"') from None

    def open_device_row(self, device: str) -> None:
        """Presses the first backup row of the device's sidebar block, once it takes a press."""
        selector = f'aside section[aria-label="{device}"] li button'

        def clicked() -> bool:
            rows = self.driver.find_elements(By.CSS_SELECTOR, selector)
            if not rows:
                return False
            try:
                rows[0].click()
            except WebDriverException:
                return False  # still being laid out after the start
            return True

        self.wait_for(clicked, timeout=20, interval=0.25)

    def open_conversation_row(self, title: str, ready, timeout: float = 60.0) -> None:
        """Presses the conversation list's row for `title` until it is selected and `ready()` holds."""
        option = f'[role=option][title="Open the conversation with {title}"]'

        def opened() -> bool:
            # A row drawn anew while the list settles can miss a click: press until it opens.
            if self.script("return document.querySelector(arguments[0])?.getAttribute('aria-selected')",
                           option) != "true":
                rows = self.driver.find_elements(By.CSS_SELECTOR, option)
                if rows:
                    try:
                        rows[0].click()
                    except WebDriverException:
                        pass
                return False
            return ready()

        self.wait_for(opened, timeout=timeout, interval=0.25)

    def assert_glyphs_draw(self, element: WebElement, text: str) -> None:
        """Fails when `text`, found in the element's text, draws as the box of a character that no
        font has: measured in place, against private-use characters in the same font."""
        widths = self.script(GLYPH_WIDTHS, element, text, missing_glyphs_like(text))
        if widths is None:
            raise AssertionError(f"{text!r} is not in the element's text")
        drawn, missing = widths
        if abs(drawn - missing) < 1:
            raise AssertionError(f"{text!r} draws as a missing-glyph box ({drawn:.1f} px, the box is {missing:.1f} px): "
                                 "are fonts-noto-color-emoji and fonts-noto-cjk installed?")

    def wait_for_heading(self, text: str, timeout: float = 10.0) -> None:
        self.wait_for(lambda: text in self.headings("main"), timeout=timeout)

    def drag(self, element: WebElement, to_x: int) -> None:
        """Presses on the element, moves to the window's x position and releases there."""
        start = element.rect
        actions = ActionChains(self.driver)
        actions.move_to_element(element).click_and_hold()
        actions.move_by_offset(int(to_x - (start["x"] + start["width"] / 2)), 0)
        actions.release().perform()


def png_pixels(data: bytes) -> list[list[tuple[int, int, int]]]:
    """The rows of RGB pixels of an 8-bit, non-interlaced RGB or RGBA PNG (what WebDriver's
    screenshots are), for looking at what the page drew."""
    assert data[:8] == b"\x89PNG\r\n\x1a\n", "not a PNG"
    position, idat = 8, b""
    width = height = channels = 0
    while position < len(data):
        length, kind = struct.unpack(">I4s", data[position:position + 8])
        body = data[position + 8:position + 8 + length]
        if kind == b"IHDR":
            width, height, depth, colour, _, _, interlace = struct.unpack(">IIBBBBB", body)
            assert depth == 8 and colour in (2, 6) and interlace == 0, (depth, colour, interlace)
            channels = 3 if colour == 2 else 4
        elif kind == b"IDAT":
            idat += body
        position += 12 + length
    raw = zlib.decompress(idat)
    stride = width * channels
    rows: list[list[tuple[int, int, int]]] = []
    previous = bytearray(stride)
    for y in range(height):
        start = y * (stride + 1)
        kind, line = raw[start], bytearray(raw[start + 1:start + 1 + stride])
        for x in range(stride):
            left = line[x - channels] if x >= channels else 0
            up = previous[x]
            corner = previous[x - channels] if x >= channels else 0
            if kind == 1:
                line[x] = (line[x] + left) & 0xFF
            elif kind == 2:
                line[x] = (line[x] + up) & 0xFF
            elif kind == 3:
                line[x] = (line[x] + (left + up) // 2) & 0xFF
            elif kind == 4:
                guess = left + up - corner
                pa, pb, pc = abs(guess - left), abs(guess - up), abs(guess - corner)
                line[x] = (line[x] + (left if pa <= pb and pa <= pc else up if pb <= pc else corner)) & 0xFF
        rows.append([tuple(line[x:x + 3]) for x in range(0, stride, channels)])
        previous = line
    return rows


def ink_in(element: WebElement, margin: int = 4, width_share: float = 0.7) -> int:
    """How many pixels inside the element (its border and the right part, where a control may draw
    a button, left out) stand apart from its most common colour: 0 for an empty-looking field. Read
    from a screenshot of the window, since WebKitWebDriver draws element screenshots black."""
    driver = element.parent
    box = driver.execute_script(
        "const r = arguments[0].getBoundingClientRect();"
        "return [r.left, r.top, r.width, r.height, window.innerWidth]", element)
    rows = png_pixels(driver.get_screenshot_as_png())
    scale = len(rows[0]) / box[4]
    left, top = round(box[0] * scale), round(box[1] * scale)
    width, height = round(box[2] * scale), round(box[3] * scale)
    inner = [row[left + margin:left + int(width * width_share)]
             for row in rows[top + margin:top + height - margin]]
    counts: dict[tuple[int, int, int], int] = {}
    for row in inner:
        for pixel in row:
            counts[pixel] = counts.get(pixel, 0) + 1
    ground = max(counts, key=counts.get)
    return sum(1 for row in inner for pixel in row if sum(abs(a - b) for a, b in zip(pixel, ground)) > 120)


def locate_tools(app: Path) -> Path:
    """vlm-make-backup and vlm-invoke are built beside the application."""
    for name in ("vlm-make-backup", "vlm-invoke"):
        if shutil.which(name, path=str(app.parent)) is None:
            raise RuntimeError(f"{name} is not built beside {app}")
    return app.parent


def page_session(args: argparse.Namespace) -> PageSession:
    """A session on a suite's own arguments: --app, --driver, --artifacts and --stand-in."""
    app = Path(args.app)
    return PageSession(app, Path(args.driver), Path(args.artifacts), locate_tools(app), Path(args.stand_in))


class PageSuite(unittest.TestCase):
    """One application run for the suite's scenarios: the home seeded by `seed_home`, then the run
    started in setUpClass and ended in tearDownClass; each scenario starts on a reloaded page and
    leaves a screenshot named `<screenshot_prefix>-<test name>` in the artifacts."""

    args: argparse.Namespace  # the suite module's ARGS, filled in by run_page_suites
    screenshot_prefix: str
    session: PageSession

    @classmethod
    def seed_home(cls, session: PageSession) -> None:
        """Writes what the home holds before the start (settings, backups, archives, the scenario)."""

    @classmethod
    def setUpClass(cls) -> None:
        session = page_session(cls.args)
        cls.seed_home(session)
        cls.session = session.__enter__()

    @classmethod
    def tearDownClass(cls) -> None:
        cls.session.__exit__(None, None, None)

    def setUp(self) -> None:
        self.session.reload()

    def tearDown(self) -> None:
        self.session.screenshot(f"{self.screenshot_prefix}-{self._testMethodName}")


def run_page_suites(args: argparse.Namespace,
                    add_arguments: Callable[[argparse.ArgumentParser], None] | None = None) -> None:
    """Reads a suite's own arguments into `args` (its module's ARGS, which its classes read) and
    runs the tests of the script that was started with the arguments left; `add_arguments` adds
    the arguments a suite takes beside the shared ones."""
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--driver", required=True)
    parser.add_argument("--artifacts", required=True)
    parser.add_argument("--stand-in", dest="stand_in", required=True)
    if add_arguments is not None:
        add_arguments(parser)
    known, rest = parser.parse_known_args()
    args.__dict__.update(vars(known))
    unittest.main(module="__main__", argv=[sys.argv[0], *rest], verbosity=2)


def settle_briefly(seconds: float = 0.3) -> None:
    """Time for answers that should not come, before asserting that nothing changed."""
    time.sleep(seconds)
