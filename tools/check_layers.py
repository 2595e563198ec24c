#!/usr/bin/env python3
"""Checks that no include in core/src runs upward across its folders.

core/src holds one folder per concern and is the one include root, so every
include of the library's own headers names its folder ("store/db.h"). A
folder's files include their own folder and the folders it builds on, listed
below; any other include of the library (another folder, a bare name, a
folder that is not listed) is reported with its file and line, and the check
fails.

Usage: check_layers.py [SRC]   (SRC defaults to core/src beside this script)
"""

import pathlib
import re
import sys

# Each folder and the folders it builds on, from the bottom up. The clients
# edit files in the agents' own folders, which the sources know, and stamp
# them as the scanner does, so they build on the sources too.
LAYERS = {
    "base": (),
    "redact": ("base",),
    "store": ("redact", "base"),
    "sources": ("store", "redact", "base"),
    "handoff": ("store", "redact", "base"),
    "clients": ("sources", "store", "redact", "base"),
}

INCLUDE = re.compile(r'^\s*#\s*include\s+"([^"]+)"')
SUFFIXES = (".h", ".cc")


def offences(src):
    """Yields one line per include that breaks the layering."""
    for path in sorted(src.rglob("*")):
        if not path.is_file() or path.suffix not in SUFFIXES:
            continue
        rel = path.relative_to(src)
        folder = rel.parts[0] if len(rel.parts) == 2 else None
        if folder not in LAYERS:
            yield f"{rel}: not in one of the folders {', '.join(LAYERS)}"
            continue
        allowed = (folder,) + LAYERS[folder]
        lines = path.read_text(encoding="utf-8").splitlines()
        for number, line in enumerate(lines, 1):
            match = INCLUDE.match(line)
            if not match:
                continue
            target = match.group(1)
            parts = target.split("/")
            if len(parts) != 2 or parts[0] not in LAYERS:
                yield (f'{rel}:{number}: #include "{target}" does not name a folder '
                       f"of {src.name}/ (write it as folder/{parts[-1]})")
            elif parts[0] not in allowed:
                yield (f'{rel}:{number}: #include "{target}" runs from {folder}/ to '
                       f"{parts[0]}/; {folder}/ includes only {', '.join(allowed)}")


def main(argv):
    default = pathlib.Path(__file__).resolve().parent.parent / "core" / "src"
    src = pathlib.Path(argv[1]) if len(argv) > 1 else default
    if not src.is_dir():
        print(f"{src}: no such folder", file=sys.stderr)
        return 2
    found = list(offences(src))
    for line in found:
        print(line)
    if found:
        print(f"{len(found)} include(s) across the layers of {src}", file=sys.stderr)
        return 1
    print(f"{src}: every include stays within its folder's layers")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
