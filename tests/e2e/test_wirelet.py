"""End-to-end scenarios of the real wirelet binary under Xvfb (no window
manager): real clicks and typing at the window's layout places, checks through
what a person or a peer sees: the accessibility tree, the X window, the
settings file beside the executable, and the frames wirelet-peer receives.

Run one scenario:  python3 test_wirelet.py Scenarios.test_udp_reply_to_last_sender
with WIRELET_BINARY, WIRELET_PEER and WIRELET_E2E_ARTIFACTS set (CTest
sets them). Screenshots go to WIRELET_E2E_ARTIFACTS/<scenario>/.
"""

import configparser
import contextlib
import functools
import os
import random
import shutil
import socket
import struct
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
from harness import WINDOW_LEFT, WINDOW_TOP, wait_until  # noqa: E402

TITLE = "TCP/UDP?据通?"
CLIENT_WIDTH, CLIENT_HEIGHT = 664, 258

# What assistive technology gives each kind of control as its role.
ROLE_OF_KIND = {
    "label": "label", "bevel": "frame", "button": "push button", "memo": "text",
    "one-line edit": "text", "static text box": "label", "group box": "panel",
    "panel": "filler", "check box": "check box", "radio button": "radio button",
    "status bar": "status bar", "combo box": "combo box",
}

# The window's layout, every control in creation order: the role assistive
# technology gives it, its parent, left, top, width, height in the parent's
# client coordinates. Controls are found in the accessibility tree by their
# place: the tree holds each parent's children in creation order.
LAYOUT = harness.read_layout()
CONTROLS = {row["name"]: (ROLE_OF_KIND[row["kind"]], row["parent"], row["left"], row["top"],
                          row["width"], row["height"]) for row in LAYOUT}
CHECKABLE = {row["name"] for row in LAYOUT if row["kind"] in ("check box", "radio button")}
HEADER_BOXES = tuple(row["name"] for row in LAYOUT if row["kind"] == "static text box")

# What a screen reader announces for each control at the first start: the text
# a control shows, or for a control without a caption the label that names it
# (bevels, frames, panels and the status bar are not read for a text).
_TEXTS = {row["name"]: row["text"] for row in LAYOUT}
ANNOUNCED = {row["name"]: _TEXTS[row["labelled_by"]] if row["labelled_by"] else row["text"]
             for row in LAYOUT
             if row["kind"] not in ("bevel", "group box", "panel", "status bar")}


def frame_bytes(index, text):
    """A frame as the window sends one: OpCode 2, Index little-endian, Command 3."""
    return b"\x02" + index.to_bytes(2, "little") + b"\x03" + text.ljust(120, b"\0")


def screen_rect(name):
    _, parent, left, top, width, height = CONTROLS[name]
    x, y = WINDOW_LEFT + left, WINDOW_TOP + top
    while parent is not None:
        _, parent, parent_left, parent_top, _, _ = CONTROLS[parent]
        x, y = x + parent_left, y + parent_top
    return (x, y, width, height)


def tree_path(name):
    """The control's place in the accessibility tree below the window: the
    index among its parent's children at each level."""
    parent = CONTROLS[name][1]
    siblings = [n for n, row in CONTROLS.items() if row[1] == parent]
    return (tree_path(parent) if parent else []) + [siblings.index(name)]


