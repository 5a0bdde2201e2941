"""How fast the archive browser opens and reads very long conversations, in the real executable.

    xvfb-run -a -s "-screen 0 1920x1080x24" /usr/bin/python3 -W ignore::DeprecationWarning bench/page_bench.py \
        --app build/release/bin/velmarinth --driver /usr/bin/WebKitWebDriver \
        --stand-in tests/stand-ins/pmd3/pymobiledevice3 [--messages 100000] [--runs 3] [--only open bridge hit media]

Live backups whose chat 1 holds the large conversation of write_large_sms_db (vlm-make-backup
--large-chat N) are opened in the page: one of --messages messages, one of 20,000 and one of
40,000, beside a 30-message conversation with 15 pictures (JPEG and HEIC) and videos. Each run on
a fresh page, the script measures:
- click to the newest message drawn, for the --messages and the 20,000-message conversations,
  beside `vlm-invoke list_messages` of the same conversation in the same run (a process of its
  own, its answer parsed as JSON); and, since the page draws the newest messages before the rest
  is in, click to the whole conversation in (the details header's figures shown);
- each of ten presses of "Load earlier messages", until its 300 earlier messages are laid out (a
  press beyond the newest records the page has waits for the rest);
- the bridge round trip of the 20,000-message conversation's `list_messages` answer, called from
  the page (until the reply text is in the page, and its JSON.parse apart), beside the command's
  own time in the application's process, which the host logs with
  G_MESSAGES_DEBUG=velmarinth-bridge (with the reply text's making and the hand-over to WebKit);
- the oldest message of the 20,000- and of the 40,000-message conversation: from the click on its
  search hit until it is drawn and centred in the visible list, and how many elements the page
  then holds;
- the media conversation: from the arrival of the `list_messages` answer until its bubbles are
  drawn in the visible list, and until every picture and poster has filled in;
- in every one of these, the longest gap between two animation frames (requestAnimationFrame).

    page_bench.py ... export [--messages 1000000] [--photos 500] [--runs 3]

The export case, on the seeded backup of --messages messages in 50 conversations (vlm-make-backup
--large-messages N) beside a second backup whose one conversation holds --photos JPEG photos:
- export-all to CSV from the statistics footer, from the click on "Choose folder…" until the
  message that reports it is asked for; the reference is `list_messages` of every conversation
  through one `vlm-invoke` JSON-lines stream (each answer parsed as JSON), in the same run;
- a PDF of the photo conversation from the Export menu, from the click on "PDF…" until its
  message; the reference is its bare `read_attachment` calls through one such stream.

    page_bench.py ... photos [--photos 40] [--photo-size 4032x3024] [--runs 3] [--shots FOLDER]

The photos case, on a live backup whose one conversation holds --photos camera-sized JPEG photos
(each its own file, noise keeping it as large as a camera's): from the click on the conversation's
row until the first photo has loaded in the visible list, and until every one has; the longest
gap between animation frames from the click until a second after the last photo; beside
`vlm-invoke list_messages` of the same conversation in the same run. With --shots, a screenshot of
the filled conversation goes to FOLDER/photos-<run>.png.

The photos case also counts the frame gaps over 250 ms in the first 7 s after the click, scrolls the
filled conversation from its top for 4 s (every frame gap, as the list case counts them), and reads
the web process's resident memory (WebKitWebProcess under the driver) before the photos and 5 s
after another conversation was opened; then, on one page, as a user goes back and forth, after each of
five visits (each run above starts on a fresh page, and a reload leaves the last page's memory to the
process for a while). 300 photos: --photos 300 (each photo's file gets a suffix of
its own, so no two share a cache entry).

    page_bench.py ... list [--chats 1000 10000] [--runs 3]

The list case, on one live backup per --chats size, each of that many one-to-one conversations of
two messages (every other person a contact) and, the newest, one of 60 messages: from the click on
the device's backup row until the conversation list's first row is drawn, beside `vlm-invoke
list_chats` of the same backup in the same run (target: 1.3x + 300 ms, no frame gap over 250 ms);
then the list scrolled by 60 px a frame for 4 s, beside the 60-message conversation's messages
scrolled the same way: every gap between animation frames (longest, median, how many over 50 and
over 250 ms).

    page_bench.py ... idle [--settle 65] [--seconds 30]

The idle case: the window left alone in each device state (no phone, a paired phone, a phone waiting
for Trust), each on a fresh page past its first minute (--settle seconds): the processor time of the
application, its web and network processes and the device tool's starts over --seconds, as a share
of one core (target: under 1 % in every state). The stand-in's own starts are counted apart: with the
real tool each costs 0.5-1 s of processor time, which the line adds for its starts.

With --shader-cache FOLDER the GL shader cache stays in FOLDER from one run of the script to the
next, as it stays in a user's cache folder; without it the cache is off, as in the test suites. On
Mesa's software renderer (as under Xvfb) the application has WebKit draw with the processor, which
compiles no shaders; run with WEBKIT_SKIA_ENABLE_CPU_RENDERING=0 in the environment to measure its
GPU drawing there, whose first-ever start compiles its shaders with LLVM (a second or two in the
first frames).

Everything the runs write (homes, backups, screenshots) stays under the temporary folder.
Not part of the test suites.
"""

import argparse
import base64
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tempfile
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "e2e"))

from app_session import descendants_of  # noqa: E402
from page_session import PageSession, locate_tools  # noqa: E402

UDID = "00008110-PAGEBENCH0001"
DEVICE = "Bench Phone"
PHOTO_UDID = "00008110-PAGEBENCHPIX1"
PHOTO_DEVICE = "Photo Phone"

# The longest gap between two animation frames since the watch started; a long task on the main
# thread shows as a long gap (WebKitGTK has no long-task timing).
FRAMES_START = """
const watch = { max: 0, maxAt: 0, last: performance.now(), on: true };
window.__vlmFrames = watch;
const tick = (now) => {
  if (!watch.on) return;
  if (now - watch.last > watch.max) { watch.max = now - watch.last; watch.maxAt = now; }
  watch.last = now;
  requestAnimationFrame(tick);
};
requestAnimationFrame(tick);
"""
FRAMES_STOP = """
const watch = window.__vlmFrames;
watch.on = false;
return Math.max(watch.max, performance.now() - watch.last);
"""

