#!/usr/bin/env python3
"""Unpacks a verified-export ZIP with zipfile and reports what a reader checks, as JSON."""
import hashlib
import json
import sys
import zipfile

package, out = sys.argv[1], sys.argv[2]
with zipfile.ZipFile(package) as archive:
    entries = [
        {
            "name": info.filename,
            "date_time": list(info.date_time),
            "mode": oct((info.external_attr >> 16) & 0o7777),
            "deflate": info.compress_type == zipfile.ZIP_DEFLATED,
        }
        for info in archive.infolist()
    ]
    archive.extractall(out)
manifest = json.load(open(f"{out}/manifest.json", encoding="utf-8"))
mismatches = []
for artifact in manifest["artifacts"]:
    data = open(f"{out}/{artifact['path']}", "rb").read()
    if hashlib.sha256(data).hexdigest() != artifact["sha256"] or len(data) != artifact["bytes"]:
        mismatches.append(artifact["path"])
lines = "\n".join(f"{a['path']}:{a['sha256']}" for a in manifest["artifacts"])
print(json.dumps({
    "entries": entries,
    "mismatches": mismatches,
    "content_root_ok": hashlib.sha256(lines.encode()).hexdigest() == manifest["content_root_sha256"],
    "manifest_sha256": hashlib.sha256(open(f"{out}/manifest.json", "rb").read()).hexdigest(),
}))
