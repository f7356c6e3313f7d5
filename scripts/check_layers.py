#!/usr/bin/env python3
"""Checks that every source file includes only the folders its layer may use, as the README's
layout table says ("may use"), and that GStreamer stays below the RTC session: only the layers
that drive it name its headers. With --graph prints who includes whom, by folder.

    scripts/check_layers.py [--graph]
"""
import collections
import pathlib
import re
import sys

ROOT = pathlib.Path(__file__).resolve().parent.parent
INCLUDE = re.compile(r'^\s*#\s*include\s+"([A-Za-z]+)/', re.MULTILINE)
# GStreamer's own headers and ours that bring them in.
GSTREAMER_HEADER = re.compile(
    r'^\s*#\s*include\s+(<gst/.*>|"platform/libGStreamer\.h"|"Shared/libGsWebrtc\.h"|"rtc/libKVARTC2\.GStreamer\.h")',
    re.MULTILINE)
# The layers above the session, and those beside it, take their sessions from rtc's factory.
NO_GSTREAMER = {"infra", "video", "input", "agent", "dataset"}


def allowed_edges():
    """The README's layout table: folder -> the folders it may use (None: any)."""
    text = (ROOT / "README.md").read_text()
    table = text[text.index("## Layout"):]
    table = table[:table.index("\n## ", 1)]
    edges = {}
    for row in table.splitlines():
        cells = [cell.strip() for cell in row.strip().strip("|").split("|")]
        if len(cells) != 3 or not cells[0].startswith("`"):
            continue
        folders = re.findall(r"`([A-Za-z]+)/`", cells[0])
        uses = None if cells[2] == "any" else set(re.findall(r"`([A-Za-z]+)`", cells[2]))
        for folder in folders:
            edges[folder] = uses
    return edges


def sources():
    """(folder, file, text) for every source of the tree."""
    for path in sorted(ROOT.glob("*/**/*")):
        if path.suffix not in (".h", ".cpp", ".in") or "build" in path.relative_to(ROOT).parts[0]:
            continue
        yield path.relative_to(ROOT).parts[0], path.relative_to(ROOT), path.read_text(errors="replace")


def includes():
    """(folder, included folder, file) for every #include "folder/..." of the sources."""
    for folder, path, text in sources():
        for included in INCLUDE.findall(text):
            if included != folder:
                yield folder, included, path


def main():
    edges = allowed_edges()
    if "--graph" in sys.argv:
        counts = collections.Counter((folder, included) for folder, included, _ in includes())
        for (folder, included), count in sorted(counts.items()):
            print(f"{folder:8} -> {included:8} {count}")
        return 0
    wrong = []
    for folder, included, path in includes():
        uses = edges.get(folder, set())
        if uses is not None and included not in uses and (ROOT / included).is_dir():
            wrong.append(f"{path}: includes {included}/, which {folder}/ may not use")
    for folder, path, text in sources():
        if folder in NO_GSTREAMER:
            wrong += [f"{path}: names the GStreamer header {header}" for header in GSTREAMER_HEADER.findall(text)]
    for line in wrong:
        print(line)
    if not wrong:
        print(f"check_layers: every include keeps to the layers ({len(edges)} folders)")
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main())