# From the click on the row to the newest message drawn in the visible list (the frame after). The
# page draws a long conversation's newest messages before the rest is in; the watch goes on until
# the details header has the whole conversation's figures, and leaves that time in __vlmWholeMs.
REVEAL = """
const done = arguments[arguments.length - 1];
const [row, newest] = [arguments[0], arguments[1]];
const target = document.querySelectorAll('[role=option]')[row];
window.__vlmWholeMs = undefined;
const started = performance.now();
target.click();
const whole = () => {
  const header = document.querySelector('[data-testid=details-header]');
  if (header && !/counting messages/i.test(header.textContent)) window.__vlmWholeMs = performance.now() - started;
  else setTimeout(whole, 10);
};
const poll = () => {
  const list = document.querySelector('[data-testid=message-list]');
  if (list && !list.classList.contains('invisible') && list.querySelector(`[data-message-id="${newest}"]`)) {
    done(performance.now() - started);
    whole();
  } else requestAnimationFrame(poll);
};
requestAnimationFrame(poll);
"""

# Each press until its messages are laid out; the times of the presses.
LOAD_EARLIER = """
const done = arguments[arguments.length - 1];
let left = arguments[0];
const times = [];
// The first drawn message: the window is bounded, so past its bound a press draws 300 earlier
// messages and drops as many at the end, and only the first one tells that it was laid out.
const first = () => document.querySelector('[data-testid=message-list] [data-message-id]')?.dataset.messageId;
const press = () => {
  if (left === 0) { done(times); return; }
  const button = [...document.querySelectorAll('button')].find((b) => b.textContent === 'Load earlier messages');
  if (!button) { done(times); return; }
  const before = first();
  const started = performance.now();
  button.click();
  const wait = () => {
    if (first() !== before) { times.push(performance.now() - started); left -= 1; setTimeout(press, 50); }
    else requestAnimationFrame(wait);
  };
  requestAnimationFrame(wait);
};
press();
"""

# From the click on the hit to its message drawn and centred (within 40 px) in the visible list.
OPEN_HIT = """
const done = arguments[arguments.length - 1];
const id = arguments[0];
const hit = document.querySelector(`[data-testid=search-hit][data-hit-message-id="${id}"]`);
const started = performance.now();
hit.click();
const poll = () => {
  const list = document.querySelector('[data-testid=message-list]');
  const element = list && !list.classList.contains('invisible') && list.querySelector(`[data-message-id="${id}"]`);
  if (element) {
    const box = element.getBoundingClientRect(), view = list.getBoundingClientRect();
    if (Math.abs(box.top + box.height / 2 - view.top - view.height / 2) <= 40 || list.scrollTop <= 0) {
      done({ ms: performance.now() - started, elements: document.getElementsByTagName('*').length,
             bubbles: list.querySelectorAll('[data-message-id]').length });
      return;
    }
  }
  requestAnimationFrame(poll);
};
requestAnimationFrame(poll);
"""

# The media conversation: from the arrival of its answer to its bubbles drawn in the visible list,
# and to every picture and poster filled in. The host's bridge cannot be watched from the page, so
# the answer's arrival is taken as the click plus the round trip of the same `list_messages` call,
# made through the bridge just before.
MEDIA = """
const done = arguments[arguments.length - 1];
const [row, udid, total, pictures, videos] = arguments;
const asked = performance.now();
window.__VLM_HOST__.postMessage('vlm', JSON.stringify({ cmd: 'list_messages', args: { udid, chatId: 1 } })).then(() => {
  const trip = performance.now() - asked;
  document.querySelectorAll('[role=option]')[row].click();
  const arrived = performance.now() + trip;
  const result = { trip };
  const poll = () => {
    const now = performance.now();
    const list = document.querySelector('[data-testid=message-list]');
    if (result.bubbles === undefined && list && !list.classList.contains('invisible') &&
        list.querySelectorAll('[data-message-id]').length === total)
      result.bubbles = now - arrived;
    if (result.bubbles !== undefined) {
      const shown = [...list.querySelectorAll('img')].filter((img) => img.complete && img.naturalWidth > 0);
      const posters = [...list.querySelectorAll('video')].filter((video) => video.poster !== '');
      if (shown.length >= pictures && posters.length >= videos) {
        result.filled = now - arrived;
        done(result);
        return;
      }
    }
    if (now - arrived > 120000) { done(result); return; }
    requestAnimationFrame(poll);
  };
  requestAnimationFrame(poll);
});
"""

# The 20,000-message conversation's answer through the bridge, called as invokeCommand does.
BRIDGE_TRIP = """
const done = arguments[arguments.length - 1];
const body = JSON.stringify({ cmd: 'list_messages', args: { udid: arguments[0], chatId: 1 } });
const asked = performance.now();
window.__VLM_HOST__.postMessage('vlm', body).then((reply) => {
  const arrived = performance.now();
  const envelope = JSON.parse(reply);
  done({ trip: arrived - asked, parse: performance.now() - arrived, chars: reply.length,
         records: envelope.value.length });
});
"""

# The host's debug line for one answer (bridge.cpp).
BRIDGE_LINE = re.compile(r"\[bridge\] (?P<command>\S+): (?P<bytes>\d+) bytes; command (?P<command_ms>[\d.]+) ms,"
                         r" reply text (?P<text_ms>[\d.]+) ms, wait for the main loop (?P<wait_ms>[\d.]+) ms,"
                         r" handed to WebKit (?P<webkit_ms>[\d.]+) ms")


def bridge_lines(log: Path, command: str) -> list[dict]:
    """The host's timing lines of `command`, oldest first."""
    if not log.exists():
        return []
    found = [match.groupdict() for match in BRIDGE_LINE.finditer(log.read_text(errors="replace"))]
    return [{key: (value if key == "command" else float(value)) for key, value in line.items()}
            for line in found if line["command"] == command]


SET_QUERY = """
const field = document.querySelector('input[aria-label="Search conversations and messages"]');
Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set.call(field, arguments[0]);
field.dispatchEvent(new Event('input', { bubbles: true }));
"""


def invoke(session: PageSession, command: str, args: dict) -> tuple[float, object]:
    """Milliseconds of one `vlm-invoke` run on the session's home, and its answer."""
    started = time.perf_counter()
    done = subprocess.run([str(session.tools / "vlm-invoke"), command, json.dumps(args)],
                          capture_output=True, text=True, env={**os.environ, **session.environment()}, check=True)
    answer = json.loads(done.stdout.strip().splitlines()[-1])
    elapsed = (time.perf_counter() - started) * 1000
    if not answer.get("ok"):
        raise RuntimeError(f"{command} failed: {answer}")
    return elapsed, answer["value"]


PICTURES_SHOWN = """
const shown = [...document.querySelectorAll('[data-testid=message-list] img')];
return shown.length > 0 && shown.every((img) => img.complete && img.naturalWidth > 0);
"""


