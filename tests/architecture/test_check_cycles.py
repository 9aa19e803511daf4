#!/usr/bin/env python3
"""The circle check's own test: check_edges.py run over small planted trees, with
and without an include circle between the units of one library."""

import os
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check_edges.py")


def run_over(files):
    """check_edges.py over a tree of these files ({path: text}); its exit
    status and output."""
    with tempfile.TemporaryDirectory(prefix="wirelet-edges-") as root:
        qt = os.path.join(root, "qt")
        os.makedirs(os.path.join(qt, "QtWidgets"))
        open(os.path.join(qt, "QtWidgets", "QWidget"), "w").close()
        source = os.path.join(root, "src")
        for path, text in files.items():
            full = os.path.join(source, path)
            os.makedirs(os.path.dirname(full), exist_ok=True)
            with open(full, "w", encoding="utf-8") as f:
                f.write(text)
        done = subprocess.run([sys.executable, CHECK, source, qt], capture_output=True,
                              text=True, timeout=60)
        return done.returncode, done.stdout


def include(*targets):
    return "".join(f'#include "{t}"\n' for t in targets)


# A header and its source include each other's units only one way.
ONE_WAY = {
    "ui/A.h": "",
    "ui/A.cpp": include("ui/A.h", "ui/B.h"),
    "ui/B.h": include("core/C.h"),
    "ui/B.cpp": include("ui/B.h"),
    "core/C.h": "",
}


class CheckEdges(unittest.TestCase):
    def test_one_way_includes_pass(self):
        status, output = run_over(ONE_WAY)
        self.assertEqual((status, output.strip()),
                         (0, "every include and link edge is one the map allows"))

    def test_circles_are_refused(self):
        cases = {
            # B's source reaches back to A's header: one circle of two units.
            "source to header": ({"ui/B.cpp": include("ui/B.h", "ui/A.h")},
                                 ["include circle between ui/A, ui/B: ui/A -> ui/B -> ui/A"]),
            # Three headers in a ring, in a test folder.
            "three headers": ({"tests/ui/X.h": include("tests/ui/Y.h"),
                               "tests/ui/Y.h": include("tests/ui/Z.h"),
                               "tests/ui/Z.h": include("tests/ui/X.h")},
                              ["include circle between tests/ui/X, tests/ui/Y, tests/ui/Z: "
                               "tests/ui/X -> tests/ui/Y -> tests/ui/Z -> tests/ui/X"]),
            # Two circles apart are two lines.
            "two circles": ({"ui/B.cpp": include("ui/B.h", "ui/A.h"),
                             "ui/D.h": include("ui/E.h"), "ui/E.cpp": include("ui/D.h"),
                             "ui/E.h": ""},
                            ["include circle between ui/A, ui/B: ui/A -> ui/B -> ui/A",
                             "include circle between ui/D, ui/E: ui/D -> ui/E -> ui/D"]),
        }
        for name, (planted, expected) in cases.items():
            with self.subTest(name):
                status, output = run_over({**ONE_WAY, **planted})
                lines = output.splitlines()
                self.assertEqual(status, 1)
                self.assertEqual(lines[:-1], expected)
                self.assertEqual(lines[-1], f"{len(expected)} break(s) of docs/ARCHITECTURE.md")


if __name__ == "__main__":
    unittest.main(verbosity=2)
