#!/usr/bin/python3
"""Remakes the README's pictures of the window in docs/: the parts of the
window for the user's guide (guide-*.png, cut from one window that has
received a frame) and the UDP and TCP server views at a device pixel ratio of
2 (view-udp-scale2.png, view-tcp-server-scale2.png).

    /usr/bin/python3 scripts/screenshots.py build/app/wirelet build/tools/wirelet-peer [VIEW]

Runs each view on its own Xvfb (tests/e2e/harness.py), set up through a
settings file and the controls' own actions over AT-SPI, with wirelet-peer
on loopback as the other end. Needs ImageMagick (import, convert).
"""

import os
import shutil
import subprocess
import sys
import tempfile
import time

root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
sys.path.insert(0, os.path.join(root, "tests", "e2e"))
import harness  # noqa: E402
from test_wirelet import CONTROLS, TITLE, tree_path  # noqa: E402

DOCS = os.path.join(root, "docs")

# The parts of the window shown in the user's guide: name, left, top, width,
# height in the window's client area.
PARTS = [
    ("local", 0, 0, 161, 73),
    ("destination", 160, 0, 209, 73),
    ("mode", 368, 0, 201, 73),
    ("link", 568, 0, 96, 73),
    ("send", 0, 74, 664, 60),
    ("receive", 0, 136, 664, 99),
    ("status", 0, 235, 664, 23),
]


class View:
    """One run of the window from its own folder and settings file."""

    def __init__(self, binary, settings, scale):
        self.desktop = harness.Desktop(tempfile.mkdtemp(prefix="wirelet-shots-"),
                                       screen="1920x1080x24")
        try:
            self._start(binary, settings, scale)
        except BaseException:
            self.close()
            raise

    def _start(self, binary, settings, scale):
        app_dir = os.path.join(self.desktop.tmp, "app")
        os.mkdir(app_dir)
        executable = os.path.join(app_dir, "wirelet")
        shutil.copy2(binary, executable)
        with open(os.path.join(app_dir, "Wirelet.ini"), "w", encoding="utf-8") as f:
            f.write("[Setting]\n" + "".join(f"{k}={v}\n" for k, v in settings.items()))
        self.process = self.desktop.spawn(
            [executable], cwd="/", stdout=subprocess.DEVNULL,
            env={"QT_QPA_PLATFORM": "xcb", "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1",
                 "QT_ACCESSIBILITY": "1", "QT_SCALE_FACTOR": str(scale)})
        self.app = harness.App(self.desktop, self.process)
        self.window = harness.wait_until(self._window, "the window")

    def _window(self):
        for window in self.desktop.window_ids(self.process.pid):
            if self.desktop.window_info(window)["title"] == TITLE:
                return window
        return None

    def node(self, name):
        return self.app.control(TITLE, tree_path(name), CONTROLS[name][0], name)

    def press(self, name):
        self.node(name).do_action(0)

    def panel(self, index):
        bar = self.node("StatusBar1")
        panels = sorted(self.app.children(bar), key=lambda n: self.app.extents(n)[0])
        return panels[index].get_name()

    def shoot(self, path):
        time.sleep(0.5)  # the last texts painted
        subprocess.run(["import", "-window", str(self.window), path], env=self.desktop.env,
                       check=True, timeout=30)
        print(os.path.relpath(path, root))

    def peer(self, *args):
        return self.desktop.spawn([PEER, *map(str, args)], stdout=subprocess.DEVNULL,
                                  stderr=subprocess.DEVNULL)

    def close(self):
        self.desktop.close()
        shutil.rmtree(self.desktop.artifacts, ignore_errors=True)


def udp_view(scale, path, parts=False):
    local, dest = harness.free_port(), harness.free_port()
    view = View(BINARY, {"LocalPort": local, "BindStatus": 1, "RemoteHost": "127.0.0.1",
                         "RemotePort": dest, "TCPStatus": 0, "ServerStatus": 0}, scale)
    try:
        view.press("BtnConnect")
        harness.wait_until(lambda: view.panel(0).startswith("連接成功"), "the link open")
        view.peer("udp-send", "127.0.0.1", local, "--text", "hello from wirelet-peer",
                  "--index-from", 41, "--count", 1)
        harness.wait_until(lambda: view.panel(0).startswith("收到來自"), "a frame received")
        view.shoot(path)
        if parts:
            for name, left, top, width, height in PARTS:
                subprocess.run(["convert", path, "-crop", f"{width}x{height}+{left}+{top}",
                                "+repage", os.path.join(DOCS, f"guide-{name}.png")], check=True)
                print(f"docs/guide-{name}.png")
    finally:
        view.close()


def tcp_server_view(scale, path):
    port = harness.free_port()
    view = View(BINARY, {"LocalPort": port, "BindStatus": 1, "RemotePort": 0,
                         "TCPStatus": 1, "ServerStatus": 1}, scale)
    try:
        view.press("BtnConnect")
        harness.wait_until(lambda: view.panel(0).startswith("連接成功"), "listening")
        for _ in range(2):
            view.peer("tcp-connect", "127.0.0.1", port, "--count", 1, "--text", "hello from a client", "--stay",
                      "--timeout", 30)
        harness.wait_until(lambda: view.panel(2) == "共有：2個連接", "two connections")
        view.shoot(path)
    finally:
        view.close()


VIEWS = {
    "guide": lambda scratch: udp_view(1, os.path.join(scratch, "udp.png"), parts=True),
    "udp-scale2": lambda _: udp_view(2, os.path.join(DOCS, "view-udp-scale2.png")),
    "tcp-server-scale2": lambda _: tcp_server_view(2, os.path.join(DOCS,
                                                                   "view-tcp-server-scale2.png")),
}

if __name__ == "__main__":
    if len(sys.argv) not in (3, 4):
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    BINARY, PEER = map(os.path.abspath, sys.argv[1:3])
    if len(sys.argv) == 4:  # one view: the harness holds one desktop a process
        with tempfile.TemporaryDirectory() as scratch:
            VIEWS[sys.argv[3]](scratch)
        sys.exit(0)
    for view in VIEWS:
        subprocess.run([sys.executable, "-W", "ignore::ImportWarning", __file__, BINARY, PEER,
                        view], check=True, timeout=120)
