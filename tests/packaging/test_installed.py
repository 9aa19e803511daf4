"""The program as installed, run as a person runs it (under Xvfb, read through
AT-SPI, with the end-to-end harness of tests/e2e):

- Prefix: a build configured for a temporary prefix and installed there with
  `cmake --install` (WIRELET_PREFIX) is the installed copy: it keeps its
  settings in the user's configuration folder; the same binary copied to
  another folder is a portable copy that keeps them beside itself.
- Package: the Debian package (the one wirelet_*.deb in WIRELET_DEB_DIR)
  installed with apt-get, started from its desktop entry's Exec line, then
  removed again, leaving the machine's packages as they were. As root only;
  exits 77 (skipped) otherwise or when a wirelet package is installed already.

Run one:  python3 test_installed.py Prefix.test_copy_elsewhere_is_portable
"""

import glob
import os
import shlex
import shutil
import stat
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import harness  # noqa: E402
from test_wirelet import Wirelet  # noqa: E402

APP_ID = "io.github.wirelet.Wirelet"
SKIPPED = 77  # CTest's SKIP_RETURN_CODE for these tests


class Installed(unittest.TestCase):
    def setUp(self):
        scenario = self.id().rsplit(".", 1)[-1]
        artifacts = os.path.join(os.environ["WIRELET_E2E_ARTIFACTS"], scenario)
        shutil.rmtree(artifacts, ignore_errors=True)
        self.desktop = harness.Desktop(artifacts)
        self.addCleanup(self.desktop.close)
        self.home = self.desktop.env["HOME"]

    def start(self, executable, settings_path, env=None):
        # A run left open by a failure ends with the Desktop.
        return Wirelet(self.desktop, executable, settings_path=settings_path, env=env)

    def assert_no_box(self, run):
        self.assertEqual(run.open_boxes(), [])


class Prefix(Installed):
    def setUp(self):
        super().setUp()
        self.prefix = os.environ["WIRELET_PREFIX"]
        self.executable = os.path.join(self.prefix, "bin", "wirelet")
        self.beside = os.path.join(self.prefix, "bin", "Wirelet.ini")
        if os.path.exists(self.beside):
            os.remove(self.beside)

    def test_installed_copy_uses_the_configuration_folder(self):
        xdg = os.path.join(self.desktop.tmp, "xdg")
        settings = os.path.join(xdg, "wirelet", "Wirelet.ini")
        w = self.start(self.executable, settings, env={"XDG_CONFIG_HOME": xdg})
        w.type_into("EditHostPort", "7000")
        self.assertEqual(w.settings()["localport"], "7000")
        self.assert_no_box(w)
        self.assertEqual(w.close(), 0)
        # The folder was made for the user only.
        self.assertEqual(stat.S_IMODE(os.stat(os.path.dirname(settings)).st_mode) & 0o077, 0)

        # Reached through a link to the prefix it is the same installed copy.
        link = os.path.join(self.desktop.tmp, "prefix-link")
        os.symlink(self.prefix, link)
        again = self.start(os.path.join(link, "bin", "wirelet"), settings,
                           env={"XDG_CONFIG_HOME": xdg})
        self.eventually(lambda: again.shown("EditHostPort"), "7000")
        self.assertEqual(again.close(), 0)

        # Without XDG_CONFIG_HOME: $HOME/.config/wirelet/.
        fallback = os.path.join(self.home, ".config", "wirelet", "Wirelet.ini")
        third = self.start(self.executable, fallback)
        self.eventually(lambda: os.path.exists(fallback) and third.settings().get("tcpstatus"),
                        "0")
        self.assertEqual(third.close(), 0)
        self.assertFalse(os.path.exists(self.beside), "nothing is written beside the executable")

    def test_installed_copy_reports_a_refused_write(self):
        # A configuration folder that cannot be made: the first write of the
        # load is refused, with the file's full path, once.
        blocker = os.path.join(self.desktop.tmp, "a-file")
        with open(blocker, "w"):
            pass
        settings = os.path.join(blocker, "wirelet", "Wirelet.ini")
        w = self.start(self.executable, settings, env={"XDG_CONFIG_HOME": blocker})
        caption, text, icon = w.message_box()
        self.assertEqual((caption, text, icon), ("wirelet", f"Unable to write to {settings}.", True))
        w.press_ok()
        self.assertEqual((w.checked("RBUDP"), w.checked("RBClient")), (True, False))
        self.assert_no_box(w)
        self.assertEqual(w.close(), 0)
        self.assertFalse(os.path.exists(self.beside))

    def test_copy_elsewhere_is_portable(self):
        copy_dir = os.path.join(self.desktop.tmp, "copy")
        os.mkdir(copy_dir)
        copy = os.path.join(copy_dir, "wirelet")
        shutil.copy2(self.executable, copy)
        xdg = os.path.join(self.desktop.tmp, "xdg")
        w = self.start(copy, os.path.join(copy_dir, "Wirelet.ini"), env={"XDG_CONFIG_HOME": xdg})
        w.type_into("EditRemotePort", "9000")
        self.assertEqual(w.settings(), {"tcpstatus": "0", "serverstatus": "0",
                                        "remoteport": "9000"})
        self.assertEqual(w.close(), 0)
        self.assertFalse(os.path.exists(xdg), "a portable copy reads no configuration folder")
        self.assertFalse(os.path.exists(os.path.join(self.home, ".config")))

    def eventually(self, read, expected):
        last = [None]

        def matches():
            last[0] = read()
            return last[0] == expected

        try:
            harness.wait_until(matches, f"{expected!r}")
        except harness.E2EError:
            self.fail(f"expected {expected!r}, last seen {last[0]!r}")


