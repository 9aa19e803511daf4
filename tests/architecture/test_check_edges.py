#!/usr/bin/env python3
"""The edge test's own test: check_edges.py run over a copy of the source tree
with an include planted where the map forbids it must fail, naming the planted
line and nothing else; the same copy without the plant must pass.

test_check_edges.py SOURCE_DIR QT_INCLUDE_DIR
"""
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "check_edges.py")
SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc")


def copy_sources(root, into):
    """The tree's C++ sources (no build trees, no .git), as the check sees them."""
    for folder, dirs, files in os.walk(root):
        dirs[:] = [d for d in dirs if d != ".git" and not d.startswith("build")]
        for name in files:
            if name.endswith(SOURCE_SUFFIXES):
                rel = os.path.relpath(os.path.join(folder, name), root)
                os.makedirs(os.path.join(into, os.path.dirname(rel)), exist_ok=True)
                shutil.copy2(os.path.join(root, rel), os.path.join(into, rel))


class CheckEdges(unittest.TestCase):
    root = qt = ""

    def setUp(self):
        self.work = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.work)
        self.tree = os.path.join(self.work, "tree")
        copy_sources(self.root, self.tree)

    def check(self):
        return subprocess.run([sys.executable, CHECK, self.tree, self.qt], capture_output=True,
                              text=True, timeout=60)

    def plant(self, rel, text):
        with open(os.path.join(self.tree, rel), "w", encoding="utf-8") as planted:
            planted.write(text)

    def refused(self, rel, text):
        """The breaks the check names with `text` planted at `rel` (removed
        after); the check must fail."""
        self.plant(rel, text)
        try:
            result = self.check()
        finally:
            os.remove(os.path.join(self.tree, rel))
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        return [line for line in result.stdout.splitlines() if "break(s)" not in line]

    def test_copy_without_plant_passes(self):
        result = self.check()
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def test_private_header_refused_outside_its_library(self):
        cases = [
            ("ui/PlantedInclude.cpp", '#include "net/SocketLayerPrivate.h"\n', "ui"),
            ("tests/net/PlantedInclude.cpp", '#include "net/SocketLayerPrivate.h"\n', "tests/net"),
            # the same header, named by a detour
            ("ui/PlantedDetour.cpp", '#include "net/../net/SocketLayerPrivate.h"\n', "ui"),
        ]
        for rel, text, unit in cases:
            with self.subTest(rel=rel, text=text):
                breaks = self.refused(rel, "// planted\n" + text)
                self.assertEqual(breaks, [f'{rel}:2: "{text.split(chr(34))[1]}" is private to '
                                          f"net (included from {unit})"])

    def test_its_own_library_may_include_it(self):
        self.plant("net/PlantedInclude.cpp", '#include "net/SocketLayerPrivate.h"\n')
        result = self.check()
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)

    def test_rules_engine_stays_below_the_peer(self):
        # The peer may use its rules engine; the engine may not reach up into
        # the peer (its sockets, roles, output), nor the peer's tests' helpers.
        self.plant("tools/peer/PlantedUse.cpp", '#include "tools/peer/rules/Rules.h"\n')
        result = self.check()
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        rel = "tools/peer/rules/PlantedInclude.cpp"
        self.plant(rel, '// planted\n#include "tools/peer/PeerCore.h"\n')
        result = self.check()
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        breaks = [line for line in result.stdout.splitlines() if "break(s)" not in line]
        self.assertEqual(breaks, [f'{rel}:2: tools/peer/rules may not use tools/peer '
                                  '(includes "tools/peer/PeerCore.h")'])

    def test_test_support_serves_every_test_folder_and_stays_below_them(self):
        # Every folder of C++ tests may use the shared loopback sockets and
        # child processes...
        folders = sorted(name for name in os.listdir(os.path.join(self.tree, "tests"))
                         if name != "support" and any(
                             f.startswith(("tst_", "fuzz_")) for f in os.listdir(
                                 os.path.join(self.tree, "tests", name))))
        self.assertIn("tools", folders)
        for folder in folders:
            self.plant(f"tests/{folder}/PlantedUse.cpp", '#include "tests/support/Loopback.h"\n')
        result = self.check()
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        # ...and the support knows nothing of what the tests test.
        for target, unit in (("net/Link.h", "net"), ("tools/peer/PeerCore.h", "tools/peer"),
                             ("tests/net/LayerSupport.h", "tests/net")):
            with self.subTest(target=target):
                rel = "tests/support/PlantedInclude.cpp"
                breaks = self.refused(rel, f'// planted\n#include "{target}"\n')
                self.assertEqual(breaks, [f'{rel}:2: tests/support may not use {unit} '
                                          f'(includes "{target}")'])


if __name__ == "__main__":
    if len(sys.argv) != 3:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    CheckEdges.root, CheckEdges.qt = sys.argv[1], sys.argv[2]
    unittest.main(argv=[sys.argv[0], "-v"])