class Wirelet:
    """One run of the wirelet binary, from its own directory."""

    def __init__(self, desktop, executable, settings_path=None, env=None, prefix=()):
        """settings_path: where the run keeps Wirelet.ini (by default beside the
        executable, as a portable copy does); env: variables added to the run's;
        prefix: a command that runs the executable in the same process (prlimit)."""
        self.desktop = desktop
        self.settings_path = settings_path or os.path.join(os.path.dirname(executable),
                                                           "Wirelet.ini")
        self.process = desktop.spawn(
            [*prefix, executable],
            env={"QT_QPA_PLATFORM": "xcb", "QT_LINUX_ACCESSIBILITY_ALWAYS_ON": "1",
                 "QT_ACCESSIBILITY": "1", **(env or {})},
            cwd="/", stdout=subprocess.DEVNULL, stderr=None)
        self.window = wait_until(lambda: self._main_window(), "the main window on the X server")
        self.app = harness.App(desktop, self.process)
        self.node("BtnConnect")

    def _main_window(self):
        for window in self.desktop.window_ids(self.process.pid):
            if self.desktop.window_info(window)["title"] == TITLE:
                return window
        return None

    def wait(self, predicate, what, timeout=harness.DEFAULT_WAIT):
        """wait_until, telling on failure which message boxes stand open (a modal
        box takes every click and key meant for the window)."""
        try:
            return wait_until(predicate, what, timeout)
        except harness.E2EError as error:
            boxes = self.open_boxes()
            if boxes:
                raise harness.E2EError(f"{error}; open message boxes: {boxes}") from None
            raise

    def open_boxes(self):
        try:
            return [[n.get_name() for n in [alert, *self.app.children_deep(alert)] if n.get_name()]
                    for alert in self.app.alerts()]
        except Exception:  # the program has gone
            return []

    # -- controls ------------------------------------------------------------

    def node(self, name):
        return self.app.control(TITLE, tree_path(name), CONTROLS[name][0], name)

    def shown(self, name):
        """The text a person sees in a control: a label's, a box's, a field's,
        the log's, the target list's text field."""
        node = self.node(name)
        if node.get_role_name() == "combo box":
            node = next(c for c in self.app.children(node) if c.get_role_name() == "text")
        return self.app.text_of(node)

    def announced(self, name):
        """What a screen reader announces for a control: its accessible name."""
        return self.node(name).get_name()

    def panel_texts(self):
        bar = self.node("StatusBar1")
        panels = sorted(self.app.children(bar), key=lambda n: self.app.extents(n)[0])
        return [p.get_name() for p in panels]

    def checked(self, name):
        return self.app.has_state(self.node(name), "CHECKED")

    def enabled(self, name):
        return self.app.has_state(self.node(name), "ENABLED")

    def showing(self, name):
        return self.app.has_state(self.node(name), "SHOWING")

    def log_tail(self, chars=200):
        """The end of the log's text, as much as a screen reader asks for."""
        node = self.node("MemoReceive")
        count = node.get_character_count()
        return node.get_text(max(0, count - chars), count)

    def target_items(self):
        combo = self.node("CmbSendTo")
        items = []
        for child in self.app.children(combo):
            if child.get_role_name() == "list":
                items = [item.get_name() for item in self.app.children(child)]
        return items

    # -- input -----------------------------------------------------------------

    def click(self, name):
        x, y, width, height = screen_rect(name)
        if name in CHECKABLE:  # on the indicator, where a person aims
            self.desktop.click(x + 7, y + height // 2)
        else:
            self.desktop.click(x + width // 2, y + height // 2)

    def type_into(self, name, text):
        """Clicks into a field, empties it and types text, key by key."""
        self.click(name)
        self.desktop.key("ctrl+a", "BackSpace")
        if text:
            self.desktop.type_text(text)
        self.wait(lambda: self.shown(name) == text, f"{name} to read {text!r}")

    def pick_target(self, item_text):
        """Opens the target list's drop-down and clicks the item."""
        x, y, width, height = screen_rect("CmbSendTo")
        self.desktop.click(x + width - 8, y + height // 2)

        def visible_item():
            for node in self.app.nodes():
                if (node.get_role_name() == "list item" and node.get_name() == item_text
                        and self.app.has_state(node, "SHOWING")):
                    ix, iy, iw, ih = self.app.extents(node)
                    if iw > 0 and ih > 0:
                        return (ix + iw // 2, iy + ih // 2)
            return None

        point = self.wait(visible_item, f"item {item_text!r} in the open drop-down list")
        self.desktop.click(*point)
        self.wait(lambda: self.shown("CmbSendTo") == item_text,
                   f"the target list to show {item_text!r}")

    # -- message boxes -----------------------------------------------------------

    def message_box(self, timeout=harness.DEFAULT_WAIT):
        """(caption, text, has_icon) of the one open message box."""
        alert = wait_until(lambda: (self.app.alerts() or [None])[0], "a message box", timeout)
        labels = [n for n in self.app.children_deep(alert) if n.get_role_name() == "label"]
        images = [n for n in self.app.children_deep(alert) if n.get_role_name() == "image"]
        texts = [label.get_name() for label in labels if label.get_name()]
        return alert.get_name(), " ".join(texts), bool(images)

    def press_ok(self):
        alert = wait_until(lambda: (self.app.alerts() or [None])[0], "a message box")
        button = next(n for n in self.app.children_deep(alert)
                      if n.get_role_name() == "push button" and n.get_name() == "OK")
        x, y, width, height = self.app.extents(button)
        self.desktop.click(x + width // 2, y + height // 2)
        wait_until(lambda: not self.app.alerts(), "the message box to close")

    # -- the settings file -------------------------------------------------------

    def settings(self):
        parser = configparser.ConfigParser(interpolation=None)
        parser.optionxform = str.lower
        with open(self.settings_path, encoding="utf-8") as f:
            parser.read_file(f)
        section = next((s for s in parser.sections() if s.lower() == "setting"), None)
        return {k: v for k, v in parser[section].items()} if section else {}

    # -- ending ------------------------------------------------------------------

    def close(self):
        """Closes the window as its close button would, and waits for the end."""
        self.desktop.close_window(self.window)
        try:
            self.process.wait(timeout=harness.DEFAULT_WAIT)
        except subprocess.TimeoutExpired:
            raise harness.E2EError("wirelet did not end after its window was closed")
        return self.process.returncode


class Scenarios(unittest.TestCase):
    def setUp(self):
        scenario = self.id().rsplit(".", 1)[-1]
        self.artifacts = os.path.join(os.environ["WIRELET_E2E_ARTIFACTS"], scenario)
        shutil.rmtree(self.artifacts, ignore_errors=True)
        print(f"screenshots of {scenario}: {self.artifacts}", flush=True)
        self.desktop = harness.Desktop(self.artifacts)
        self.addCleanup(self.desktop.close)
        # The settings file lives beside the executable: each run gets its own copy.
        self.app_dir = os.path.join(self.desktop.tmp, "app")
        os.mkdir(self.app_dir)
        self.executable = self.install("wirelet")
        self.runs = []

    def install(self, name):
        """A copy of the binary under `name` in the run's own directory."""
        path = os.path.join(self.app_dir, name)
        shutil.copy2(os.environ["WIRELET_BINARY"], path)
        return path

    def start(self, executable=None):
        run = Wirelet(self.desktop, executable or self.executable)
        self.runs.append(run)
        return run

    def peer(self, *args):
        """wirelet-peer with these arguments, on the run's desktop."""
        return harness.Peer(os.environ["WIRELET_PEER"], *args, desktop=self.desktop)

    def shot(self, label):
        self.desktop.screenshot(label)

    def eventually(self, read, expected, what):
        """Waits until read() equals expected; fails showing the last value."""
        last = [None]

        def matches():
            last[0] = read()
            return last[0] == expected

        try:
            wait_until(matches, what)
        except harness.E2EError:
            self.shot("failure")
            boxes = [box for run in self.runs for box in run.open_boxes()]
            open_boxes = f"; open message boxes: {boxes}" if boxes else ""
            self.fail(f"{what}: expected {expected!r}, last seen {last[0]!r}{open_boxes}")

    def raw_blocks(self, *blocks):
        """wirelet-peer options that send these byte blocks, in order."""
        options = []
        for block in blocks:
            self.block_count = getattr(self, "block_count", 0) + 1
            path = os.path.join(self.desktop.tmp, f"block{self.block_count}")
            with open(path, "wb") as f:
                f.write(block)
            options += ["--raw", path]
        return options

    def check_header_boxes(self, w, expected):
        self.eventually(lambda: tuple(w.shown(n) for n in HEADER_BOXES), expected,
                        "the three header boxes")

    # -- the window on its own -----------------------------------------------------

    def test_window_title_geometry_and_first_start(self):
        w = self.start()
        self.shot("first-start")
        info = self.desktop.window_info(w.window)
        self.assertEqual(info["title"], TITLE)
        self.assertEqual((info["x"], info["y"], info["width"], info["height"]),
                         (WINDOW_LEFT, WINDOW_TOP, CLIENT_WIDTH, CLIENT_HEIGHT))
        # Fixed size: the window asks for the same minimum and maximum.
        self.assertIn(f"program specified minimum size: {CLIENT_WIDTH} by {CLIENT_HEIGHT}",
                      info["hints"])
        self.assertIn(f"program specified maximum size: {CLIENT_WIDTH} by {CLIENT_HEIGHT}",
                      info["hints"])
        # The icon built into the program, for a copy that no icon theme knows;
        # it is set once the window has been painted.
        def icon():
            return subprocess.run(["xprop", "-id", str(w.window), "_NET_WM_ICON"],
                                  env=self.desktop.env, capture_output=True, text=True,
                                  timeout=20).stdout
        w.wait(lambda: "_NET_WM_ICON(CARDINAL) = " in icon(), "the window's icon")

        # Every control a person clicks is where the layout puts it.
        for name in ("BtnSend", "EditSend", "EditHostPort", "ChkBind", "EditRemoteHost",
                     "EditRemotePort", "RBTCP", "RBUDP", "RBClient", "RBServer", "BtnConnect",
                     "BtnClose", "MemoReceive"):
            extents = w.app.extents(w.node(name))
            if name in CHECKABLE:  # exposed as its click area: indicator and caption
                extents, expected = extents[:2], screen_rect(name)[:2]
            else:
                expected = screen_rect(name)
            self.assertEqual(extents, expected, name)

        # No settings file: the load leaves the UDP view with Client checked and
        # writes the two mode keys.
        self.eventually(lambda: (w.checked("RBUDP"), w.checked("RBClient"), w.checked("RBTCP"),
                                 w.checked("RBServer"), w.checked("ChkBind")),
                        (True, True, False, False, False), "UDP/Client view after the load")
        self.assertEqual((w.enabled("BtnConnect"), w.enabled("BtnClose"), w.enabled("BtnSend")),
                         (True, False, False))
        self.assertEqual((w.enabled("RBServer"), w.enabled("RBClient"), w.enabled("ChkBind"),
                          w.enabled("CmbSendTo")), (False, False, True, False))
        self.assertTrue(w.showing("EditHostPort") and w.showing("EditRemoteHost"))
        self.assertEqual([w.shown(n) for n in ("EditHostPort", "EditRemoteHost", "EditRemotePort")],
                         ["", "", ""])
        self.assertEqual(w.settings(), {"tcpstatus": "0", "serverstatus": "0"})

        # A screen reader hears each control by the text it shows or by the
        # label that names it; the header boxes show nothing before a frame.
        self.assertEqual({name: w.announced(name) for name in ANNOUNCED}, ANNOUNCED)
        # A description tells what a control is for, never its internal name.
        descriptions = {name: w.node(name).get_description() for name in CONTROLS}
        self.assertEqual((descriptions["STIndex"], descriptions["BtnConnect"]),
                         ("Index of the last frame received", "Opens the link"))
        self.assertEqual([name for name, text in descriptions.items() if name in text], [])
        # The status bar is announced as one (its role is part of finding it),
        # and its panels as labels.
        self.assertEqual([p.get_role_name() for p in w.app.children(w.node("StatusBar1"))],
                         ["label"] * 3)
        self.assertEqual(tuple(w.shown(n) for n in HEADER_BOXES), ("", "", ""))
        self.assertEqual(w.close(), 0)

    def test_settings_survive_a_restart(self):
        w = self.start()
        w.type_into("EditRemoteHost", "127.0.0.1")
        w.type_into("EditRemotePort", "9001")
        w.type_into("EditHostPort", "8000")
        self.assertEqual(w.settings().get("localport"), "8000")
        w.click("RBTCP")
        self.eventually(lambda: w.enabled("RBServer"), True, "Server enabled under TCP")
        w.click("RBServer")
        self.eventually(lambda: (w.checked("RBServer"), w.checked("ChkBind"), w.enabled("ChkBind")),
                        (True, True, False), "TCP server view with Bind checked and disabled")
        self.shot("before-restart")
        expected = {"localport": "8000", "remotehost": "127.0.0.1", "remoteport": "9001",
                    "tcpstatus": "1", "serverstatus": "1", "bindstatus": "1"}
        self.assertEqual(w.settings(), expected)
        self.assertEqual(w.close(), 0)

        # Under another name the program still reads Wirelet.ini.
        again = self.start(self.install("wirelet-renamed"))
        self.eventually(lambda: (again.shown("EditHostPort"), again.checked("RBTCP"),
                                 again.checked("RBServer"), again.checked("ChkBind"),
                                 again.enabled("ChkBind"), again.enabled("CmbSendTo")),
                        ("8000", True, True, True, False, True), "the restored TCP server view")
        # The destination panel is hidden in the server view but keeps its fields.
        self.assertFalse(again.showing("EditRemoteHost"))
        self.assertEqual((again.shown("EditRemoteHost"), again.shown("EditRemotePort")),
                         ("127.0.0.1", "9001"))
        self.shot("after-restart")
        self.assertEqual(again.settings(), expected)
        # Back to UDP: both panels again, Bind enabled and still checked.
        again.click("RBUDP")
        self.eventually(lambda: (again.showing("EditRemoteHost"), again.enabled("ChkBind"),
                                 again.checked("ChkBind")), (True, True, True), "the UDP view")
        self.assertEqual(again.settings()["tcpstatus"], "0")
        self.assertEqual(again.close(), 0)

    def test_clicks_on_checked_radio_buttons_keep_them(self):
        local, dest = harness.free_port(), harness.free_port()
        w = self.start()
        radios = ("RBTCP", "RBUDP", "RBClient", "RBServer")
        self.eventually(lambda: tuple(w.checked(n) for n in radios), (False, True, True, False),
                        "UDP/Client view after the load")

        def click_checked(name, then_field, text, expected, modes):
            """Clicks the checked button, then types into a field: once the text
            shows, the click before it has been taken (X input comes in order)."""
            w.click(name)
            w.type_into(then_field, text)
            self.assertEqual(tuple(w.checked(n) for n in radios), expected, f"after {name}")
            settings = w.settings()
            self.assertEqual((settings["tcpstatus"], settings["serverstatus"]), modes, name)

        # The pairs sit one inside the other's group box: a click on a checked
        # button of one pair must not uncheck it while the other pair has one.
        click_checked("RBUDP", "EditHostPort", str(local), (False, True, True, False), ("0", "0"))
        w.click("RBTCP")
        self.eventually(lambda: (w.checked("RBTCP"), w.showing("EditHostPort")), (True, False),
                        "the TCP client view")
        click_checked("RBTCP", "EditRemoteHost", "127.0.0.1", (True, False, True, False),
                      ("1", "0"))
        click_checked("RBClient", "EditRemotePort", "1", (True, False, True, False), ("1", "0"))
        w.click("RBServer")
        self.eventually(lambda: (w.checked("RBServer"), w.showing("EditHostPort")), (True, True),
                        "the TCP server view")
        click_checked("RBServer", "EditHostPort", str(local), (True, False, False, True),
                      ("1", "1"))
        w.click("RBUDP")
        self.eventually(lambda: (w.checked("RBUDP"), w.showing("EditRemotePort")), (True, True),
                        "the UDP view")
        click_checked("RBUDP", "EditRemotePort", str(dest), (False, True, False, True), ("0", "1"))
        self.shot("udp-after-clicks")

        # Connect opens what the controls show: a UDP socket on the local port
        # (Bind was checked by Server under TCP), no TCP listener.
        w.click("BtnConnect")
        self.eventually(lambda: w.panel_texts()[0], "連接成功！, ---綁定端口,---UDP方式",
                        "the UDP success text")

        def sockets(kind):
            listed = subprocess.run(["ss", "-Han" + kind + "p", "sport", "=", f":{local}"],
                                    capture_output=True, text=True, timeout=20, check=True)
            return [line for line in listed.stdout.splitlines()
                    if f"pid={w.process.pid}," in line]

        self.assertEqual(len(sockets("u")), 1)
        self.assertEqual(sockets("t"), [])
        self.assertEqual(w.close(), 0)

    def test_stored_bytes_that_are_not_utf8_survive_a_start(self):
        # A Latin-1 byte, a lone continuation byte, and a value the reader cuts
        # at 2047 bytes inside its last character.
        long_value = b"7" * 2046 + "é".encode()
        stored = (b"[Setting]\nLocalPort=80\x80\nRemotePort=" + long_value +
                  b"\nRemoteHost=caf\xe9\nTCPStatus=0\nServerStatus=0\n")
        with open(os.path.join(self.app_dir, "Wirelet.ini"), "wb") as f:
            f.write(stored)
        w = self.start()

        # Each stored byte is one character of its field, drawn as the
        # replacement character; over AT-SPI (UTF-8 on D-Bus) it reads as "?"
        # or as U+FFFD, the text around it as it is.
        def loaded():
            texts = [w.shown(n) for n in ("EditHostPort", "EditRemotePort", "EditRemoteHost")]
            return [(text[:-1], text[-1:] in ("?", "\ufffd")) for text in texts]

        self.eventually(loaded, [("80", True), ("7" * 2046, True), ("caf", True)],
                        "the fields loaded")
        self.shot("loaded")
        self.assertEqual(w.close(), 0)
        with open(w.settings_path, "rb") as f:
            self.assertEqual(f.read(), stored.replace(long_value, long_value[:2047]))

    def test_connect_refuses_a_bad_port_field(self):
        # The error display's caption comes from the executable's name: up to its
        # first ".", the letters after the first in lower case.
        w = self.start(self.install("WIRELET.e2e"))
        w.type_into("EditHostPort", "12a")
        w.click("BtnConnect")
        self.shot("bad-local-port")
        caption, text, icon = w.message_box()
        self.assertEqual((caption, text, icon),
                         ("Wirelet", "'\u206812a\u2069' is not a valid integer value.", True))
        w.press_ok()
        self.assertEqual(w.panel_texts()[0], "正在建立連接....")
        self.assertEqual((w.enabled("BtnConnect"), w.enabled("BtnClose")), (True, False))

        # A good local port: the destination port is converted next, even empty.
        w.type_into("EditHostPort", str(harness.free_port()))
        w.click("BtnConnect")
        caption, text, icon = w.message_box()
        self.assertEqual((caption, text),
                         ("Wirelet", "'\u2068\u2069' is not a valid integer value."))
        w.press_ok()
        self.assertEqual((w.enabled("BtnConnect"), w.enabled("BtnClose")), (True, False))
        self.assertEqual(w.close(), 0)

    # -- links -----------------------------------------------------------------

    def test_udp_reply_to_last_sender(self):
        local, dest, sender = (harness.free_port() for _ in range(3))
        # Something listens at the destination fields' address, to see that the
        # reply goes to the last sender instead.
        decoy = self.peer("udp-listen", "127.0.0.1", dest, "--timeout", 60)
        self.addCleanup(decoy.stop)
        w = self.start()
        self.open_udp_bound(w, local, dest)
        self.assertEqual((w.enabled("BtnConnect"), w.enabled("BtnClose"), w.enabled("BtnSend")),
                         (False, True, True))

        # An empty datagram and one longer than a frame come first: neither shows.
        blocks = self.raw_blocks(b"", b"\x02" * 300, frame_bytes(41, b"hello there"))
        peer = self.peer("udp-send", "127.0.0.1", local, "--bind", sender, *blocks,
                    "--expect", 1, "--timeout", 30)
        self.addCleanup(peer.stop)
        self.eventually(lambda: w.panel_texts()[0],
                        f"收到來自ip地址:127.0.0.1   端口:{sender}的數據", "the received-from text")
        self.check_header_boxes(w, ("02", "41", "03"))
        self.eventually(lambda: w.shown("MemoReceive"), "hello there", "the log: one line")
        self.shot("received")

        w.type_into("EditSend", "the reply")
        w.click("BtnSend")
        frames = peer.wait_frames(1)
        self.assertEqual((frames[0]["opcode"], frames[0]["index"], frames[0]["command"],
                          frames[0]["text"], frames[0]["from"]),
                         (2, 0, 3, "the reply", f"127.0.0.1:{local}"))
        status = peer.finish()
        self.assertEqual(status, 0)
        self.assertEqual(decoy.received(), [])

        w.click("BtnClose")
        self.eventually(lambda: w.panel_texts(), ["已關閉套接字！！", "", ""], "the closed text")
        self.assertEqual(w.close(), 0)

    def test_tcp_server_three_clients_and_a_picked_target(self):
        port = harness.free_port()
        w = self.start()
        w.type_into("EditHostPort", str(port))
        # Connect converts the destination port in every mode, hidden or not.
        w.type_into("EditRemotePort", "0")
        w.click("RBTCP")
        self.eventually(lambda: w.enabled("RBServer"), True, "Server enabled under TCP")
        w.click("RBServer")
        self.eventually(lambda: w.checked("RBServer"), True, "Server checked")
        w.click("BtnConnect")
        self.eventually(lambda: w.panel_texts(),
                        ["連接成功！, ---綁定端口,---TCP方式,---服務端", "", "共有：0個連接"],
                        "the TCP server success text and count")

        # A refused Send first: nobody is connected yet.
        w.click("BtnSend")
        self.assertEqual(w.message_box(), ("信息提示", "沒有一個客戶端和您建立連接", False))
        w.press_ok()

        clients = {}

        def connect(number):
            client_port = harness.free_port()
            client = self.peer("tcp-connect", "127.0.0.1", port, "--bind", client_port,
                          "--count", 0, "--stay", "--timeout", 60)
            self.addCleanup(client.stop)
            clients[number] = (client, client_port)
            return client_port

        def item(slot, client_port):
            return f"套接口:{slot}   地址:127.0.0.1   端口:{client_port}"

        expected_items = []
        for number in (1, 2, 3):
            client_port = connect(number)
            expected_items.append(item(number, client_port))
            self.eventually(w.target_items, expected_items, f"the target list with client {number}")
            self.eventually(lambda: w.panel_texts()[2], f"共有：{number}個連接",
                            f"the count with {number}")
        self.shot("three-clients")

        # Client 2 leaves; its slot is taken by the next one, listed last.
        clients[2][0].stop()
        del expected_items[1]
        self.eventually(w.target_items, expected_items, "the list without client 2")
        self.eventually(lambda: w.panel_texts()[2], "共有：2個連接", "the count with 2")
        fourth_port = connect(4)
        expected_items.append(item(2, fourth_port))
        self.eventually(w.target_items, expected_items, "the new client in slot 2, listed last")
        self.eventually(lambda: w.panel_texts()[2], "共有：3個連接", "the count with 3 again")

        # Nothing picked yet: Send is refused.
        w.click("BtnSend")
        self.assertEqual(w.message_box(), ("錯誤提示", "您沒有選擇發送方", False))
        w.press_ok()

        w.pick_target(item(2, fourth_port))
        w.type_into("EditSend", "to the fourth")
        w.click("BtnSend")
        self.shot("sent-to-fourth")
        frames = clients[4][0].wait_frames(1)
        # Two refused presses came first: they advanced the counter.
        self.assertEqual((frames[0]["index"], frames[0]["text"], frames[0]["conn"]),
                         (2, "to the fourth", 1))
        time.sleep(0.3)  # a frame sent to the wrong client would have come by now
        self.assertEqual(clients[1][0].received(), [])
        self.assertEqual(clients[3][0].received(), [])

        # In the target list's text field Delete edits the text; a typed
        # character and Backspace are discarded. Keys are taken in order, so
        # once the second Delete shows, the keys before it have been taken.
        picked = item(2, fourth_port)
        w.click("CmbSendTo")
        w.desktop.key("Home", "Delete")
        self.eventually(lambda: w.shown("CmbSendTo"), picked[1:], "Delete in the target list")
        w.desktop.type_text("x9")
        w.desktop.key("BackSpace", "Delete")
        self.eventually(lambda: w.shown("CmbSendTo"), picked[2:],
                        "only Delete taken in the target list")

        w.click("BtnClose")
        self.eventually(lambda: (w.panel_texts(), w.target_items()),
                        (["已關閉套接字！！", "", ""], []), "the closed server")
        for number in (1, 3, 4):
            status = clients[number][0].finish()
            self.assertEqual(status, 0, f"client {number} ends when the server closes")
        self.assertEqual(w.close(), 0)

    def test_tcp_client_receives_sends_and_closes_with_the_window(self):
        # The server sends a whole frame and a 5-byte block when the window connects.
        blocks = self.raw_blocks(frame_bytes(7, b"welcome"), b"abcde")
        port = harness.free_port()
        server = self.peer("tcp-listen", "127.0.0.1", port, *blocks, "--count", 1,
                      "--expect", 2, "--timeout", 60)
        self.addCleanup(server.stop)
        server.wait_listening()

        w = self.start()
        w.type_into("EditRemoteHost", "127.0.0.1")
        w.type_into("EditRemotePort", str(port))
        w.type_into("EditHostPort", "0")
        w.click("RBTCP")
        self.eventually(lambda: w.showing("EditHostPort"), False, "the TCP client view")
        w.click("BtnConnect")
        # The frame is shown once its 124th byte has come; the short block after
        # it is a frame of its own once the stream has been quiet for a second.
        self.eventually(lambda: w.shown("MemoReceive").split("\n")[-2:], ["welcome", "e"],
                        "the two received frames in the log")
        self.assertEqual(w.panel_texts()[0], f"收到來自ip地址:127.0.0.1   端口:{port}的數據")
        self.check_header_boxes(w, ("97", "25442", "100"))
        self.shot("client-received")

        w.type_into("EditSend", "from the client")
        w.click("BtnSend")
        w.click("BtnSend")
        frames = server.wait_frames(2)
        self.assertEqual([(f["index"], f["text"]) for f in frames],
                         [(0, "from the client"), (1, "from the client")])
        status = server.finish()
        self.assertEqual(status, 0)
        # The server has gone: the window keeps its connected state.
        time.sleep(0.3)
        self.assertEqual((w.enabled("BtnConnect"), w.enabled("BtnClose")), (False, True))
        self.assertEqual(w.close(), 0)

    def open_udp_bound(self, w, local, remote):
        """Sets the window up for UDP bound to local, sending to remote on
        127.0.0.1, and presses Connect."""
        w.type_into("EditHostPort", str(local))
        w.type_into("EditRemoteHost", "127.0.0.1")
        w.type_into("EditRemotePort", str(remote))
        w.click("ChkBind")
        self.eventually(lambda: w.checked("ChkBind"), True, "Bind checked")
        w.click("BtnConnect")
        self.eventually(lambda: w.panel_texts()[0], "連接成功！, ---綁定端口,---UDP方式",
                        "the UDP success text")

    def open_tcp_server(self, w, port):
        """Sets the window up as a TCP server on port and presses Connect."""
        w.type_into("EditHostPort", str(port))
        w.type_into("EditRemotePort", "0")
        w.click("RBTCP")
        self.eventually(lambda: w.enabled("RBServer"), True, "Server enabled under TCP")
        w.click("RBServer")
        self.eventually(lambda: w.checked("RBServer"), True, "Server checked")
        w.click("BtnConnect")
        self.eventually(lambda: w.panel_texts()[0], "連接成功！, ---綁定端口,---TCP方式,---服務端",
                        "the TCP server success text")

    def stream_client(self, port):
        """A TCP client of the window on loopback: small writes go out as
        written, and no send waits for ever."""
        client = socket.create_connection(("127.0.0.1", port), timeout=30)
        self.addCleanup(client.close)
        client.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        return client

    def test_tcp_frame_split_by_the_stream_stays_in_step(self):
        port = harness.free_port()
        w = self.start()
        self.open_tcp_server(w, port)
        client = self.stream_client(port)
        self.eventually(lambda: len(w.target_items()), 1, "the client in the target list")
        stream = b"".join(frame_bytes(1000 + n, b"frame %d" % n) for n in range(1, 6))
        # Frame 1 and 60 bytes of frame 2; a pause; the rest of frame 2, frames 3 to 5.
        client.sendall(stream[:124 + 60])
        time.sleep(0.3)
        client.sendall(stream[124 + 60:])
        self.eventually(lambda: w.shown("MemoReceive"),
                        "frame 1\nframe 2\nframe 3\nframe 4\nframe 5",
                        "the log: frames 1 to 5, whole and in step")
        self.check_header_boxes(w, ("02", "1005", "03"))
        self.assertEqual(w.panel_texts()[0],
                         f"收到來自ip地址:127.0.0.1   端口:{client.getsockname()[1]}的數據")
        self.shot("in-step")
        self.assertEqual(w.close(), 0)

    def test_tcp_flood_in_random_pieces_ends_on_its_last_frame(self):
        port = harness.free_port()
        w = self.start()
        self.open_tcp_server(w, port)
        client = self.stream_client(port)
        frames = 50_000
        stream = b"".join(frame_bytes(n, b"flood %05d" % n) for n in range(frames))
        # Each piece followed by a short pause, as a device writes what it has:
        # the window catches up between them and takes the pieces' own cuts.
        pieces = random.Random(frames)
        at = 0
        while at < len(stream):
            size = pieces.randint(1, 3000)
            client.sendall(stream[at:at + size])
            at += size
            time.sleep(0.001)

        self.eventually(lambda: w.log_tail().rsplit("\n", 1)[-1], "flood 49999",
                        "the last frame's text as the log's last line")
        self.check_header_boxes(w, ("02", "49999", "03"))
        # Every frame a line of its own, nothing more: 11 characters and a new line each.
        self.assertEqual(w.node("MemoReceive").get_character_count(), frames * 12 - 1)
        self.assertEqual(w.log_tail(23), "flood 49998\nflood 49999")
        self.shot("flood")
        self.assertEqual(w.close(), 0)

    def test_tcp_client_to_a_closed_port(self):
        # A port bound but not listening refuses connections.
        closed = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.addCleanup(closed.close)
        closed.bind(("127.0.0.1", 0))
        w = self.start()
        w.type_into("EditHostPort", "0")
        w.type_into("EditRemoteHost", "127.0.0.1")
        w.type_into("EditRemotePort", str(closed.getsockname()[1]))
        w.click("RBTCP")
        self.eventually(lambda: (w.checked("RBTCP"), w.showing("EditHostPort")), (True, False),
                        "the TCP client view")
        w.click("BtnConnect")
        self.eventually(lambda: w.panel_texts(), ["創建套接字失敗!!", "", ""], "the failure text")
        self.shot("refused")
        self.assertEqual((w.enabled("BtnConnect"), w.enabled("BtnClose"), w.enabled("BtnSend")),
                         (True, False, False))
        self.assertEqual(w.close(), 0)

    # -- what the window keeps to itself -----------------------------------------

    @staticmethod
    def tcp_state(local_port, peer_port):
        """The kernel's state of the loopback connection between the ports, as
        `ss` reports it, or None once the kernel has no such connection."""
        lines = subprocess.run(["ss", "-tanH"], capture_output=True, text=True,
                               timeout=20).stdout.splitlines()
        for fields in (line.split() for line in lines):
            if fields[3:5] == [f"127.0.0.1:{local_port}", f"127.0.0.1:{peer_port}"]:
                return fields[0]
        return None

    def test_tcp_client_keeps_its_connected_state_when_its_server_goes(self):
        # Neither an orderly close nor a reset by the server shows: the window
        # keeps its success text, its buttons and an empty middle panel, and
        # the Sends after it go into the dead connection without a word.
        ways = [("orderly close", False), ("reset", True)]
        for way, reset in ways:
            with self.subTest(way=way):
                # Each window starts afresh, in the default mode.
                with contextlib.suppress(FileNotFoundError):
                    os.remove(os.path.join(self.app_dir, "Wirelet.ini"))
                listener = socket.create_server(("127.0.0.1", 0))
                self.addCleanup(listener.close)
                port = listener.getsockname()[1]
                w = self.start()
                w.type_into("EditHostPort", "0")
                w.type_into("EditRemoteHost", "127.0.0.1")
                w.type_into("EditRemotePort", str(port))
                w.click("RBTCP")
                self.eventually(lambda: w.showing("EditHostPort"), False, "the TCP client view")
                w.click("BtnConnect")
                connected = "連接成功！,---TCP方式,---客戶端"
                self.eventually(lambda: w.panel_texts(), [connected, "", ""],
                                "the TCP client success text")
                listener.settimeout(harness.DEFAULT_WAIT)
                server, (_, client_port) = listener.accept()
                if reset:  # a close with no lingering sends a reset
                    server.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER,
                                      struct.pack("ii", 1, 0))
                server.close()
                listener.close()
                state = functools.partial(self.tcp_state, client_port, port)
                if reset:
                    wait_until(lambda: state() is None, "the reset to reach the window")
                else:
                    wait_until(lambda: state() == "CLOSE-WAIT",
                               "the window's connection in CLOSE-WAIT")
                    # The first Send is taken by the kernel and answered with
                    # a reset, which ends the connection.
                    w.type_into("EditSend", "into the void")
                    w.click("BtnSend")
                    wait_until(lambda: state() is None, "the Send's reset to end the connection")
                # Sends now fail in the kernel; a field read through AT-SPI after
                # them is answered once the window has handled both presses.
                w.click("BtnSend")
                w.click("BtnSend")
                w.type_into("EditSend", "after the presses")
                self.shot(f"server-{way.replace(' ', '-')}")
                self.assertEqual(w.panel_texts(), [connected, "", ""])
                self.assertEqual((w.enabled("BtnConnect"), w.enabled("BtnClose"),
                                  w.enabled("BtnSend")), (False, True, True))
                self.assertEqual(w.open_boxes(), [])
                self.assertEqual(w.close(), 0)

    def test_udp_send_to_an_address_the_dot_notation_rejects(self):
        # 256.1.1.1 becomes 255.255.255.255: Connect succeeds, and each Send
        # fails in the kernel (no SO_BROADCAST, so nothing leaves the machine)
        # with no box and nothing in the middle panel. The counter still runs,
        # so the frame that reaches a sender later tells how many presses
        # were handled.
        local, sender = harness.free_port(), harness.free_port()
        w = self.start()
        w.type_into("EditHostPort", str(local))
        w.type_into("EditRemoteHost", "256.1.1.1")
        w.type_into("EditRemotePort", str(harness.free_port()))
        w.click("BtnConnect")
        connected = "連接成功！,---UDP方式"
        self.eventually(lambda: w.panel_texts(), [connected, "", ""], "the UDP success text")
        w.click("BtnSend")
        w.click("BtnSend")
        w.type_into("EditSend", "now to the sender")
        self.shot("sent-to-nowhere")
        self.assertEqual(w.panel_texts(), [connected, "", ""])
        self.assertEqual(w.open_boxes(), [])

        peer = self.peer("udp-send", "127.0.0.1", local, "--bind", sender, "--count", 1,
                         "--expect", 1, "--timeout", 30)
        self.addCleanup(peer.stop)
        self.eventually(lambda: w.panel_texts()[0],
                        f"收到來自ip地址:127.0.0.1   端口:{sender}的數據", "the received-from text")
        w.click("BtnSend")
        frames = peer.wait_frames(1)
        self.assertEqual((frames[0]["index"], frames[0]["text"]), (2, "now to the sender"))
        self.assertEqual(peer.finish(), 0)
        self.assertEqual(w.close(), 0)

    # -- through the relay ------------------------------------------------------

    def relay_and_device(self, tcp, window_port, relay_options, frames):
        """A relay to the window's port, logging what it does, and a peer as the
        device sending `frames` numbered frames through it; the relay."""
        relay_port = harness.free_port()
        relay = self.peer("relay", "127.0.0.1", relay_port, "127.0.0.1", window_port,
                          *(["--tcp"] if tcp else []), *relay_options, "--timeout", 60)
        self.addCleanup(relay.stop)
        relay.wait_listening()
        blocks = self.raw_blocks(*(frame_bytes(i, f"frame {i}".encode()) for i in range(frames)))
        device = self.peer("tcp-connect" if tcp else "udp-send", "127.0.0.1", relay_port,
                           *blocks, "--rate", 50, *(["--stay"] if tcp else []), "--timeout", 60)
        self.addCleanup(device.stop)
        return relay, device

    def test_udp_link_through_a_lossy_relay(self):
        local = harness.free_port()
        w = self.start()
        self.open_udp_bound(w, local, harness.free_port())

        frames = 40
        relay, device = self.relay_and_device(False, local, ["--drop", 0.1, "--seed", 1], frames)
        status = device.finish()
        self.assertEqual(status, 0)
        # The relay's log names each frame it dropped; the window shows the others.
        def dropped():
            return {e["seq"] for e in relay.received() if e.get("impairment") == "drop"}
        time.sleep(0.5)  # the last frame has left the relay by now
        passed = [f"frame {i}" for i in range(frames) if i not in dropped()]
        self.assertTrue(0 < len(passed) < frames, f"{len(passed)} of {frames} passed")
        self.eventually(lambda: w.shown("MemoReceive").split("\n"), passed,
                        "the log: the frames the relay passed")
        self.check_header_boxes(w, ("02", passed[-1].split()[1], "03"))
        self.shot("through-the-relay")
        # Beside them only the link's own records (the client, its connection).
        self.assertEqual({e["impairment"] for e in relay.received() if "impairment" in e},
                         {"drop"})
        self.assertEqual(w.close(), 0)

    def test_tcp_link_through_a_relay_that_splits_frames(self):
        local = harness.free_port()
        w = self.start()
        w.type_into("EditHostPort", str(local))
        w.type_into("EditRemotePort", "0")
        w.click("RBTCP")
        self.eventually(lambda: w.enabled("RBServer"), True, "Server enabled under TCP")
        w.click("RBServer")
        self.eventually(lambda: w.checked("RBServer"), True, "Server checked")
        w.click("BtnConnect")
        self.eventually(lambda: w.panel_texts()[0],
                        "連接成功！, ---綁定端口,---TCP方式,---服務端", "the TCP server success text")

        frames = 20
        relay, _ = self.relay_and_device(True, local, ["--split", "--seed", 1], frames)
        self.eventually(lambda: len([e for e in relay.received() if e.get("impairment") == "split"]),
                        frames, "every frame split by the relay")
        # Every frame whole, in order, and the boxes in step with the last one.
        self.eventually(lambda: w.shown("MemoReceive").split("\n"),
                        [f"frame {i}" for i in range(frames)], "the log: every frame whole")
        self.check_header_boxes(w, ("02", str(frames - 1), "03"))
        self.shot("split-frames")
        self.assertEqual(w.close(), 0)

    # -- a scripted device ---------------------------------------------------------

    DEVICE_RULES = r"""
[connect]
reply = [{ text = "HELLO" }]

[[rule]]
state = "start"
regex = '^LOGIN (\w+)$'
reply = [{ text = "WELCOME {1}" }]
next = "ready"

[[rule]]
state = "ready"
text = "RESET"
reply = [{ text = "RESETTING" }]
action = "reset"

[[every]]
ms = 200
state = "ready"
frame = { opcode = 9, text = "BEAT {counter}" }
"""

    def rules_device(self, role, *addresses):
        """wirelet-peer as a device with a login, a heartbeat once logged in
        and a reset on cue."""
        path = os.path.join(self.desktop.tmp, "device.toml")
        with open(path, "w", encoding="utf-8") as f:
            f.write(self.DEVICE_RULES)
        device = self.peer(role, *addresses, "--rules", path, "--timeout", 60)
        self.addCleanup(device.stop)
        return device

    def log_lines(self, w):
        return w.shown("MemoReceive").split("\n")

    def log_in_and_beat(self, w, device, greeted):
        """The window logs in, is welcomed and then hears the heartbeat."""
        if greeted:
            self.eventually(lambda: self.log_lines(w)[:1], ["HELLO"], "the device's greeting")
        w.type_into("EditSend", "LOGIN bob")
        w.click("BtnSend")
        self.eventually(lambda: "WELCOME bob" in self.log_lines(w), True, "the welcome")
        self.eventually(lambda: sum(line.startswith("BEAT ") for line in self.log_lines(w)) >= 2,
                        True, "two heartbeats after the login")
        # Once logged in, the last frame is mostly a heartbeat: OpCode 9.
        self.eventually(lambda: (w.shown(HEADER_BOXES[0]), w.shown(HEADER_BOXES[2])), ("09", "03"),
                        "the OpCode and Command boxes of a heartbeat")
        login = next(f for f in device.received() if not f.get("sent"))
        self.assertEqual((login["text"], login["rule"], login["state_before"],
                          login["state_after"]), ("LOGIN bob", 1, "start", "ready"))

    def ask_for_reset(self, w, device):
        w.type_into("EditSend", "RESET")
        w.click("BtnSend")
        self.eventually(lambda: "RESETTING" in self.log_lines(w), True, "the last answer")

    def test_udp_window_and_a_rules_device(self):
        local, port = harness.free_port(), harness.free_port()
        device = self.rules_device("udp-listen", "127.0.0.1", port)
        device.wait_listening()
        w = self.start()
        self.open_udp_bound(w, local, port)
        # A UDP sender has no connection to open: no greeting.
        self.log_in_and_beat(w, device, greeted=False)
        self.ask_for_reset(w, device)
        # Nothing to reset over UDP: the sender stays logged in and beats on.
        beats = sum(line.startswith("BEAT ") for line in self.log_lines(w))
        self.eventually(lambda: sum(line.startswith("BEAT ") for line in self.log_lines(w)) > beats,
                        True, "a heartbeat after the reset")
        self.shot("udp-device")
        self.assertEqual(w.close(), 0)

    def test_tcp_client_window_and_a_rules_device(self):
        port = harness.free_port()
        device = self.rules_device("tcp-listen", "127.0.0.1", port)
        device.wait_listening()
        w = self.start()
        w.type_into("EditRemoteHost", "127.0.0.1")
        w.type_into("EditRemotePort", str(port))
        w.type_into("EditHostPort", "0")
        w.click("RBTCP")
        self.eventually(lambda: w.showing("EditHostPort"), False, "the TCP client view")
        w.click("BtnConnect")
        self.log_in_and_beat(w, device, greeted=True)
        self.ask_for_reset(w, device)
        wait_until(lambda: device.received() is not None and b"reset by a rule" in device.errors,
                   "the device's reset")
        # The connection is gone: no heartbeat comes after the last answer.
        time.sleep(0.6)  # three heartbeat periods
        self.assertEqual(self.log_lines(w)[-1], "RESETTING")
        self.shot("tcp-client-device")
        self.assertEqual(w.close(), 0)

    def test_tcp_server_window_and_a_rules_device(self):
        port = harness.free_port()
        w = self.start()
        self.open_tcp_server(w, port)
        # The device connects, so it greets at its start.
        device = self.rules_device("tcp-connect", "127.0.0.1", port)
        self.eventually(lambda: len(w.target_items()), 1, "the device in the target list")
        w.pick_target(w.target_items()[0])
        self.log_in_and_beat(w, device, greeted=True)
        self.ask_for_reset(w, device)
        # The reset ends the device's one connection, and with it the device.
        self.eventually(lambda: w.panel_texts()[2], "共有：0個連接", "the count after the reset")
        self.assertEqual(device.finish(), 0)
        self.shot("tcp-server-device")
        self.assertEqual(w.close(), 0)


if __name__ == "__main__":
    unittest.main(verbosity=2)