def stream(session: PageSession, requests: list[dict]) -> tuple[float, list]:
    """Milliseconds of one `vlm-invoke` run answering `requests` one after the other from its
    standard input, each answer parsed as JSON, and the answers."""
    lines = "".join(json.dumps(request) + "\n" for request in requests)
    started = time.perf_counter()
    done = subprocess.run([str(session.tools / "vlm-invoke")], input=lines, capture_output=True, text=True,
                          env={**os.environ, **session.environment()}, check=True)
    answers = [json.loads(line) for line in done.stdout.splitlines() if line.startswith('{"ok"')]
    elapsed = (time.perf_counter() - started) * 1000
    failed = [answer for answer in answers if not answer.get("ok")]
    if len(answers) != len(requests) or failed:
        raise RuntimeError(f"the stream answered {len(answers)} of {len(requests)}: {failed[:1]}")
    return elapsed, [answer["value"] for answer in answers]


def photo_description(count: int, photo: bytes) -> dict:
    """One conversation of `count` messages, each with its own copy of the photo."""
    encoded = base64.b64encode(photo).decode()
    handle = "+15550109999"
    messages = [{"id": n, "guid": f"PIX-{n}", "text": f"photo {n}", "handle": handle, "date": 800_000_000 + n * 60,
                 "chats": [1], "attachments": [{"filename": f"~/Library/SMS/Attachments/p{n % 100:02d}/IMG_{n:04d}.JPG",
                                                "mime_type": "image/jpeg", "base64": encoded}]}
                for n in range(1, count + 1)]
    return {"generation": "ios18", "messages": messages,
            "chats": [{"id": 1, "guid": "iMessage;-;" + handle, "participants": [handle]}],
            "contacts": [{"id": 1, "first": "Photo", "last": "Friend", "phones": [{"value": handle}]}]}


def requests_made(session: PageSession, dialog: str) -> int:
    return sum(1 for request in session.dialog_requests() if request["dialog"] == dialog)


def timed_until_message(session: PageSession, answers: list[dict], click) -> float:
    """Milliseconds from `click` until the message box after it is asked for."""
    before = requests_made(session, "message")
    session.script_answers(*answers, {"dialog": "message", "answer": "Ok"})
    started = time.perf_counter()
    click()
    session.wait_for(lambda: requests_made(session, "message") > before, timeout=1800, interval=0.02)
    elapsed = (time.perf_counter() - started) * 1000
    message = [r["request"] for r in session.dialog_requests() if r["dialog"] == "message"][before]
    if message.get("kind") == "error":
        raise RuntimeError(f"the export failed: {message['message']}")
    return elapsed


def open_device(session: PageSession, device: str) -> None:
    session.open_device_row(device)
    session.wait_for(lambda: session.script("return document.querySelectorAll('[role=option]').length > 0"),
                     timeout=300)


def artifacts_folder() -> Path:
    return Path(tempfile.mkdtemp(prefix="vlm-page-bench-"))


def export_case(args: argparse.Namespace, app: Path) -> None:
    session = PageSession(app, Path(args.driver), artifacts_folder(), locate_tools(app), Path(args.stand_in).resolve())
    session.shader_cache = args.shader_cache
    root = session.location("Bench Drive")
    session.seed_settings([root], default=root)
    session.make_live_backup(root, UDID, device_name=DEVICE, extra=("--large-messages", str(args.messages)))
    photo = session.root / "photo.jpg"
    # Noise keeps the file as large as a camera's picture of that size (about 300 KB).
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=1024x768",
                    "-vf", "noise=alls=30:allf=t", "-frames:v", "1", str(photo)], check=True)
    described = session.root / "photos.json"
    described.write_text(json.dumps(photo_description(args.photos, photo.read_bytes())))
    session.make_live_backup(root, PHOTO_UDID, device_name=PHOTO_DEVICE, messages=described)

    _, chats = invoke(session, "list_chats", {"udid": UDID})
    listing = [{"cmd": "list_messages", "args": {"udid": UDID, "chatId": chat["id"]}} for chat in chats]
    _, photo_messages = invoke(session, "list_messages", {"udid": PHOTO_UDID, "chatId": 1})
    reads = [{"cmd": "read_attachment", "args": {"udid": PHOTO_UDID, "path": a["path"]}}
             for m in photo_messages for a in m["attachments"]]

    csv_runs, csv_refs, pdf_runs, pdf_refs = [], [], [], []
    records = 0
    with session:
        session.driver.set_script_timeout(1800)
        for run in range(args.runs):
            elapsed, answers = stream(session, listing)
            csv_refs.append(elapsed)
            records = sum(len(answer) for answer in answers)
            session.reload()
            open_device(session, DEVICE)
            session.button("Export all conversations…", timeout=300).click()
            session.button("CSV").click()
            folder = session.root / f"csv-{run}"
            folder.mkdir()
            csv_runs.append(timed_until_message(session, [{"dialog": "open", "answer": str(folder)}],
                                                session.button("Choose folder…").click))
            files = len(list(folder.iterdir()))

            pdf_refs.append(stream(session, reads)[0])
            # A fresh page: the photos fetched for a print are kept for the next one.
            session.reload()
            open_device(session, PHOTO_DEVICE)
            session.wait_for(lambda: session.driver.find_elements("css selector", "[role=option]"))[0].click()
            # The pane's own pictures first, as a person looking at the conversation would wait for.
            session.wait_for(lambda: session.script(PICTURES_SHOWN), timeout=600, interval=0.5)
            session.button("Export ▾", timeout=300).click()
            pdf = session.root / f"photos-{run}.pdf"
            pdf_runs.append(timed_until_message(session, [{"dialog": "save", "answer": str(pdf)}],
                                                session.button("PDF…").click))

    def line(label: str, runs: list[float], refs: list[float], reference: str, target: float) -> None:
        page, ref = statistics.median(runs), statistics.median(refs)
        print(f"{label}: {page:.0f} ms (median; runs {', '.join(f'{r:.0f}' for r in runs)});"
              f" {reference}: {ref:.0f} ms (runs {', '.join(f'{r:.0f}' for r in refs)});"
              f" {page / ref:.2f}x (target <= {target}x)")

    print(f"backup: {records:,} records in {len(chats)} conversations; {files} CSV files written per run")
    line("export-all to CSV", csv_runs, csv_refs, "list_messages of every conversation, one stream", 1.3)
    line(f"PDF of {len(reads)} photos", pdf_runs, pdf_refs, f"{len(reads)} read_attachment, one stream", 2.0)


