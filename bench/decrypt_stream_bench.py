"""Peak memory of whole `vlm-invoke` processes that decrypt a large stored file of an encrypted backup,
beside the same process listing chats, in the same run.

    python3 bench/decrypt_stream_bench.py --tools build/release/bin [--runs 3] [--video-mib 600]

The backup is made once by vlm-make-backup (the fixture generator) in the temporary folder and kept
there for later runs: one conversation whose only message holds a video of --video-mib MiB, encrypted
with a password. Every process unlocks the backup first (the keys live in its memory only), so each
case is `unlock_backup` followed by:
- `list_chats`: the reference;
- `list_messages` with the work folder emptied first, so that the video is decrypted into it;
- `export_attachment` of the decrypted video (listed by an earlier process) to a new file;
- `list_messages` then `export_attachment` in one process, the work folder emptied first.
Target: each peak at most 100 MB above the reference's.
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

UDID = "00008110-DECRYPTBENCH1"
PASSWORD = "bench password"
VIDEO_BELOW_ATTACHMENTS = "4f/15/8C1D-VIDEO/IMG_0042.MOV"


def make_backup(tools: Path, folder: Path, video_mib: int) -> Path:
    backup = folder / "backup"
    if (backup / "Manifest.db").exists():
        return backup
    folder.mkdir(parents=True, exist_ok=True)
    video = folder / "video.mov"
    with open(video, "wb") as out:
        block = os.urandom(1 << 20)
        for i in range(video_mib):
            out.write(block[i % 251:] + block[:i % 251])
    description = {
        "chats": [{"id": 1, "participants": ["+15550100"]}],
        "messages": [{"id": 1, "text": "the video", "handle": "+15550100", "date": 725846400, "chats": [1],
                      "attachments": [{"filename": f"~/Library/SMS/Attachments/{VIDEO_BELOW_ATTACHMENTS}",
                                       "mime_type": "video/quicktime"}]}],
    }
    description_file = folder / "messages.json"
    description_file.write_text(json.dumps(description))
    subprocess.run([str(tools / "vlm-make-backup"), "--udid", UDID, "--password", PASSWORD, "--messages",
                    str(description_file), "--attachment", VIDEO_BELOW_ATTACHMENTS, str(video), str(backup)],
                   check=True, stdout=subprocess.DEVNULL)
    video.unlink()
    return backup


def run(invoke: str, requests: list[tuple[str, dict]], env: dict, output: Path) -> dict:
    """One vlm-invoke reading the requests from its standard input: CPU, wall and peak memory."""
    # Dirty pages of the case before (a 600 MiB file just written) would otherwise be flushed on
    # this process's time.
    os.sync()
    lines = "".join(json.dumps({"cmd": command, "args": {"udid": UDID, **args}}) + "\n" for command, args in requests)
    with open(output, "wb") as sink:
        started = time.perf_counter()
        process = subprocess.Popen([invoke], stdin=subprocess.PIPE, stdout=sink, stderr=subprocess.DEVNULL, env=env)
        process.stdin.write(lines.encode())
        process.stdin.close()
        _, status, usage = os.wait4(process.pid, 0)
        wall = time.perf_counter() - started
    if os.waitstatus_to_exitcode(status) != 0:
        raise SystemExit(f"vlm-invoke failed: {lines[:300]}")
    answers = [json.loads(line) for line in output.read_text().splitlines() if line.startswith("{")]
    failed = [answer for answer in answers if answer.get("ok") is False]
    if failed:
        raise SystemExit(f"a command failed: {failed[0]}")
    return {"cpu": usage.ru_utime + usage.ru_stime, "wall": wall, "rss_mb": usage.ru_maxrss / 1024,  # MiB
            "answers": answers}


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--tools", type=Path, default=Path("build/release/bin"))
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--video-mib", type=int, default=600)
    args = parser.parse_args()
    tools = args.tools.resolve()
    invoke = str(tools / "vlm-invoke")

    corpus = Path(tempfile.gettempdir()) / "vlm-decrypt-bench" / f"video-{args.video_mib}mib"
    backup = make_backup(tools, corpus, args.video_mib)
    work = Path(tempfile.mkdtemp(prefix="vlm-decrypt-bench-"))
    try:
        home = work / "home"
        temp = home / "tmp"
        temp.mkdir(parents=True)
        env = {**os.environ, "HOME": str(home), "XDG_CONFIG_HOME": str(home / ".config"),
               "XDG_DATA_HOME": str(home / ".local" / "share"), "XDG_CACHE_HOME": str(home / ".cache"),
               "TMPDIR": str(temp)}
        location = work / "location"
        location.mkdir()
        subprocess.run([invoke, "add_location", json.dumps({"dir": str(location)})], env=env, check=True,
                       stdout=subprocess.DEVNULL)
        settings = json.loads(next((home / ".config").rglob("settings.json")).read_text())
        root = Path(settings["default_location"])
        root.mkdir(parents=True, exist_ok=True)
        (root / UDID).symlink_to(backup)

        unlock = ("unlock_backup", {"password": PASSWORD})
        answer = work / "answer.json"
        saved = work / "saved.mov"

        def empty_work_folders() -> None:
            for private in temp.glob("velmarinth-*"):
                shutil.rmtree(private / "velmarinth-decrypted", ignore_errors=True)

        def video_path(answers: list[dict]) -> str:
            listed = next(a for a in answers if isinstance(a.get("value"), list) and a["value"]
                          and "attachments" in a["value"][0])
            path = listed["value"][0]["attachments"][0]["path"]
            if path is None:
                raise SystemExit("the video was not decrypted")
            return path

        def list_chats() -> dict:
            return run(invoke, [unlock, ("list_chats", {})], env, answer)

        def list_messages_fresh() -> dict:
            empty_work_folders()
            figures = run(invoke, [unlock, ("list_messages", {"chatId": 1})], env, answer)
            figures["video"] = video_path(figures["answers"])
            return figures

        def export_decrypted() -> dict:
            path = list_messages_fresh()["video"]
            saved.unlink(missing_ok=True)
            figures = run(invoke, [unlock, ("export_attachment", {"path": path, "dest": str(saved)})], env, answer)
            if saved.stat().st_size != args.video_mib << 20:
                raise SystemExit(f"the saved video has {saved.stat().st_size} bytes")
            return figures

        def list_and_export_fresh() -> dict:
            # The decrypted path is the work folder's, known once listed (and the same every time):
            # list first, then empty the folder so that one process both decrypts and exports.
            listed = list_messages_fresh()
            empty_work_folders()
            saved.unlink(missing_ok=True)
            return run(invoke, [unlock, ("list_messages", {"chatId": 1}),
                                ("export_attachment", {"path": listed["video"], "dest": str(saved)})], env, answer)

        cases = {
            "list_chats (reference)": list_chats,
            "list_messages, video decrypted": list_messages_fresh,
            "export_attachment of the decrypted video": export_decrypted,
            "list_messages + export_attachment, one process": list_and_export_fresh,
        }
        results = {name: [] for name in cases}
        for _ in range(args.runs):
            for name, case in cases.items():
                results[name].append(case())

        print(f"backup: {backup} (video {args.video_mib} MiB, encrypted); median of {args.runs} runs")
        reference = statistics.median(r["rss_mb"] for r in results["list_chats (reference)"])
        for name, runs in results.items():
            rss = statistics.median(r["rss_mb"] for r in runs)
            cpu = statistics.median(r["cpu"] for r in runs)
            wall = statistics.median(r["wall"] for r in runs)
            note = "" if name.startswith("list_chats") else \
                f"+{rss - reference:6.1f} MB over the reference (target <= 100 MB)"
            print(f"{name:<48} cpu {cpu * 1000:7.0f} ms  wall {wall * 1000:7.0f} ms  peak {rss:7.1f} MB  {note}")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