def installed_packages():
    listing = subprocess.run(["dpkg-query", "-W", "-f", "${Package} ${db:Status-Status}\\n"],
                             capture_output=True, text=True, check=True).stdout
    return {line.split()[0] for line in listing.splitlines() if line.endswith(" installed")}


class Package(Installed):
    def test_installed_from_the_package(self):
        debs = glob.glob(os.path.join(os.environ["WIRELET_DEB_DIR"], "wirelet_*.deb"))
        self.assertEqual(len(debs), 1, debs)
        before = installed_packages()
        self.addCleanup(self.remove, before)
        apt = subprocess.run(["apt-get", "install", "-y", "--no-install-recommends",
                              os.path.abspath(debs[0])],
                             env={**os.environ, "DEBIAN_FRONTEND": "noninteractive"},
                             capture_output=True, text=True, timeout=300)
        self.assertEqual(apt.returncode, 0, apt.stdout + apt.stderr)
        self.assertIn("wirelet", installed_packages())

        # Both manual pages are found and open.
        for page, mention in (("wirelet", "wirelet-peer"), ("wirelet-peer", "--version")):
            where = subprocess.run(["man", "-w", page], capture_output=True, text=True)
            self.assertEqual(where.stdout.strip(), f"/usr/share/man/man1/{page}.1.gz")
            shown = subprocess.run(["man", page], capture_output=True, text=True, timeout=60,
                                   env={**os.environ, "MANPAGER": "cat", "MANWIDTH": "80"})
            self.assertEqual(shown.returncode, 0, shown.stderr)
            self.assertIn(mention, shown.stdout)

        # Started as the desktop's menu starts it: the Exec line, found on PATH.
        with open(f"/usr/share/applications/{APP_ID}.desktop", encoding="utf-8") as entry:
            exec_line = next(line for line in entry if line.startswith("Exec="))
        argv = shlex.split(exec_line.strip()[len("Exec="):])
        executable = shutil.which(argv[0], path=self.desktop.env["PATH"])
        self.assertEqual(executable, "/usr/bin/wirelet")
        settings = os.path.join(self.home, ".config", "wirelet", "Wirelet.ini")
        w = self.start(executable, settings)
        w.type_into("EditHostPort", "6100")
        self.assertEqual(w.settings()["localport"], "6100")
        self.assert_no_box(w)
        # The window carries the icon and the class its desktop entry names.
        properties = subprocess.run(["xprop", "-id", str(w.window), "WM_CLASS", "_NET_WM_ICON"],
                                    env=self.desktop.env, capture_output=True, text=True,
                                    timeout=20).stdout
        self.assertIn('"wirelet"', properties.splitlines()[0])
        self.assertIn("_NET_WM_ICON(CARDINAL) = ", properties)
        self.assertEqual(w.close(), 0)

        again = self.start(executable, settings)
        harness.wait_until(lambda: again.shown("EditHostPort") == "6100", "the port restored")
        self.assert_no_box(again)
        self.assertEqual(again.close(), 0)
        for folder in ("/usr/bin", "/bin"):
            self.assertFalse(os.path.exists(os.path.join(folder, "Wirelet.ini")))

    def remove(self, before):
        """Purges the package and whatever its installation brought along."""
        added = sorted(installed_packages() - before)
        if added:
            subprocess.run(["apt-get", "purge", "-y", *added],
                           env={**os.environ, "DEBIAN_FRONTEND": "noninteractive"},
                           capture_output=True, timeout=300, check=True)
        self.assertEqual(installed_packages(), before)


def main():
    if any(arg.startswith("Package") for arg in sys.argv[1:]):
        if os.geteuid() != 0:
            print("skipped: installing a package needs root")
            return SKIPPED
        if "wirelet" in installed_packages():
            print("skipped: a wirelet package is installed already; it is left alone")
            return SKIPPED
    program = unittest.main(exit=False, verbosity=2)
    return 0 if program.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