# The device states of the idle case: what the stand-in answers in each.
IDLE_STATES = {
    "no phone": {"commands": {"usbmux list": [{"devices": []}]}},
    "paired phone": {"commands": {
        "usbmux list": [{"devices": [{"UniqueDeviceID": "00008030-IDLEBENCH0001", "ConnectionType": "USB",
                                      "DeviceName": "Idle Phone"}]}],
        "lockdown get UniqueDeviceID": [{}],
        "lockdown get WillEncrypt": [{"value": False}],
        "lockdown get EnableWifiConnections": [{"value": False}]}},
    # The phone shows its Trust question and nobody answers it while the case runs.
    "waiting for Trust": {"device": {"udid": "00008030-IDLEBENCH0002", "name": "Waiting Phone", "trust": "untrusted",
                                     "dialog_answer": "trust", "answer_after_ms": 3_600_000}},
}


def window_processes(session: PageSession) -> list[int]:
    """The application and everything under it (web and network processes, device tool children)."""
    return descendants_of(session.driver.service.process.pid)


def processor_seconds(pids: list[int]) -> float:
    """User and system time of `pids` and of their children that ended and were waited for."""
    total = 0
    for pid in pids:
        try:
            fields = Path(f"/proc/{pid}/stat").read_text().rsplit(")", 1)[1].split()
        except OSError:
            continue
        total += sum(int(value) for value in fields[11:15])  # utime stime cutime cstime
    return total / os.sysconf("SC_CLK_TCK")


def idle_case(args: argparse.Namespace, app: Path) -> None:
    session = PageSession(app, Path(args.driver), artifacts_folder(), locate_tools(app), Path(args.stand_in).resolve())
    session.shader_cache = args.shader_cache
    root = session.location("Bench Drive")
    session.seed_settings([root], default=root)
    with session:
        for state, scenario in IDLE_STATES.items():
            shutil.rmtree(str(session.scenario_file) + ".device", ignore_errors=True)
            Path(str(session.scenario_file) + ".calls").unlink(missing_ok=True)
            partial = session.scenario_file.with_suffix(".partial")
            partial.write_text(json.dumps({"log": str(session.tool_log), **scenario}))
            partial.replace(session.scenario_file)
            session.reload()
            time.sleep(args.settle)
            pids = window_processes(session)
            starts_before = len(session.tool_calls())
            used_before, started = processor_seconds(pids), time.monotonic()
            time.sleep(args.seconds)
            # Processes that came and went meanwhile (the tool's children) end in their parent's times.
            used = processor_seconds(pids) - used_before
            wall = time.monotonic() - started
            starts = len(session.tool_calls()) - starts_before
            share = 100 * used / wall
            print(f"{state}: {share:.2f} % of one core over {wall:.0f} s after {args.settle:.0f} s"
                  f" (the window's processes {used:.2f} s); device tool starts {starts}"
                  f" (with the real tool's 0.5-1 s each: {100 * (used + 0.5 * starts) / wall:.2f}-"
                  f"{100 * (used + starts) / wall:.2f} %); target under 1 %", flush=True)


# The photo conversation: from the click on its row to the first photo loaded in the visible list,
# and to every photo loaded; then a second more, for decoding and drawing that comes after loading.
PHOTOS = """
const done = arguments[arguments.length - 1];
const [row, pictures] = arguments;
const started = performance.now();
document.querySelectorAll('[role=option]')[row].click();
// Where the longest frame gap fell: when it ended, after the click.
const result = { clicked: started };
const poll = () => {
  const now = performance.now();
  const list = document.querySelector('[data-testid=message-list]');
  const shown = list && !list.classList.contains('invisible')
    ? [...list.querySelectorAll('img')].filter((img) => img.complete && img.naturalWidth > 0).length : 0;
  if (shown > 0 && result.first === undefined) result.first = now - started;
  if (shown >= pictures || now - started > 120000) {
    result.all = now - started;
    result.shown = shown;
    setTimeout(() => done(result), 1000);
    return;
  }
  requestAnimationFrame(poll);
};
requestAnimationFrame(poll);
"""


def web_process_rss_mb(session: PageSession) -> float:
    """The resident memory of the session's web processes (WebKitWebProcess under its driver)."""
    total_kb = 0
    for pid in window_processes(session):
        try:
            status = Path(f"/proc/{pid}/status").read_text()
        except OSError:
            continue
        if "WebKitWebProces" in status.splitlines()[0]:
            total_kb += next(int(line.split()[1]) for line in status.splitlines() if line.startswith("VmRSS:"))
    return total_kb / 1024


def long_gaps_within(gaps: list[float], window_ms: float, over_ms: float) -> int:
    """How many of the gaps that end within the first `window_ms` are longer than `over_ms`."""
    elapsed, count = 0.0, 0
    for gap in gaps:
        elapsed += gap
        if elapsed > window_ms:
            break
        count += gap > over_ms
    return count


REVISITS = 5
# Seconds after leaving the photos for the second memory figure: past the minute after which the web
# view lets go of the decoded data of pictures that no page shows.
RELEASE_WAIT = 65


