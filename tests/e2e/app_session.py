"""One run of the real application under WebKitWebDriver, for the end-to-end tests.

The application gets a home, configuration, data, cache and temporary folder of its own, and the
host's test mode (VELMARINTH_TEST_DIALOGS): dialogs answer from a scripted queue and the opener
records URLs instead of launching a browser. Its windows are watched on the X display from the
moment it starts, so that the tests can say which window was visible when.
"""

import ctypes
import json
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
from dataclasses import dataclass, field
from pathlib import Path

from selenium import webdriver
from selenium.webdriver.webkitgtk.options import Options

BROWSER_NAME = "Velmarinth"  # the name the host gives its automation session
IDENTIFIER = "com.velmarinth.app"


def boot_clock() -> float:
    """Seconds since boot, the clock /proc/<pid>/stat start times are counted on."""
    return time.clock_gettime(time.CLOCK_BOOTTIME)


def process_start(pid: int) -> float:
    stat = Path(f"/proc/{pid}/stat").read_text()
    fields = stat[stat.rindex(")") + 2 :].split()
    return int(fields[19]) / os.sysconf("SC_CLK_TCK")


# How long WebKitWebDriver may take to start the application and open its session.
START_LIMIT_SECONDS = 120


def wait_scale() -> float:
    """How much longer every wait may last: a two-core or overloaded machine is slower at everything
    the page does, and a longer wait only costs time when it fails anyway."""
    if "VLM_E2E_WAIT_SCALE" in os.environ:
        return max(1.0, float(os.environ["VLM_E2E_WAIT_SCALE"]))
    cores = len(os.sched_getaffinity(0))
    return 2.0 if cores <= 2 or os.getloadavg()[0] > cores else 1.0


WAIT_SCALE = wait_scale()


def process_name(pid: int) -> str | None:
    try:
        return Path(f"/proc/{pid}/comm").read_text().strip()
    except OSError:
        return None


def kill_quietly(pid: int) -> None:
    try:
        os.kill(pid, signal.SIGKILL)
    except OSError:
        pass


def wait_for_display(timeout: float = 60.0) -> None:
    """Polls the X display until it accepts a client: a loaded machine can be slow to bring it up."""
    deadline = time.monotonic() + timeout
    while True:
        probe = subprocess.run(["xwininfo", "-root"], capture_output=True, text=True, check=False)
        if probe.returncode == 0:
            return
        if time.monotonic() > deadline:
            raise RuntimeError(f"the X display {os.environ.get('DISPLAY')} does not answer: {probe.stderr.strip()}")
        time.sleep(0.5)


def children_of(pid: int) -> list[int]:
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            stat = (entry / "stat").read_text()
        except OSError:
            continue
        parent = int(stat[stat.rindex(")") + 2 :].split()[1])
        if parent == pid:
            found.append(int(entry.name))
    return found


def descendants_of(pid: int) -> list[int]:
    """The processes under `pid`, at any depth, from one read of /proc."""
    below: dict[int, list[int]] = {}
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            stat = (entry / "stat").read_text()
        except OSError:
            continue
        below.setdefault(int(stat[stat.rindex(")") + 2 :].split()[1]), []).append(int(entry.name))
    found, waiting = [], list(below.get(pid, []))
    while waiting:
        child = waiting.pop()
        found.append(child)
        waiting.extend(below.get(child, []))
    return found


@dataclass
class WindowState:
    viewable: bool
    x: int
    y: int
    width: int
    height: int


@dataclass
class Observation:
    at: float  # boot clock
    windows: dict[str, WindowState] = field(default_factory=dict)  # by window role (= label)


class _ClientMessage(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong), ("message_type", ctypes.c_ulong),
                ("format", ctypes.c_int), ("data", ctypes.c_long * 5)]


class _XEvent(ctypes.Union):
    _fields_ = [("xclient", _ClientMessage), ("pad", ctypes.c_long * 24)]


