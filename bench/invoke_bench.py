"""Whole `vlm-invoke` processes on messages_bench's generated backup, each beside its reference in the
same run: CPU (user + system), wall time and peak resident memory of the process.

    python3 bench/invoke_bench.py --tools build/release/bin [--runs 5]

Run `build/release/bin/messages_bench` once first: it generates the 1,000,000-message backup (one
conversation of 100,000 messages) in the temporary folder, which this script finds there. Every file
this script writes (a home for the commands, the answers) stays below a folder of its own in the
temporary folder, removed at the end. The cases:
- `list_messages` of the 100,000-message conversation, its answer written to a file, beside
  `sqlite3` printing the same rows with every message column to a file (target: no more CPU than
  sqlite3, at most 0.8 s wall, peak memory at most 3x the answer's size);
- `list_messages` of the conversation nearest 200 messages (target: 20 ms);
- `backup_stats` counted afresh (the first call after sms.db changed) and from its kept figures
  (target: 300 ms);
- `list_chats` (target: 250 ms).

With `--search-backup DIR` (a backup that `VLM_SEARCH_BENCH_MESSAGES=200000 VLM_SEARCH_BENCH_KEEP=1
search_bench` leaves behind) it runs `search_messages` instead: queries too short for the trigram
index (one and two characters, an emoji, two CJK characters) beside whole-word queries, each a
whole process with the index in place (target for the short ones: no slower than the whole words).
"""

import argparse
import json
import os
import shutil
import statistics
import subprocess
import tempfile
import time
from pathlib import Path

UDID = "00008110-INVOKEBENCH01"
CORPUS = "m1000000-c5000-l100000-a10-b5-r2-g4-s20240501"


def run(command: list[str], env: dict, output: Path) -> dict:
    """Runs one process with its standard output in `output`; its CPU, wall time and peak memory."""
    with open(output, "wb") as sink:
        started = time.perf_counter()
        process = subprocess.Popen(command, stdout=sink, stderr=subprocess.DEVNULL, env=env)
        _, status, usage = os.wait4(process.pid, 0)
        wall = time.perf_counter() - started
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit(f"{command[0]} failed: {' '.join(command[1:])[:200]}")
    return {"cpu": usage.ru_utime + usage.ru_stime, "wall": wall, "rss_mb": usage.ru_maxrss / 1024,  # MiB
            "bytes": output.stat().st_size}


def median_of(runs: list[dict]) -> dict:
    return {key: statistics.median(r[key] for r in runs) for key in runs[0]}


def line(name: str, figures: dict, note: str = "") -> None:
    print(f"{name:<44} cpu {figures['cpu'] * 1000:7.0f} ms  wall {figures['wall'] * 1000:7.0f} ms  "
          f"peak {figures['rss_mb']:6.1f} MB  out {figures['bytes'] / 1e6:6.1f} MB  {note}")


def home_environment(work: Path) -> tuple[dict, Path]:
    home = work / "home"
    (home / "tmp").mkdir(parents=True)
    env = {**os.environ, "HOME": str(home), "XDG_CONFIG_HOME": str(home / ".config"),
           "XDG_DATA_HOME": str(home / ".local" / "share"), "XDG_CACHE_HOME": str(home / ".cache"),
           "TMPDIR": str(home / "tmp")}
    return env, home


SEARCH_UDID = "00008030-0000BE0C00000001"
SEARCH_QUERIES = {"whole word": "meeting", "rare word": "xylophone", "one character": "x",
                  "two characters": "zq", "one emoji": "\U0001F389", "two CJK characters": "\u4f60\u597d"}