def photos_case(args: argparse.Namespace, app: Path) -> None:
    session = PageSession(app, Path(args.driver), artifacts_folder(), locate_tools(app), Path(args.stand_in).resolve())
    session.shader_cache = args.shader_cache
    root = session.location("Bench Drive")
    session.seed_settings([root], default=root)
    photo = session.root / "camera.jpg"
    # Noise keeps the file about as large as a phone camera's photo of that size (a few MB).
    subprocess.run(["ffmpeg", "-nostdin", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                    f"testsrc=size={args.photo_size}", "-vf", "noise=alls=10:allf=t", "-q:v", "4",
                    "-frames:v", "1", str(photo)], check=True)
    data = photo.read_bytes()
    handle = "+15550107777"
    messages = [{"id": n, "guid": f"CAM-{n}", "text": "\ufffc", "handle": handle, "is_from_me": n % 4 == 0,
                 "date": 800_000_000 + n * 60, "chats": [1],
                 # A byte of its own per file, so that no two share a cache entry.
                 "attachments": [{"filename": f"~/Library/SMS/Attachments/c{n:02d}/IMG_{n:04d}.JPG",
                                  "mime_type": "image/jpeg",
                                  "base64": base64.b64encode(data + n.to_bytes(2, "big")).decode()}]}
                for n in range(1, args.photos + 1)]
    # An older conversation of one text, to leave the photos for.
    other = "+15550106666"
    messages.append({"id": args.photos + 1, "guid": "CAM-OTHER", "text": "elsewhere", "handle": other,
                     "date": 700_000_000, "chats": [2]})
    described = session.root / "camera.json"
    described.write_text(json.dumps({
        "generation": "ios18", "messages": messages,
        "chats": [{"id": 1, "guid": "iMessage;-;" + handle, "participants": [handle]},
                  {"id": 2, "guid": "iMessage;-;" + other, "participants": [other]}],
        "contacts": [{"id": 1, "first": "Camera", "last": "Friend", "phones": [{"value": handle}]},
                     {"id": 2, "first": "Other", "last": "Friend", "phones": [{"value": other}]}]}))
    session.make_live_backup(root, PHOTO_UDID, device_name=PHOTO_DEVICE, messages=described)
    row = row_of_chat(session, PHOTO_UDID, 1)

    runs: list[dict] = []
    references: list[float] = []
    with session:
        session.driver.set_script_timeout(600)
        for run in range(args.runs):
            references.append(invoke(session, "list_messages", {"udid": PHOTO_UDID, "chatId": 1})[0])
            session.reload()
            open_device(session, PHOTO_DEVICE)
            before = web_process_rss_mb(session)
            session.script(GAPS_START)
            result, worst = framed(session, PHOTOS, row, args.photos)
            gaps = session.script(GAPS_STOP)
            result["gap"] = worst
            result["long_gaps"] = long_gaps_within(gaps, 7000, 250)
            ended = session.script("return window.__vlmFrames.maxAt") - result["clicked"]
            # Then through the whole album from its oldest photo, as a wheel held down would.
            _, result["scroll_gaps"] = gapped(session, SCROLL, "pane")
            # Leaving the photos: the web process should give back what it decoded for them.
            session.open_conversation_row("Other Friend", lambda: session.script(
                "return !!document.querySelector('[data-testid=message-list][data-revealed=true]')"))
            time.sleep(5)
            result["rss_before"], result["rss_after"] = before, web_process_rss_mb(session)
            # The web view frees the decoded data of pictures no page uses a minute after their last use.
            time.sleep(RELEASE_WAIT - 5)
            result["rss_later"] = web_process_rss_mb(session)
            note(f"web process: {before:.0f} MB before the photos, {result['rss_after']:.0f} MB 5 s after leaving"
                 f" them, {result['rss_later']:.0f} MB after {RELEASE_WAIT} s;"
                 f" {result['long_gaps']} frame gaps over 250 ms in the first 7 s")
            note(f"{args.photos} photos of {args.photo_size} ({len(data) / 1e6:.1f} MB each): first photo"
                 f" {result.get('first', -1):.0f} ms, all {result['shown']} {result['all']:.0f} ms,"
                 f" longest frame gap {worst:.0f} ms (ending {ended:.0f} ms after the click);"
                 f" vlm-invoke list_messages {references[-1]:.0f} ms; scrolling it:"
                 f" {gap_summary(result['scroll_gaps'])}")
            runs.append(result)
            if args.shots:
                folder = Path(args.shots)
                folder.mkdir(parents=True, exist_ok=True)
                shot = session.display_screenshot(f"photos-{run}")
                (folder / shot.name).write_bytes(shot.read_bytes())
        # As a user goes back and forth, on one page: what the web process keeps after each visit.
        session.reload()
        open_device(session, PHOTO_DEVICE)
        revisits = [web_process_rss_mb(session)]
        for _ in range(REVISITS):
            session.async_script(PHOTOS, row, args.photos)
            session.open_conversation_row("Other Friend", lambda: session.script(
                "return !!document.querySelector('[data-testid=message-list][data-revealed=true]')"))
            time.sleep(5)
            revisits.append(web_process_rss_mb(session))

    first = [r.get("first", -1) for r in runs]
    filled = [r["all"] for r in runs]
    gaps = [r["gap"] for r in runs]
    print(f"{args.photos} photos of {args.photo_size} ({len(data) / 1e6:.1f} MB each): first photo"
          f" {statistics.median(first):.0f} ms after the click (median; runs {runs_text(first)}; target <= 1000 ms);"
          f" all loaded {statistics.median(filled):.0f} ms (runs {runs_text(filled)}); longest frame gap"
          f" {max(gaps):.0f} ms (runs {runs_text(gaps)}; target <= 250 ms); vlm-invoke list_messages"
          f" {statistics.median(references):.0f} ms (runs {runs_text(references)})")
    longs = [r["long_gaps"] for r in runs]
    print(f"  frame gaps over 250 ms in the first 7 s: runs {runs_text(longs)} (target: none); web process"
          f" {runs_text([r['rss_before'] for r in runs])} MB before the photos,"
          f" {runs_text([r['rss_after'] for r in runs])} MB 5 s after leaving them,"
          f" {runs_text([r['rss_later'] for r in runs])} MB after {RELEASE_WAIT} s")
    print(f"  scrolling the photos: {gap_summary([g for r in runs for g in r['scroll_gaps']])}")
    print(f"  one page, {REVISITS} visits: web process {revisits[0]:.0f} MB before the first, then"
          f" {runs_text(revisits[1:])} MB 5 s after leaving each")


# Every gap between two animation frames from now on, kept in __vlmGaps.
GAPS_START = """
const watch = { gaps: [], last: performance.now(), on: true };
window.__vlmGaps = watch;
const tick = (now) => {
  if (!watch.on) return;
  watch.gaps.push(now - watch.last);
  watch.last = now;
  requestAnimationFrame(tick);
};
requestAnimationFrame(tick);
"""
GAPS_STOP = """
const watch = window.__vlmGaps;
watch.on = false;
watch.gaps.push(performance.now() - watch.last);
return watch.gaps;
"""

# From the click on the device's backup row to the conversation list's first row drawn (the frame
# after it is in the document).
LIST_OPEN = """
const done = arguments[arguments.length - 1];
const row = document.querySelector(`aside section[aria-label="${arguments[0]}"] li button`);
const started = performance.now();
row.click();
const poll = () => {
  if (document.querySelector('[role=listbox][aria-label="Conversations"] [role=option]'))
    requestAnimationFrame(() => done(performance.now() - started));
  else requestAnimationFrame(poll);
};
requestAnimationFrame(poll);
"""

# Scrolls an area down by 60 px a frame for 4 s (back to the top at its end), as a wheel held
# down would; the area is the conversation list's or the message list's scrolling box.
SCROLL = """
const done = arguments[arguments.length - 1];
const area = arguments[0] === 'list'
  ? document.querySelector('[role=listbox][aria-label="Conversations"]').parentElement
  : document.querySelector('[data-testid=message-list]');
area.scrollTop = 0;
const started = performance.now();
const step = () => {
  if (performance.now() - started > 4000) { done(area.scrollHeight); return; }
  if (area.scrollTop + area.clientHeight >= area.scrollHeight - 1) area.scrollTop = 0;
  else area.scrollTop += 60;
  requestAnimationFrame(step);
};
requestAnimationFrame(step);
"""