def send_delete_window(window: int) -> None:
    """ICCCM 4.2.8.1: a ClientMessage of type WM_PROTOCOLS carrying WM_DELETE_WINDOW."""
    x11 = ctypes.cdll.LoadLibrary("libX11.so.6")
    x11.XOpenDisplay.restype = ctypes.c_void_p
    x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
    x11.XInternAtom.restype = ctypes.c_ulong
    x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
    x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long, ctypes.c_void_p]
    x11.XFlush.argtypes = [ctypes.c_void_p]
    x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
    display = x11.XOpenDisplay(None)
    if not display:
        raise RuntimeError("the display cannot be opened")
    event = _XEvent()
    event.xclient.type = 33  # ClientMessage
    event.xclient.window = window
    event.xclient.message_type = x11.XInternAtom(display, b"WM_PROTOCOLS", 0)
    event.xclient.format = 32
    event.xclient.data[0] = x11.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
    event.xclient.data[1] = 0  # CurrentTime
    x11.XSendEvent(display, window, 0, 0, ctypes.byref(event))
    x11.XFlush(display)
    x11.XCloseDisplay(display)


def _run(*command: str) -> str:
    return subprocess.run(command, capture_output=True, text=True, check=False).stdout


def x_window_property(window_id: str, name: str) -> str:
    return _run("xprop", "-id", window_id, name)


class DisplayWatcher(threading.Thread):
    """Polls the top-level X windows and their map state until stopped."""

    def __init__(self) -> None:
        super().__init__(daemon=True)
        self.observations: list[Observation] = []
        self.roles: dict[str, str | None] = {}
        self._stopping = threading.Event()
        self._lock = threading.Lock()

    def role_of(self, window_id: str) -> str | None:
        if window_id not in self.roles:
            match = re.search(r'=\s*"([^"]*)"', x_window_property(window_id, "WM_WINDOW_ROLE"))
            role = match.group(1) if match else None
            if role is None:
                return None  # not ours, or not named yet: ask again next time
            self.roles[window_id] = role
        return self.roles[window_id]

    def snapshot(self) -> Observation:
        observation = Observation(at=boot_clock())
        tree = _run("xwininfo", "-root", "-children")
        for window_id in re.findall(r"^\s+(0x[0-9a-f]+)", tree, re.M):
            role = self.role_of(window_id)
            if role is None:
                continue
            info = _run("xwininfo", "-id", window_id)

            def number(label: str) -> int:
                match = re.search(rf"{label}:\s+(-?\d+)", info)
                return int(match.group(1)) if match else 0

            observation.windows[role] = WindowState(
                viewable="IsViewable" in info,
                x=number("Absolute upper-left X"),
                y=number("Absolute upper-left Y"),
                width=number("Width"),
                height=number("Height"),
            )
        return observation

    def run(self) -> None:
        while not self._stopping.is_set():
            observation = self.snapshot()
            with self._lock:
                self.observations.append(observation)
            self._stopping.wait(0.05)

    def stop(self) -> None:
        self._stopping.set()
        self.join(timeout=5)

    def history(self) -> list[Observation]:
        with self._lock:
            return list(self.observations)

    def window_id(self, role: str) -> str | None:
        # The newest: a run started again on the same display has windows of its own.
        for window_id, known in reversed(list(self.roles.items())):
            if known == role:
                return window_id
        return None


# Calls a command the way the page's bridge client does and reports the decoded envelope.
INVOKE = """
const [command, args, done] = arguments;
window.__VLM_HOST__.postMessage('vlm', JSON.stringify({cmd: command, args})).then(
  (reply) => {
    const envelope = JSON.parse(reply);
    done(envelope.ok ? {ok: true, value: envelope.value} : {ok: false, error: envelope.error});
  },
  (failure) => done({transport: String(failure)}));
"""

# Records deliveries to callback ids from 900000 up, passing the others on to the page.
RECORD_EVENTS = """
if (!window.__vlmTestEvents) {
  window.__vlmTestEvents = [];
  const page = window.__VLM_EVENT__;
  window.__VLM_EVENT__ = (id, data) => {
    if (id >= 900000) window.__vlmTestEvents.push({handler: id, data});
    else if (page) page(id, data);
  };
}
"""


