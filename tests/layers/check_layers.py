#!/usr/bin/env python3
"""Holds the back end to the layer table of README.md: a file includes, and a library links, only
its own folder and the folders of lower layers. Prints each upward include or link and exits 1."""
import argparse
import pathlib
import re
import sys

ROW = re.compile(r"^\|\s*(\d+)\s*\|\s*`([^`]+)`\s*\|([^|]*)\|")
INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"', re.M)
ADD_LIBRARY = re.compile(r"add_(?:library|executable)\(\s*([\w-]+)")
LINK = re.compile(r"target_link_libraries\(\s*([\w-]+)([^)]*)\)", re.S)
PROJECT_LIBRARY = re.compile(r"\b(vlm_\w+|crypto_hot)\b")


def read_table(readme: pathlib.Path) -> dict[str, int]:
    text = readme.read_text(encoding="utf-8")
    start = text.index("<!-- layers")
    end = text.index("<!-- end of layers -->", start)
    layers = {}
    for line in text[start:end].splitlines():
        if match := ROW.match(line):
            layers[match.group(2)] = int(match.group(1))
    if not layers:
        sys.exit("README.md has no layer table between its markers")
    return layers


def folder_of(path: pathlib.Path, root: pathlib.Path, layers: dict[str, int]) -> str | None:
    """The deepest folder of the table that holds `path`."""
    relative = path.relative_to(root).as_posix()
    best = None
    for folder in layers:
        if relative == folder or relative.startswith(folder + "/"):
            if best is None or len(folder) > len(best):
                best = folder
    return best


def include_folder(include: str, layers: dict[str, int]) -> str | None:
    """The folder of the table a quoted include names, or None for one from outside the back end."""
    candidates = []
    for folder in layers:
        prefix = folder.removeprefix("src/")
        if folder == "crypto-hot":
            prefix = "crypto_hot"
        if include.startswith(prefix + "/"):
            candidates.append(folder)
    return max(candidates, key=len) if candidates else None


def check(root: pathlib.Path) -> list[str]:
    layers = read_table(root / "README.md")
    faults = []
    # A folder is one layer: one of the table inside another would hold two.
    for outer in layers:
        for inner in layers:
            if inner != outer and inner.startswith(outer + "/"):
                faults.append(f"{inner} (layer {layers[inner]}) lies inside {outer} (layer {layers[outer]})")
    sources = [p for folder in layers for p in (root / folder).rglob("*") if p.suffix in (".cpp", ".hpp", ".h")]
    sources += [root / folder for folder in layers if (root / folder).is_file()]
    for path in sorted(set(sources)):
        own = folder_of(path, root, layers)
        if own is None:
            continue
        for include in INCLUDE.findall(path.read_text(encoding="utf-8", errors="replace")):
            target = include_folder(include, layers)
            if target is None or target == own:
                continue
            if layers[target] >= layers[own]:
                faults.append(f"{path.relative_to(root)} (layer {layers[own]}) includes \"{include}\" "
                              f"of {target} (layer {layers[target]})")

    library_folder = {}
    cmake_files = sorted({p for folder in layers if (root / folder).is_dir() for p in (root / folder).rglob("CMakeLists.txt")})
    for cmake in cmake_files:
        own = folder_of(cmake, root, layers)
        for name in ADD_LIBRARY.findall(cmake.read_text(encoding="utf-8")):
            library_folder.setdefault(name, own)
    # The entry point's executable is declared beside it, in src/CMakeLists.txt.
    library_folder["velmarinth"] = "src/main.cpp"
    for cmake in cmake_files + [p for p in [root / "src" / "CMakeLists.txt"] if p.exists()]:
        for target, rest in LINK.findall(cmake.read_text(encoding="utf-8")):
            own = library_folder.get(target)
            if own is None:
                continue
            for linked in PROJECT_LIBRARY.findall(rest):
                folder = library_folder.get(linked)
                # Libraries built outside the back end (the page's asset table) have no layer.
                if folder is not None and folder != own and layers[folder] >= layers[own]:
                    faults.append(f"{cmake.relative_to(root)}: {target} ({own}, layer {layers[own]}) links {linked} "
                                  f"({folder}, layer {layers[folder]})")
    return faults


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("root", nargs="?", default=pathlib.Path(__file__).resolve().parents[2], type=pathlib.Path)
    root = parser.parse_args().root
    faults = check(root)
    for fault in faults:
        print(fault)
    return 1 if faults else 0


if __name__ == "__main__":
    sys.exit(main())
