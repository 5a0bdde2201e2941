#!/usr/bin/env python3
"""The layer check itself fails on what it exists for: an include or a link that runs up a layer,
and a peer that reaches a peer; it passes a tree that only goes down."""
import pathlib
import subprocess
import sys
import tempfile

CHECK = pathlib.Path(__file__).with_name("check_layers.py")
TABLE = """# A tree
<!-- layers: the include check reads the rows of this table -->
| Layer | Folder | Libraries | What it holds |
|---|---|---|---|
| 2 | `src/top` | `vlm_top` | |
| 1 | `src/left` | `vlm_left` | |
| 1 | `src/right` | `vlm_right` | |
| 0 | `src/base` | `vlm_base` | |
<!-- end of layers -->
"""

CASES = [
    # (what, file, its text, whether the check must fail)
    ("down only", "src/top/a.cpp", '#include "left/l.hpp"\n#include "base/b.hpp"\n#include "top/t.hpp"\n', False),
    ("an upward include", "src/base/b.cpp", '#include "top/t.hpp"\n', True),
    ("a peer's include", "src/left/l.cpp", '#include "right/r.hpp"\n', True),
    ("an indented include", "src/base/b.hpp", '#if 1\n  #  include "left/l.hpp"\n#endif\n', True),
    ("an upward link", "src/base/CMakeLists.txt", "add_library(vlm_base STATIC b.cpp)\ntarget_link_libraries(vlm_base\n  PUBLIC vlm_top)\n", True),
    ("a downward link", "src/top/CMakeLists.txt", "add_library(vlm_top STATIC a.cpp)\ntarget_link_libraries(vlm_top PUBLIC vlm_left vlm_base)\n", False),
]


NESTED_ROW = "| 3 | `src/base/inner` | `vlm_inner` | |\n"


def run(case, table: str = TABLE) -> int:
    what, name, text, _ = case
    with tempfile.TemporaryDirectory() as folder:
        root = pathlib.Path(folder)
        (root / "README.md").write_text(table)
        for library in ("top", "left", "right", "base"):
            (root / "src" / library).mkdir(parents=True)
            (root / "src" / library / "CMakeLists.txt").write_text(f"add_library(vlm_{library} STATIC x.cpp)\n")
        (root / name).write_text(text)
        return subprocess.run([sys.executable, CHECK, root], capture_output=True, text=True).returncode


def main() -> int:
    failed = 0
    for case in CASES:
        code = run(case)
        if (code != 0) != case[3]:
            print(f"{case[0]}: the check exited {code}")
            failed += 1
    # A folder of the table inside another holds two layers, even with every include going down.
    nested = TABLE.replace("<!-- end of layers -->", NESTED_ROW + "<!-- end of layers -->")
    if run(CASES[0], nested) == 0:
        print("a folder inside another: the check passed it")
        failed += 1
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