def gapped(session: PageSession, script: str, *arguments) -> tuple[object, list[float]]:
    """The script's result and every gap between animation frames while it ran."""
    session.script(GAPS_START)
    result = session.async_script(script, *arguments)
    return result, session.script(GAPS_STOP)


def gap_summary(gaps: list[float]) -> str:
    return (f"longest frame gap {max(gaps):.0f} ms, median frame {statistics.median(gaps):.0f} ms,"
            f" {sum(1 for g in gaps if g > 50)} of {len(gaps)} frames over 50 ms,"
            f" {sum(1 for g in gaps if g > 250)} over 250 ms")


def chats_description(count: int) -> dict:
    """`count` one-to-one conversations of two messages each, every other person a contact, and one
    conversation of 60 messages (chat 1) for the scrolling reference."""
    messages, chats, contacts = [], [], []
    next_id = 1
    for chat in range(1, count + 1):
        handle = f"+1555{chat:07d}"
        chats.append({"id": chat, "guid": "iMessage;-;" + handle, "participants": [handle]})
        if chat % 2 == 0:
            contacts.append({"id": chat, "first": f"Person{chat}", "last": "Bench", "phones": [{"value": handle}]})
        for n in range(60 if chat == 1 else 2):
            messages.append({"id": next_id, "guid": f"LST-{next_id}", "handle": handle, "is_from_me": n % 2 == 1,
                             "text": f"message {n} of conversation {chat}, long enough to fill two lines of preview"
                                     " text in the list's row",
                             "date": 700_000_000 + chat * 600 + n * 30 + (10_000_000 if chat == 1 else 0),
                             "chats": [chat]})
            next_id += 1
    return {"generation": "ios18", "messages": messages, "chats": chats, "contacts": contacts}


def list_case(args: argparse.Namespace, app: Path) -> None:
    """The conversation list of --chats conversations (each size given): open, then scroll it, beside
    `vlm-invoke list_chats` and the scrolling of a 60-message conversation in the same run."""
    session = PageSession(app, Path(args.driver), artifacts_folder(), locate_tools(app), Path(args.stand_in).resolve())
    session.shader_cache = args.shader_cache
    root = session.location("Bench Drive")
    session.seed_settings([root], default=root)
    sizes = args.chats or [1000]
    devices = []
    for n, count in enumerate(sizes):
        udid, device = f"00008110-PAGEBENCHLST{n}", f"List Phone {count}"
        described = session.root / f"chats-{count}.json"
        described.write_text(json.dumps(chats_description(count)))
        session.make_live_backup(root, udid, device_name=device, messages=described)
        devices.append((count, udid, device))
    results: dict[int, list[dict]] = {count: [] for count in sizes}
    with session:
        session.driver.set_script_timeout(600)
        for _ in range(args.runs):
            for count, udid, device in devices:
                reference = invoke(session, "list_chats", {"udid": udid})[0]
                session.reload()
                session.wait_for(lambda: session.script(
                    "return !!document.querySelector(arguments[0])",
                    f'aside section[aria-label="{device}"] li button'), timeout=30)
                ms, open_gaps = gapped(session, LIST_OPEN, device)
                time.sleep(1)
                _, list_gaps = gapped(session, SCROLL, "list")
                # The 60-message conversation is the newest, the list's first row.
                first = session.script(
                    "return document.querySelector('[role=option]').title.replace('Open the conversation with ', '')")
                session.open_conversation_row(first, lambda: session.script(
                    "return !!document.querySelector('[data-testid=message-list][data-revealed=true]')"))
                time.sleep(1)
                _, pane_gaps = gapped(session, SCROLL, "pane")
                result = {"open": ms, "reference": reference, "open_gaps": open_gaps, "list_gaps": list_gaps,
                          "pane_gaps": pane_gaps}
                note(f"{count:,} conversations: list drawn {ms:.0f} ms after the click (vlm-invoke list_chats"
                     f" {reference:.0f} ms; target {1.3 * reference + 300:.0f} ms), {gap_summary(open_gaps)};"
                     f" scrolling the list: {gap_summary(list_gaps)}; scrolling the 60-message conversation:"
                     f" {gap_summary(pane_gaps)}")
                results[count].append(result)
    for count in sizes:
        runs = results[count]
        opened = [r["open"] for r in runs]
        references = [r["reference"] for r in runs]
        print(f"{count:,} conversations: list drawn {statistics.median(opened):.0f} ms after the click (median; runs"
              f" {runs_text(opened)}); vlm-invoke list_chats {statistics.median(references):.0f} ms (runs"
              f" {runs_text(references)}); target <= 1.3x + 300 ms ="
              f" {1.3 * statistics.median(references) + 300:.0f} ms")
        print(f"  opening: {gap_summary([g for r in runs for g in r['open_gaps']])} (target: none over 250 ms)")
        print(f"  scrolling the list: {gap_summary([g for r in runs for g in r['list_gaps']])}")
        print(f"  scrolling a 60-message conversation: {gap_summary([g for r in runs for g in r['pane_gaps']])}")


LONG = [  # (device, udid, messages of chat 1); the first one's size is --messages
    ("Bench Phone", UDID, None),
    ("Twenty Phone", "00008110-PAGEBENCH0020", 20_000),
    ("Forty Phone", "00008110-PAGEBENCH0040", 40_000),
]
MEDIA_UDID = "00008110-PAGEBENCHMED1"
MEDIA_DEVICE = "Media Phone"
NO_FILTERS = {"chat_id": None, "from_ms": None, "to_ms": None, "content": "", "include_deleted": False}