def search_main(args: argparse.Namespace, invoke: str) -> None:
    work = Path(tempfile.mkdtemp(prefix="vlm-invoke-bench-"))
    try:
        env, home = home_environment(work)
        location = work / "location"
        location.mkdir()
        run([invoke, "add_location", json.dumps({"dir": str(location)})], env, work / "added.json")
        settings = json.loads(next((home / ".config").rglob("settings.json")).read_text())
        root = Path(settings["default_location"])
        root.mkdir(parents=True, exist_ok=True)
        (root / SEARCH_UDID).symlink_to(args.search_backup.resolve())

        def case(query: str):
            arguments = {"udid": SEARCH_UDID, "query": query, "filters": None}
            command = [invoke, "search_messages", json.dumps(arguments, ensure_ascii=False)]
            return lambda: run(command, env, work / "hits.json")

        case("meeting")()  # builds the index, which later processes find in place
        results = {name: [] for name in SEARCH_QUERIES}
        for _ in range(args.runs):
            for name, query in SEARCH_QUERIES.items():
                results[name].append(case(query)())
        print(f"backup: {args.search_backup}; median of {args.runs} runs, in this order each run")
        reference = median_of(results["whole word"])
        for name, runs in results.items():
            figures = median_of(runs)
            line(f"search_messages {name} {SEARCH_QUERIES[name]!r}", figures,
                 f"{figures['wall'] / reference['wall']:.2f}x the whole word's wall")
    finally:
        shutil.rmtree(work, ignore_errors=True)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--tools", type=Path, default=Path("build/release/bin"))
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--search-backup", type=Path)
    args = parser.parse_args()
    if args.search_backup is not None:
        search_main(args, str((args.tools / "vlm-invoke").resolve()))
        return

    corpus = Path(tempfile.gettempdir()) / "vlm-messages-bench" / CORPUS / "backup"
    if not (corpus / "Manifest.db").exists():
        raise SystemExit(f"no generated backup at {corpus}: run messages_bench first")
    sqlite3 = shutil.which("sqlite3")
    if sqlite3 is None:
        raise SystemExit("sqlite3 is needed for the reference")
    invoke = str((args.tools / "vlm-invoke").resolve())

    work = Path(tempfile.mkdtemp(prefix="vlm-invoke-bench-"))
    try:
        home = work / "home"
        (home / "tmp").mkdir(parents=True)
        env = {**os.environ, "HOME": str(home), "XDG_CONFIG_HOME": str(home / ".config"),
               "XDG_DATA_HOME": str(home / ".local" / "share"), "XDG_CACHE_HOME": str(home / ".cache"),
               "TMPDIR": str(home / "tmp")}
        location = work / "location"
        location.mkdir()
        run([invoke, "add_location", json.dumps({"dir": str(location)})], env, work / "added.json")
        settings = json.loads(next((home / ".config").rglob("settings.json")).read_text())
        root = Path(settings["default_location"])
        root.mkdir(parents=True, exist_ok=True)
        (root / UDID).symlink_to(corpus)

        sms_db = corpus / "3d" / "3d0d7e5fb2ce288813306e4d4636395e047a3d28"
        db_uri = f"file:{sms_db}?immutable=1"
        small_chat = subprocess.run(
            [sqlite3, db_uri, "SELECT chat_id FROM chat_message_join GROUP BY chat_id "
                              "ORDER BY ABS(COUNT(*) - 200), chat_id LIMIT 1"],
            capture_output=True, text=True, check=True).stdout.strip()
        conversation = ("SELECT message_id FROM chat_message_join WHERE chat_id = 1 UNION "
                        "SELECT message_id FROM chat_recoverable_message_join WHERE chat_id = 1")
        rows = f"SELECT m.* FROM message m WHERE m.ROWID IN ({conversation}) ORDER BY m.date, m.ROWID"

        def invoke_case(command: str, arguments: dict) -> list[str]:
            return [invoke, command, json.dumps({"udid": UDID, **arguments})]

        answer = work / "answer.json"
        cases = {
            "list_messages 100k (vlm-invoke)": lambda: run(invoke_case("list_messages", {"chatId": 1}), env, answer),
            "  sqlite3 printing the same rows": lambda: run([sqlite3, db_uri, rows], env, work / "rows.txt"),
            f"list_messages 200 (chat {small_chat})": lambda: run(
                invoke_case("list_messages", {"chatId": int(small_chat)}), env, work / "small.json"),
            "list_chats": lambda: run(invoke_case("list_chats", {}), env, work / "chats.json"),
            "backup_stats, kept figures": lambda: run(invoke_case("backup_stats", {}), env, work / "stats.json"),
        }
        results = {name: [] for name in cases}
        fresh_stats = []
        for _ in range(args.runs):
            # A removed search cache is what a start leaves: the figures are counted afresh once.
            shutil.rmtree(home / "tmp", ignore_errors=True)
            (home / "tmp").mkdir()
            fresh_stats.append(run(invoke_case("backup_stats", {}), env, work / "stats.json"))
            for name, case in cases.items():
                results[name].append(case())

        print(f"corpus: {corpus}; median of {args.runs} runs, in this order each run")
        reference = median_of(results["  sqlite3 printing the same rows"])
        for name, runs in results.items():
            figures = median_of(runs)
            note = ""
            if name.startswith("list_messages 100k"):
                note = (f"cpu {figures['cpu'] / reference['cpu']:.2f}x sqlite3's (target <= 1), "
                        f"peak {figures['rss_mb'] / (figures['bytes'] / 2**20):.2f}x the answer (target <= 3), "
                        f"wall target 800 ms")
            elif name.startswith("list_messages 200"):
                note = "target 20 ms wall"
            elif name == "list_chats":
                note = "target 250 ms wall"
            elif name.startswith("backup_stats"):
                note = "target 300 ms wall"
            line(name, figures, note)
        line("backup_stats, counted afresh", median_of(fresh_stats), "(first call after a start)")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
