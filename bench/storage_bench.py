"""Whole `vlm-invoke` processes deleting and building archives in a storage location the script
fills itself: the time until the command answers (its answer line on standard output) beside the
time until the process has ended (background removals and sweeps included).

    python3 bench/storage_bench.py --tools build/release/bin [--runs 3]

The cases:
- `delete_archive` of an archive of 5,000 and of 20,000 attachment files (4 KiB each, in 256 shard
  folders, as an archive stores them), another archive of the phone beside it;
- `archive_backup` of a small generated live backup with 50,000 leftover build folders (".tmp-…")
  planted in the phone's archives folder, beside the same build without them;
- `delete_archive` of that archive with 50,000 leftover ".deleting-…" folders planted beside it.
Everything is written below one folder in the temporary folder, removed at the end.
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

UDID = "00008110-STORAGEBENCH1"


def timed(command: list[str], env: dict) -> dict:
    """One process: seconds until its answer line, seconds until it ended, and the answer."""
    started = time.perf_counter()
    process = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env)
    answered, answer = None, None
    for raw in process.stdout:
        line = raw.decode()
        if line.startswith('{"event"'):
            continue
        answered, answer = time.perf_counter() - started, json.loads(line)
        break
    process.stdout.read()
    process.wait()
    ended = time.perf_counter() - started
    if answer is None or not answer.get("ok"):
        raise SystemExit(f"{command[1]} failed: {answer}")
    return {"answer": answered, "end": ended}


def report(name: str, runs: list[dict]) -> None:
    answer = statistics.median(r["answer"] for r in runs)
    end = statistics.median(r["end"] for r in runs)
    print(f"{name:<52} answers after {answer * 1000:8.0f} ms   process ends after {end * 1000:8.0f} ms")


def fill_archive(folder: Path, files: int) -> None:
    folder.mkdir(parents=True)
    (folder / "archive.json").write_text("{}")
    block = os.urandom(4096)
    for n in range(files):
        shard = folder / f"{n % 256:02x}"
        shard.mkdir(exist_ok=True)
        (shard / f"{n:040x}").write_bytes(block)


def plant(folder: Path, prefix: str, count: int) -> None:
    folder.mkdir(parents=True, exist_ok=True)
    for n in range(count):
        (folder / f"{prefix}{n:06d}").mkdir()


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--tools", required=True, type=Path)
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    invoke = str(args.tools.resolve() / "vlm-invoke")
    make_backup = str(args.tools.resolve() / "vlm-make-backup")
    work = Path(tempfile.mkdtemp(prefix="vlm-storage-bench-"))
    try:
        home = work / "home"
        (home / "tmp").mkdir(parents=True)
        env = {**os.environ, "HOME": str(home), "XDG_CONFIG_HOME": str(home / ".config"),
               "XDG_CACHE_HOME": str(home / ".cache"), "TMPDIR": str(home / "tmp")}
        chosen = work / "drive"
        chosen.mkdir()
        subprocess.run([invoke, "add_location", json.dumps({"dir": str(chosen)})], env=env, check=True,
                       stdout=subprocess.DEVNULL)
        root = chosen / "Velmarinth Backups"
        device = root / "archives" / UDID

        for files in (5_000, 20_000):
            runs = []
            for _ in range(args.runs):
                shutil.rmtree(device, ignore_errors=True)
                fill_archive(device / "2024-01-01_000000", files)
                fill_archive(device / "2024-01-02_000000", 1)
                runs.append(timed([invoke, "delete_archive", json.dumps({"id": f"{UDID}@2024-01-01_000000"})], env))
            report(f"delete_archive, {files:,} attachment files", runs)

        for leftovers in (0, 50_000):
            runs, deletes = [], []
            for _ in range(args.runs):
                shutil.rmtree(root / UDID, ignore_errors=True)
                shutil.rmtree(device, ignore_errors=True)
                subprocess.run([make_backup, "--udid", UDID, "--messages", "50", str(root / UDID)], check=True,
                               stdout=subprocess.DEVNULL)
                plant(device, ".tmp-2020-01-01_000000-", leftovers)
                built = timed([invoke, "archive_backup", json.dumps({"udid": UDID})], env)
                runs.append(built)
                made = [p.name for p in device.iterdir() if not p.name.startswith(".")]
                for stale in device.iterdir():
                    if stale.name.startswith("."):
                        shutil.rmtree(stale)
                plant(device, ".deleting-2020-01-01_000000-", leftovers)
                deletes.append(timed([invoke, "delete_archive", json.dumps({"id": f"{UDID}@{made[0]}"})], env))
                time.sleep(1)  # the next archive needs a timestamp of its own
            report(f"archive_backup, {leftovers:,} leftover build folders", runs)
            report(f"delete_archive (last), {leftovers:,} leftover deletions", deletes)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
