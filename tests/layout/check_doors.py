#!/usr/bin/env python3
"""Checks every quoted include of the production folders against the table of doors.

The table is the one in docs/layout.md: a row per folder, naming the folders it may include
from. A folder may always include from itself. `service/types/` and `connection/` are the
ground floor: their own rows say what they lean on, and any folder may include them.

Exit status 0 when every include passes a door and the doors have no cycle; 1 with a line per
breach (file, line, the include, and the door it would need); 2 when the table cannot be read.
"""
import pathlib
import re
import sys

GROUND = ("service/types", "connection")
# What is not production: tests and their support, benchmarks, fuzz targets, the examples that
# build against the installed package, and everything generated into a build folder.
NOT_PRODUCTION = {"tests", "bench", "fuzz", "examples", "docs", "scripts", "cmake", "build", "out"}
SOURCES = {".h", ".hpp", ".cpp", ".c", ".in", ".idl", ".rc"}
INCLUDE = re.compile(r'^\s*#\s*(?:include|import)\s+"([^"]+)"')
# A row: the folder in its first cell, the folders it may include from in its last.
ROW = re.compile(r"^\|\s*`([a-z0-9_/]+?)/?`\s*\|(.*)\|\s*$")


def read_table(path):
    doors = {}
    for line in path.read_text(encoding="utf-8").splitlines():
        m = ROW.match(line)
        if not m:
            continue
        allowed = re.findall(r"`([a-z0-9_/]+?)/?`", m.group(2).split("|")[-1])
        doors[m.group(1).rstrip("/")] = set(allowed)
    return doors


def room_of(path):
    """The room a repository path belongs to: a ground-floor prefix, else its top folder."""
    for g in GROUND:
        if path == g or path.startswith(g + "/"):
            return g
    return path.split("/", 1)[0]


def find_cycle(doors):
    state = {}

    def visit(room, trail):
        state[room] = "open"
        for nxt in sorted(doors.get(room, ())):
            if nxt == room:
                continue
            if state.get(nxt) == "open":
                return trail + [room, nxt]
            if nxt not in state:
                found = visit(nxt, trail + [room])
                if found:
                    return found
        state[room] = "done"
        return None

    for room in sorted(doors):
        if room not in state:
            found = visit(room, [])
            if found:
                start = found.index(found[-1])
                return found[start:]
    return None


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".").resolve()
    table = root / "docs" / "layout.md"
    try:
        doors = read_table(table)
    except OSError as e:
        print(f"{table}: cannot read the table of doors: {e}")
        return 2
    if not doors:
        print(f"{table}: no table of doors found (rows of the form | `folder/` | `other/` ... |)")
        return 2

    breaches = []
    cycle = find_cycle(doors)
    if cycle:
        breaches.append("docs/layout.md: the doors make a cycle: " + " -> ".join(cycle))

    rooms_seen = set()
    for file in sorted(root.rglob("*")):
        rel = file.relative_to(root).as_posix()
        top = rel.split("/", 1)[0]
        if (not file.is_file() or file.suffix not in SOURCES or top in NOT_PRODUCTION
                or top.startswith(".") or "/" not in rel):
            continue
        room = room_of(rel)
        rooms_seen.add(room)
        if room not in doors:
            breaches.append(f"{rel}: folder {room}/ has no row in docs/layout.md")
            continue
        for number, line in enumerate(file.read_text(encoding="utf-8", errors="replace").splitlines(), 1):
            m = INCLUDE.match(line)
            if not m or "/" not in m.group(1):
                continue  # a file of the same folder, or a generated one beside it
            target = room_of(m.group(1))
            if target == room or target in doors[room]:
                continue
            if target in GROUND and room not in GROUND:
                continue
            breaches.append(f'{rel}:{number}: includes "{m.group(1)}": {room}/ has no door to '
                            f"{target}/ in docs/layout.md")

    for room in sorted(set(doors) - rooms_seen):
        breaches.append(f"docs/layout.md: row {room}/ names a folder with no production source")

    for b in breaches:
        print(b)
    if breaches:
        print(f"{len(breaches)} breaches of the doors")
        return 1
    print(f"doors: {len(rooms_seen)} folders, every include passes its door")
    return 0


if __name__ == "__main__":
    sys.exit(main())
