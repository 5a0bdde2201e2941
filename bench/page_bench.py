"""How fast the archive browser opens and reads a very long conversation, in the real executable.

    xvfb-run -a -s "-screen 0 1920x1080x24" python3 -W ignore::DeprecationWarning bench/page_bench.py \
        --app build/release/bin/velmarinth --driver /usr/bin/WebKitWebDriver \
        --stand-in tests/stand-ins/pmd3_stand_in.sh [--messages 100000] [--runs 3]

A live backup whose chat 1 holds the large conversation of write_large_sms_db (vlm-make-backup
--large-chat N) is opened in the page; the script measures, each run on a fresh page:
- click to reveal: from the click on the conversation's row to the message list becoming visible;
- ten presses of "Load earlier messages", each until its 300 more messages are laid out;
- while the 3,300 drawn messages scroll from the bottom to the top a step per frame, the share of
  frames that took longer than 50 ms.
The reference is `vlm-invoke list_messages` of the same conversation on the same home (the back
end's own answer, parsed as JSON), timed in the same run. Not part of the test suites.

    page_bench.py ... export [--messages 1000000] [--photos 500] [--runs 3]

The export case, on the seeded backup of --messages messages in 50 conversations (vlm-make-backup
--large-messages N) beside a second backup whose one conversation holds --photos JPEG photos:
- export-all to CSV from the statistics footer, from the click on "Choose folder…" until the
  message that reports it is asked for; the reference is `list_messages` of every conversation
  through one `vlm-invoke` JSON-lines stream (each answer parsed as JSON), in the same run;
- a PDF of the photo conversation from the Export menu, from the click on "PDF…" until its
  message; the reference is its bare `read_attachment` calls through one such stream.
"""

import argparse
import base64
import json
import os
import statistics
import subprocess
import sys
import time
from pathlib import Path

sys.path.insert(0, str(Path(__file__).resolve().parent.parent / "tests" / "e2e"))

from page_session import PageSession, locate_tools  # noqa: E402

UDID = "00008110-PAGEBENCH0001"
DEVICE = "Bench Phone"
PHOTO_UDID = "00008110-PAGEBENCHPIX1"
PHOTO_DEVICE = "Photo Phone"

REVEAL = """
const done = arguments[arguments.length - 1];
const target = document.querySelectorAll('[role=option]')[arguments[0]];
const started = performance.now();
target.click();
const poll = () => {
  const list = document.querySelector('[data-testid=message-list]');
  if (list && !list.classList.contains('invisible')) done(performance.now() - started);
  else requestAnimationFrame(poll);
};
requestAnimationFrame(poll);
"""

LOAD_EARLIER = """
const done = arguments[arguments.length - 1];
const presses = arguments[0];
const count = () => document.querySelectorAll('[data-testid=message-list] [data-message-id]').length;
const started = performance.now();
let left = presses;
const press = () => {
  if (left === 0) { done(performance.now() - started); return; }
  const before = count();
  const button = [...document.querySelectorAll('button')].find((b) => b.textContent === 'Load earlier messages');
  if (!button) { done(-1); return; }
  button.click();
  const wait = () => {
    if (count() > before) { left -= 1; requestAnimationFrame(press); }
    else requestAnimationFrame(wait);
  };
  requestAnimationFrame(wait);
};
press();
"""

SCROLL = """
const done = arguments[arguments.length - 1];
const list = document.querySelector('[data-testid=message-list]');
list.scrollTop = list.scrollHeight;
const step = 120;
const frames = [];
let last = performance.now();
const tick = (now) => {
  frames.push(now - last);
  last = now;
  if (list.scrollTop <= 0) { done(frames); return; }
  list.scrollTop -= step;
  requestAnimationFrame(tick);
};
requestAnimationFrame(tick);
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
    session.wait_for(lambda: session.driver.find_elements(
        "css selector", f'aside section[aria-label="{device}"] li button'), timeout=20)[0].click()
    session.wait_for(lambda: session.script("return document.querySelectorAll('[role=option]').length > 0"),
                     timeout=300)


def export_case(args: argparse.Namespace, app: Path) -> None:
    session = PageSession(app, Path(args.driver), Path("artifacts"), locate_tools(app), Path(args.stand_in).resolve())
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


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("case", nargs="?", choices=("open", "export"), default="open")
    parser.add_argument("--app", required=True)
    parser.add_argument("--driver", required=True)
    parser.add_argument("--stand-in", dest="stand_in", required=True)
    parser.add_argument("--messages", type=int, default=None)
    parser.add_argument("--photos", type=int, default=500)
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()

    app = Path(args.app).resolve()
    if args.case == "export":
        args.messages = args.messages or 1_000_000
        export_case(args, app)
        return
    args.messages = args.messages or 100_000
    session = PageSession(app, Path(args.driver), Path("artifacts"), locate_tools(app), Path(args.stand_in).resolve())
    root = session.location("Bench Drive")
    session.seed_settings([root], default=root)
    session.make_live_backup(root, UDID, device_name=DEVICE, extra=("--large-chat", str(args.messages)))
    _, chats = invoke(session, "list_chats", {"udid": UDID})
    # The page lists the conversations in the order the back end gives them.
    index = next(i for i, chat in enumerate(chats) if chat["id"] == 1)
    reference = [invoke(session, "list_messages", {"udid": UDID, "chatId": 1}) for _ in range(args.runs)]
    records = len(reference[0][1])

    reveals, presses, slow_shares = [], [], []
    with session:
        # A long conversation may take minutes to draw; the harness's 30 s would cut it short.
        session.driver.set_script_timeout(600)
        for _ in range(args.runs):
            session.reload()
            session.wait_for(lambda: session.driver.find_elements(
                "css selector", f'aside section[aria-label="{DEVICE}"] li button'), timeout=20)[0].click()
            session.wait_for(lambda: session.script(
                "return document.querySelectorAll('[role=option]').length > 0"), timeout=120)
            reveals.append(session.async_script(REVEAL, index))
            presses.append(session.async_script(LOAD_EARLIER, 10))
            frames = session.async_script(SCROLL)[1:]
            slow_shares.append(sum(1 for f in frames if f > 50) / max(1, len(frames)))

    invoke_ms = statistics.median(ms for ms, _ in reference)
    reveal_ms = statistics.median(reveals)
    print(f"conversation: {records:,} records (chat 1 of {args.messages:,} messages)")
    print(f"vlm-invoke list_messages: {invoke_ms:.0f} ms (median of {args.runs})")
    print(f"click to reveal: {reveal_ms:.0f} ms (median; runs {', '.join(f'{r:.0f}' for r in reveals)}),"
          f" {reveal_ms / invoke_ms:.2f}x the reference")
    print(f"ten Load earlier presses: {statistics.median(presses):.0f} ms (median; runs"
          f" {', '.join(f'{p:.0f}' for p in presses)})")
    print(f"frames over 50 ms while scrolling 3,300 drawn messages: {statistics.median(slow_shares):.1%}"
          f" (runs {', '.join(f'{s:.1%}' for s in slow_shares)})")


if __name__ == "__main__":
    main()