class AppSession:
    """Starts the application through WebKitWebDriver; use as a context manager."""

    def __init__(self, app: Path, driver: Path, seed_window_state: dict | None = None, test_mode: bool = True) -> None:
        self.app = app
        self.driver_path = driver
        self.root = Path(tempfile.mkdtemp(prefix="vlm-e2e-"))
        self.home = self.root / "home"
        self.config_dir = self.home / ".config" / IDENTIFIER
        self.test_mode = self.root / "test-mode"
        self.tmp = self.root / "tmp"
        for folder in (self.home, self.config_dir, self.test_mode, self.tmp):
            folder.mkdir(parents=True, exist_ok=True)
        (self.test_mode / "answers.jsonl").write_text("")
        if seed_window_state is not None:
            (self.config_dir / ".window-state.json").write_text(json.dumps(seed_window_state))
        self.use_test_mode = test_mode
        self.watcher = DisplayWatcher()
        self.driver: webdriver.WebKitGTK | None = None
        self.pid: int | None = None
        self.started_at: float | None = None
        # Where WebKitWebDriver's and the application's own output goes, when set before the start.
        self.log_path: Path | None = None
        # Where the GL shader cache lives, when set before the start (benchmarks: a user's second start
        # finds the shaders of the first); unset, the cache is off.
        self.shader_cache: Path | None = None

    # --- life cycle ---

    def __enter__(self) -> "AppSession":
        environment = {
            "HOME": str(self.home),
            "XDG_CONFIG_HOME": str(self.home / ".config"),
            "XDG_DATA_HOME": str(self.home / ".local" / "share"),
            "XDG_CACHE_HOME": str(self.home / ".cache"),
            "TMPDIR": str(self.tmp),
            "NO_AT_BRIDGE": "1",
            "GDK_BACKEND": "x11",
            # The file chooser keeps its own settings in GSettings: without a session bus to reach
            # dconf it would complain at every change.
            "GSETTINGS_BACKEND": "memory",
            # The shader cache would outlive the session's folders by a moment and complain.
            "MESA_SHADER_CACHE_DISABLE": "true",
        }
        if self.shader_cache is not None:
            environment["MESA_SHADER_CACHE_DISABLE"] = "false"
            environment["MESA_SHADER_CACHE_DIR"] = str(self.shader_cache)
        if self.use_test_mode:
            environment["VELMARINTH_TEST_DIALOGS"] = str(self.test_mode)
        else:
            os.environ.pop("VELMARINTH_TEST_DIALOGS", None)
        os.environ.update(environment)
        self.watcher.start()
        self._launch()
        return self

    def _launch(self) -> None:
        options = Options()
        options.binary_location = str(self.app)
        options.add_argument("--automation")
        options.set_capability("browserName", BROWSER_NAME)
        self.driver = self._start_driver(options)
        self.driver.set_script_timeout(30 * WAIT_SCALE)
        self.pid = self._find_app_process()
        self.started_at = process_start(self.pid)

    def start_again(self) -> None:
        """A new run of the application on the same home, once the last one has ended."""
        if self.driver is not None:
            try:
                self.driver.quit()
            except Exception:  # noqa: BLE001 - the application it drove is gone
                pass
            self.driver = None
        self._launch()

    def __exit__(self, *exc) -> None:
        self.quit()
        self.watcher.stop()
        shutil.rmtree(self.root, ignore_errors=True)

    def quit(self) -> None:
        if self.driver is not None:
            try:
                self.driver.quit()
            finally:
                self.driver = None

    def _start_driver(self, options: Options) -> webdriver.WebKitGTK:
        """Starts WebKitWebDriver and the application, once more if the first start hangs.

        An application that cannot open the display exits at once, and WebKitWebDriver then waits
        for it for ever: a watchdog ends that wait, and the start is tried again on a display that
        answers."""
        for attempt in (1, 2):
            wait_for_display()
            started = threading.Event()

            def watchdog() -> None:
                if started.wait(START_LIMIT_SECONDS):
                    return
                for pid in children_of(os.getpid()):
                    if process_name(pid) == "WebKitWebDriver":
                        for child in children_of(pid):
                            kill_quietly(child)
                        kill_quietly(pid)

            threading.Thread(target=watchdog, daemon=True).start()
            try:
                log = str(self.log_path) if self.log_path is not None else None
                return webdriver.WebKitGTK(executable_path=str(self.driver_path), options=options,
                                           service_log_path=log)
            except Exception as error:  # noqa: BLE001 - any failure to start gets one more try
                if attempt == 2:
                    raise
                print(f"the application did not start ({type(error).__name__}: {error}); starting it once more",
                      file=sys.stderr)
            finally:
                started.set()
        raise AssertionError("unreachable")

    def _find_app_process(self) -> int:
        driver_pid = self.driver.service.process.pid
        name = self.app.name
        for pid in children_of(driver_pid):
            try:
                if Path(f"/proc/{pid}/exe").resolve().name == name:
                    return pid
            except OSError:
                continue
        raise RuntimeError("the application's process was not found below WebKitWebDriver")

    def app_exited(self) -> bool:
        try:
            state = Path(f"/proc/{self.pid}/stat").read_text().split(")")[-1].split()[0]
        except OSError:
            return True
        return state in ("Z", "X")

    # --- the page ---

    def invoke(self, command: str, args: dict | None = None) -> dict:
        return self.driver.execute_async_script(INVOKE, command, args or {})

    def value_of(self, command: str, args: dict | None = None):
        answer = self.invoke(command, args)
        if not answer.get("ok"):
            raise AssertionError(f"{command} failed: {answer}")
        return answer["value"]

    def script(self, source: str, *args):
        return self.driver.execute_script(source, *args)

    def async_script(self, source: str, *args):
        return self.driver.execute_async_script(source, *args)

    def recorded_events(self) -> list[dict]:
        return self.script("return window.__vlmTestEvents || [];")

    def wait_for(self, predicate, timeout: float = 10.0, interval: float = 0.05):
        deadline = time.monotonic() + timeout * WAIT_SCALE
        while True:
            value = predicate()
            if value:
                return value
            if time.monotonic() > deadline:
                raise AssertionError("timed out waiting")
            time.sleep(interval)

    # --- the host's test mode ---

    def script_answers(self, *answers: dict) -> None:
        with open(self.test_mode / "answers.jsonl", "a", encoding="utf-8") as out:
            for answer in answers:
                out.write(json.dumps(answer) + "\n")

    def dialog_requests(self) -> list[dict]:
        path = self.test_mode / "dialogs.jsonl"
        if not path.exists():
            return []
        return [json.loads(line) for line in path.read_text().splitlines() if line.strip()]

    def opened_urls(self) -> list[str]:
        path = self.test_mode / "opened-urls.txt"
        return path.read_text().splitlines() if path.exists() else []

    # --- the display ---

    def first_time_viewable(self, role: str) -> float | None:
        for observation in self.watcher.history():
            state = observation.windows.get(role)
            if state and state.viewable:
                return observation.at
        return None

    def current_window(self, role: str) -> WindowState | None:
        return self.watcher.snapshot().windows.get(role)

    def press_keys(self, role: str, keys: str) -> None:
        """Real key presses on the display, into the window with that role (as a user types)."""
        self.press_keys_in(int(self.watcher.window_id(role), 16), keys)

    @staticmethod
    def press_keys_in(window: int, keys: str) -> None:
        subprocess.run(["xdotool", "windowfocus", "--sync", str(window)], check=True)
        subprocess.run(["xdotool", "key", "--clearmodifiers", keys], check=True)

    def close_by_window_manager(self, role: str) -> None:
        """The close request a window manager sends for the title bar's close button or Alt+F4:
        WM_DELETE_WINDOW through WM_PROTOCOLS (the display has no window manager of its own)."""
        send_delete_window(int(self.watcher.window_id(role), 16))

    @staticmethod
    def windows_titled(title: str) -> list[int]:
        found = _run("xdotool", "search", "--onlyvisible", "--name", f"^{re.escape(title)}$")
        return [int(line) for line in found.split()]
