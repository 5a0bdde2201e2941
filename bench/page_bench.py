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
"""

import argparse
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


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--app", required=True)
    parser.add_argument("--driver", required=True)
    parser.add_argument("--stand-in", dest="stand_in", required=True)
    parser.add_argument("--messages", type=int, default=100_000)
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()

    app = Path(args.app).resolve()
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
