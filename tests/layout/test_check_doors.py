#!/usr/bin/env python3
"""The doors check on small trees of its own: a breach and a cycle are named, a clean tree passes."""
import pathlib
import subprocess
import sys
import tempfile
import unittest

CHECK = pathlib.Path(__file__).with_name("check_doors.py")
TABLE = """| folder | may include from |
|---|---|
| `platform/` | |
| `service/types/` | `platform/` |
| `low/` | `platform/` |
| `high/` | `low/` `platform/` |
"""


def run(files, table=TABLE):
    with tempfile.TemporaryDirectory() as d:
        root = pathlib.Path(d)
        (root / "docs").mkdir()
        (root / "docs" / "layout.md").write_text(table)
        for name, text in files.items():
            (root / name).parent.mkdir(parents=True, exist_ok=True)
            (root / name).write_text(text)
        done = subprocess.run([sys.executable, str(CHECK), str(root)], capture_output=True, text=True)
        return done.returncode, done.stdout


CLEAN = {
    "platform/P.h": "#pragma once\n",
    "service/types/T.h": '#include "platform/P.h"\n',
    "low/L.h": '#include "platform/P.h"\n#include "service/types/T.h"\n',
    "high/H.cpp": '#include "low/L.h"\n#include "high/H.h"\n#include <vector>\n',
    "tests/X.cpp": '#include "high/H.cpp"\n',  # tests are not held to the doors
}


class DoorsCheck(unittest.TestCase):
    def test_clean_tree_passes(self):
        status, out = run(CLEAN)
        self.assertEqual(status, 0, out)

    def test_breaches_name_file_line_and_door(self):
        cases = [
            ("upward include", {"low/L.cpp": '#include "platform/P.h"\n\n#include "high/H.h"\n'},
             'low/L.cpp:3: includes "high/H.h": low/ has no door to high/'),
            ("ground floor leaning up", {"service/types/U.h": '#include "low/L.h"\n'},
             'service/types/U.h:1: includes "low/L.h": service/types/ has no door to low/'),
            ("folder without a row", {"stray/S.cpp": '#include "low/L.h"\n'},
             "stray/S.cpp: folder stray/ has no row"),
        ]
        for label, extra, expected in cases:
            with self.subTest(label):
                status, out = run({**CLEAN, **extra})
                self.assertEqual(status, 1, out)
                self.assertIn(expected, out)

    def test_cycle_in_table_is_named(self):
        table = TABLE.replace("| `low/` | `platform/` |", "| `low/` | `high/` `platform/` |")
        status, out = run(CLEAN, table)
        self.assertEqual(status, 1, out)
        self.assertIn("cycle", out)

    def test_missing_table_is_a_usage_failure(self):
        status, out = run(CLEAN, table="no table here\n")
        self.assertEqual(status, 2, out)


if __name__ == "__main__":
    unittest.main()