def media_description(folder: Path) -> dict:
    """30 messages, every other one with a picture (JPEG or HEIC) or a video, each its own file."""
    ffmpeg = ["ffmpeg", "-nostdin", "-loglevel", "error", "-y"]
    jpeg, png, heic, movie = (folder / name for name in ("photo.jpg", "photo.png", "photo.heic", "clip.mov"))
    # Noise keeps the JPEG as large as a camera's picture of that size (about 300 KB).
    subprocess.run([*ffmpeg, "-f", "lavfi", "-i", "testsrc=size=1024x768", "-vf", "noise=alls=30:allf=t",
                    "-frames:v", "1", str(jpeg)], check=True)
    subprocess.run([*ffmpeg, "-f", "lavfi", "-i", "testsrc=size=1024x768", "-frames:v", "1", str(png)], check=True)
    subprocess.run(["heif-enc", "-q", "60", str(png), "-o", str(heic)], check=True, capture_output=True)
    subprocess.run([*ffmpeg, "-f", "lavfi", "-i", "testsrc=size=640x480:rate=30:duration=4", "-c:v", "libx264",
                    "-pix_fmt", "yuv420p", "-movflags", "+faststart", str(movie)], check=True)
    kinds = [("JPG", "image/jpeg", jpeg.read_bytes()), ("HEIC", "image/heic", heic.read_bytes()),
             ("MOV", "video/quicktime", movie.read_bytes())]
    handle = "+15550108888"
    messages = []
    for n in range(1, 31):
        message = {"id": n, "guid": f"MED-{n}", "text": f"message {n}", "handle": handle, "is_from_me": n % 3 == 0,
                   "date": 800_000_000 + n * 60, "chats": [1], "attachments": []}
        if n % 2 == 0:
            extension, mime, data = kinds[(n // 2) % 3]
            # A byte of its own per file, so that no two share a cache entry.
            message["text"] = "\ufffc"
            message["attachments"] = [{"filename": f"~/Library/SMS/Attachments/m{n:02d}/IMG_{n:04d}.{extension}",
                                       "mime_type": mime, "base64": base64.b64encode(data + bytes([n])).decode()}]
        messages.append(message)
    return {"generation": "ios18", "messages": messages,
            "chats": [{"id": 1, "guid": "iMessage;-;" + handle, "participants": [handle]}],
            "contacts": [{"id": 1, "first": "Media", "last": "Friend", "phones": [{"value": handle}]}]}


def row_of_chat(session: PageSession, udid: str, chat_id: int) -> int:
    """The place of the conversation's row: the page lists the live ones in the back end's order."""
    _, chats = invoke(session, "list_chats", {"udid": udid})
    live = [chat for chat in chats if chat["has_live_messages"]]
    return next(i for i, chat in enumerate(live) if chat["id"] == chat_id)


def oldest_findable(session: PageSession, udid: str, messages: list[dict]) -> tuple[int, str, int]:
    """The oldest message of the conversation whose own text finds it among the hits: its id, that
    text and how many messages come after it."""
    visible = [m for m in messages if m.get("reaction") is None and not m["is_deleted"]]
    for place, message in enumerate(visible[:50]):
        text = (message.get("text") or "").strip()
        if len(text.split()) < 4 or "\ufffc" in text:
            continue
        _, hits = invoke(session, "search_messages", {"udid": udid, "query": text, "filters": NO_FILTERS})
        if any(hit["message_id"] == message["id"] for hit in hits):
            return message["id"], text, len(visible) - place - 1
    raise RuntimeError("no message among the oldest 50 is found by its own text")


def framed(session: PageSession, script: str, *arguments):
    """The script's result and the longest gap between animation frames while it ran."""
    session.script(FRAMES_START)
    result = session.async_script(script, *arguments)
    return result, session.script(FRAMES_STOP)


def note(line: str) -> None:
    """Each figure as it is taken, on the error stream."""
    print(line, file=sys.stderr, flush=True)


def runs_text(values: list[float]) -> str:
    return ", ".join(f"{v:.0f}" for v in values)


def open_case(args: argparse.Namespace, app: Path) -> None:
    session = PageSession(app, Path(args.driver), artifacts_folder(), locate_tools(app), Path(args.stand_in).resolve())
    session.shader_cache = args.shader_cache
    root = session.location("Bench Drive")
    session.seed_settings([root], default=root)
    long = [(device, udid, size or args.messages) for device, udid, size in LONG]
    for device, udid, size in long:
        session.make_live_backup(root, udid, device_name=device, extra=("--large-chat", str(size)))
    session.make_live_backup(root, MEDIA_UDID, device_name=MEDIA_DEVICE, messages=write_media(session))

    # The host's timing of each answer goes to the application's output.
    session.log_path = session.root / "application.log"
    os.environ["G_MESSAGES_DEBUG"] = "velmarinth-bridge"
    rows = {udid: row_of_chat(session, udid, 1) for _, udid, _ in long}
    rows[MEDIA_UDID] = row_of_chat(session, MEDIA_UDID, 1)
    answers = {udid: invoke(session, "list_messages", {"udid": udid, "chatId": 1})[1] for _, udid, _ in long}
    targets = {udid: oldest_findable(session, udid, answers[udid]) for _, udid, _ in long[1:]}

    opened: dict[str, list[float]] = {udid: [] for _, udid, _ in long[:2]}
    references: dict[str, list[float]] = {udid: [] for _, udid, _ in long[:2]}
    wholes: dict[str, list[float]] = {udid: [] for _, udid, _ in long[:2]}
    gaps: dict[str, list[float]] = {}
    presses: list[float] = []
    hits: dict[str, list[dict]] = {udid: [] for _, udid, _ in long[1:]}
    media: list[dict] = []
    trips: list[dict] = []

    def gap(label: str, value: float) -> None:
        gaps.setdefault(label, []).append(value)

    with session:
        # A long conversation took minutes to draw; the harness's 30 s would cut it short.
        session.driver.set_script_timeout(600)
        for _ in range(args.runs):
            for device, udid, _ in long[:2] if "open" in args.only else ():
                references[udid].append(invoke(session, "list_messages", {"udid": udid, "chatId": 1})[0])
                session.reload()
                open_device(session, device)
                newest = answers[udid][-1]["id"]
                ms, worst = framed(session, REVEAL, rows[udid], newest)
                note(f"{device}: click to newest drawn {ms:.0f} ms, longest frame gap {worst:.0f} ms")
                opened[udid].append(ms)
                gap(f"open {device}", worst)
                if udid == UDID:
                    times, worst = framed(session, LOAD_EARLIER, 10)
                    note(f"{device}: Load earlier presses {runs_text(times)} ms, longest frame gap {worst:.0f} ms")
                    presses.extend(times)
                    gap("ten Load earlier", worst)
                session.wait_for(lambda: session.script("return window.__vlmWholeMs !== undefined"), timeout=600)
                wholes[udid].append(session.script("return window.__vlmWholeMs"))
                note(f"{device}: whole conversation in {wholes[udid][-1]:.0f} ms after the click")
            if "bridge" in args.only:
                device, udid, _ = long[1]
                session.reload()
                open_device(session, device)
                for _ in range(3):
                    trip = session.async_script(BRIDGE_TRIP, udid)
                    lines = bridge_lines(session.log_path, "list_messages")
                    if not lines:
                        note(f"{device}: bridge round trip {trip['trip']:.0f} ms (JSON.parse {trip['parse']:.0f} ms,"
                             f" {trip['chars']:,} characters); the host logged no timing")
                        continue
                    trip.update(lines[-1])
                    note(f"{device}: bridge round trip {trip['trip']:.0f} ms (JSON.parse {trip['parse']:.0f} ms,"
                         f" {trip['bytes'] / 1e6:.1f} MB); in the process: command {trip['command_ms']:.0f} ms,"
                         f" reply text {trip['text_ms']:.1f} ms, main loop wait {trip['wait_ms']:.1f} ms,"
                         f" handed to WebKit {trip['webkit_ms']:.1f} ms")
                    trips.append(trip)
            for device, udid, _ in long[1:] if "hit" in args.only else ():
                session.reload()
                open_device(session, device)
                message_id, text, _ = targets[udid]
                session.script(SET_QUERY, text)
                session.wait_for(lambda: session.script(
                    "return !!document.querySelector(arguments[0])",
                    f'[data-testid=search-hit][data-hit-message-id="{message_id}"]'), timeout=120, interval=0.1)
                result, worst = framed(session, OPEN_HIT, message_id)
                note(f"{device}: hit centred {result['ms']:.0f} ms, {result['bubbles']} bubbles,"
                     f" longest frame gap {worst:.0f} ms")
                hits[udid].append(result)
                gap(f"search hit {device}", worst)
            if "media" not in args.only:
                continue
            session.reload()
            open_device(session, MEDIA_DEVICE)
            result, worst = framed(session, MEDIA, rows[MEDIA_UDID], MEDIA_UDID, 30, 10, 5)
            note(f"{MEDIA_DEVICE}: bubbles {result.get('bubbles', -1):.0f} ms, filled in"
                 f" {result.get('filled', -1):.0f} ms (bridge round trip {result['trip']:.0f} ms),"
                 f" longest frame gap {worst:.0f} ms")
            media.append(result)
            gap("media conversation", worst)

    for device, udid, size in long[:2] if "open" in args.only else ():
        page, reference = statistics.median(opened[udid]), statistics.median(references[udid])
        # The long conversation against 1.5x; the 20,000-message one against 1.3x and 100 ms.
        target = "target <= 1.5x" if udid == UDID else f"target <= 1.3x + 100 ms = {1.3 * reference + 100:.0f} ms"
        print(f"{size:,}-message conversation ({len(answers[udid]):,} records): click to newest drawn"
              f" {page:.0f} ms (median; runs {runs_text(opened[udid])}); vlm-invoke list_messages"
              f" {reference:.0f} ms (runs {runs_text(references[udid])}); {page / reference:.2f}x ({target});"
              f" the whole conversation in {statistics.median(wholes[udid]):.0f} ms (runs {runs_text(wholes[udid])})")
    if trips:
        trip = statistics.median(t["trip"] for t in trips)
        own = statistics.median(t["command_ms"] for t in trips)
        print(f"the 20,000-message answer ({trips[-1]['bytes'] / 1e6:.1f} MB) through the bridge: round trip {trip:.0f} ms"
              f" (median; runs {runs_text([t['trip'] for t in trips])}), then JSON.parse"
              f" {statistics.median(t['parse'] for t in trips):.0f} ms; the command's own time in the process"
              f" {own:.0f} ms (runs {runs_text([t['command_ms'] for t in trips])}); {trip / own:.2f}x (target <= 1.2x);"
              f" of the rest: reply text {statistics.median(t['text_ms'] for t in trips):.1f} ms, main loop wait"
              f" {statistics.median(t['wait_ms'] for t in trips):.1f} ms, handed to WebKit"
              f" {statistics.median(t['webkit_ms'] for t in trips):.1f} ms")
    if presses:
        print(f"Load earlier, each press: median {statistics.median(presses):.0f} ms, slowest {max(presses):.0f} ms"
              f" over {len(presses)} presses (target <= 150 ms)")
    for device, udid, size in long[1:] if "hit" in args.only else ():
        ms = [r["ms"] for r in hits[udid]]
        print(f"{size:,}-message conversation: oldest findable message ({targets[udid][2]:,} after it)"
              f" centred {statistics.median(ms):.0f} ms after its hit is clicked (runs {runs_text(ms)};"
              f" target <= 1000 ms); {hits[udid][-1]['bubbles']} bubbles, {hits[udid][-1]['elements']:,} elements")
    if media:
        bubbles, filled = [r.get("bubbles", -1) for r in media], [r.get("filled", -1) for r in media]
        print(f"30 messages with 15 pictures and videos: bubbles drawn {statistics.median(bubbles):.0f} ms after"
              f" the answer arrives (runs {runs_text(bubbles)}; target <= 300 ms); all filled in"
              f" {statistics.median(filled):.0f} ms (runs {runs_text(filled)})")
    for label, values in gaps.items():
        print(f"longest gap between animation frames, {label}: {max(values):.0f} ms (runs {runs_text(values)};"
              f" target <= 200 ms)")


def write_media(session: PageSession) -> Path:
    folder = session.root / "media"
    folder.mkdir()
    described = folder / "media.json"
    described.write_text(json.dumps(media_description(folder)))
    return described


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("case", nargs="?", choices=("open", "export", "photos", "list", "idle"), default="open")
    parser.add_argument("--app", required=True)
    parser.add_argument("--driver", required=True)
    parser.add_argument("--stand-in", dest="stand_in", required=True)
    parser.add_argument("--messages", type=int, default=None)
    parser.add_argument("--photos", type=int, default=None)
    parser.add_argument("--chats", type=int, nargs="+", default=None,
                        help="the list case's backups, one of each size (1000 by default)")
    parser.add_argument("--photo-size", dest="photo_size", default="4032x3024")
    parser.add_argument("--shots", default=None, help="the photos case's screenshots go to this folder")
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--settle", type=float, default=65.0, help="the idle case: seconds before the measure")
    parser.add_argument("--seconds", type=float, default=30.0, help="the idle case: seconds measured")
    parser.add_argument("--shader-cache", dest="shader_cache", type=Path, default=None,
                        help="the GL shader cache's folder, kept from one run to the next as a user's computer keeps"
                             " it; without it the cache is off and each start compiles the GPU drawing's shaders anew")
    parser.add_argument("--only", nargs="+", choices=("open", "bridge", "hit", "media"),
                        default=("open", "bridge", "hit", "media"),
                        help="the open case's parts to run (all by default)")
    args = parser.parse_args()

    app = Path(args.app).resolve()
    if args.case == "list":
        list_case(args, app)
        return
    if args.case == "idle":
        idle_case(args, app)
        return
    if args.case == "photos":
        args.photos = args.photos or 40
        photos_case(args, app)
        return
    if args.case == "export":
        args.messages = args.messages or 1_000_000
        args.photos = args.photos or 500
        export_case(args, app)
        return
    args.messages = args.messages or 100_000
    open_case(args, app)


if __name__ == "__main__":
    main()
