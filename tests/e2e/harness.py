"""Runs the real wirelet binary on a private X server and reads it as a person
or a peer would: through its accessibility interface (AT-SPI), its X window,
its settings file and the frames it sends.

One Desktop per test process: its own Xvfb (display number picked by the X
server itself), its own D-Bus session with the accessibility bus on it, its own
XDG_RUNTIME_DIR. Every process started here is ended by its own id (or its own
process group) when the Desktop closes. Every wait is bounded.
"""

import ctypes
import json
import os
import random
import re
import shutil
import signal
import socket
import subprocess
import tempfile
import time

WINDOW_LEFT, WINDOW_TOP = 180, 100
DEFAULT_WAIT = 15.0


class E2EError(AssertionError):
    pass


def wait_until(predicate, what, timeout=DEFAULT_WAIT, interval=0.05, ignore=(Exception,)):
    """Polls predicate until it gives a true value, which is returned; fails
    with `what` once `timeout` seconds have passed. A failure of the predicate
    of a type in `ignore` counts as "not yet" (a window or node that is not
    there yet); any other ends the wait at once."""
    deadline = time.monotonic() + timeout
    last_error = None
    while True:
        try:
            value = predicate()
            if value:
                return value
        except ignore as error:
            last_error = error
        if time.monotonic() >= deadline:
            detail = f" (last error: {last_error!r})" if last_error else ""
            raise E2EError(f"timed out after {timeout} s waiting for {what}{detail}")
        time.sleep(interval)


_ports_given = set()  # never the same port twice in one run


def free_port(avoid=frozenset()):
    """A loopback port nothing uses right now, free for both TCP and UDP, and
    none of `avoid`.

    Drawn at random below the kernel's ephemeral range (from 32768 by default):
    a port the system hands out for a bind to 0 or an outgoing connection of a
    test running in parallel could be taken between this check and the
    scenario's own bind, this way it cannot."""
    for _ in range(500):
        port = random.randint(20000, 32767)
        if port in _ports_given or port in avoid:
            continue
        try:
            for each in (socket.SOCK_STREAM, socket.SOCK_DGRAM):
                with socket.socket(socket.AF_INET, each) as probe:
                    probe.bind(("127.0.0.1", port))
        except OSError:
            continue
        _ports_given.add(port)
        return port
    raise E2EError("no free loopback port")


def _read_line_from_fd(fd, timeout, what):
    deadline = time.monotonic() + timeout
    data = b""
    os.set_blocking(fd, False)
    while b"\n" not in data:
        if time.monotonic() >= deadline:
            raise E2EError(f"timed out waiting for {what}")
        try:
            chunk = os.read(fd, 256)
        except BlockingIOError:
            time.sleep(0.02)
            continue
        if not chunk:
            raise E2EError(f"{what}: pipe closed")
        data += chunk
    return data.split(b"\n", 1)[0].decode()


class Peer:
    """wirelet-peer (the binary `executable`) in the background, its frames
    read as JSON lines. With a desktop it is started on it and ends with it;
    else it is a plain child of this process."""

    def __init__(self, executable, *args, desktop=None):
        argv = [executable, *map(str, args), "--json"]
        spawn = desktop.spawn if desktop is not None else subprocess.Popen
        self.process = spawn(argv, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        os.set_blocking(self.process.stdout.fileno(), False)
        os.set_blocking(self.process.stderr.fileno(), False)
        self.errors = b""  # what it wrote to stderr so far
        self.buffer = b""
        self.frames = []

    @staticmethod
    def _read(pipe):
        try:
            return pipe.read() or b""
        except (BlockingIOError, ValueError):  # nothing yet, or closed
            return b""

    def _drain(self):
        self.buffer += self._read(self.process.stdout)
        self.errors += self._read(self.process.stderr)
        while b"\n" in self.buffer:
            line, self.buffer = self.buffer.split(b"\n", 1)
            self.frames.append(json.loads(line))
        return self.frames

    def wait_listening(self):
        wait_until(lambda: self._drain() is not None and b"listening on" in self.errors,
                   "the peer to listen")

    def wait_frames(self, count, timeout=DEFAULT_WAIT):
        return wait_until(lambda: len(self._drain()) >= count and self.frames,
                          f"{count} frame(s) at the peer (has {len(self.frames)})", timeout)

    def received(self):
        return list(self._drain())

    def finish(self, timeout=DEFAULT_WAIT):
        """Waits for the peer to end by itself; its exit status (its stderr is
        in `errors`)."""
        self.process.wait(timeout=timeout)
        self._drain()
        return self.process.returncode

    def stop(self):
        if self.process.poll() is None:
            self.process.terminate()
        self.process.wait(timeout=DEFAULT_WAIT)
        self._drain()


LAYOUT_FILE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "ui", "layout.tsv")


def read_layout(path=LAYOUT_FILE):
    """The window's controls as tests/ui/layout.tsv gives them, in creation
    order: a list of dicts with name, kind, parent (None: the window), left,
    top, width, height, text, enabled and labelled_by (None: no label)."""
    rows = []
    with open(path, encoding="utf-8") as f:
        for line in f:
            line = line.rstrip("\n")
            if not line or line.startswith("#"):
                continue
            fields = line.split("\t")
            if len(fields) != 11 or fields[10] != "." or fields[8] not in ("enabled", "disabled"):
                raise E2EError(f"malformed layout row: {line!r}")
            name, kind, parent, left, top, width, height, text, enabled, labelled_by, _ = fields
            rows.append({"name": name, "kind": kind, "parent": None if parent == "window" else parent,
                         "left": int(left), "top": int(top), "width": int(width),
                         "height": int(height), "text": text, "enabled": enabled == "enabled",
                         "labelled_by": labelled_by or None})
    if len(rows) != 34:  # the layout's controls
        raise E2EError(f"{path}: {len(rows)} controls, not 34")
    return rows


class _XClientMessageEvent(ctypes.Structure):
    _fields_ = [("type", ctypes.c_int), ("serial", ctypes.c_ulong), ("send_event", ctypes.c_int),
                ("display", ctypes.c_void_p), ("window", ctypes.c_ulong),
                ("message_type", ctypes.c_ulong), ("format", ctypes.c_int),
                ("data", ctypes.c_long * 5)]


class _XEvent(ctypes.Structure):
    _fields_ = [("pad", ctypes.c_long * 24)]  # the size of Xlib's XEvent union


class Desktop:
    """Xvfb + D-Bus session + accessibility bus, and the processes on them."""

    def __init__(self, artifacts_dir, screen="1024x768x24"):
        self.screen = screen
        self.processes = []  # (Popen, kill_group)
        self.tmp = tempfile.mkdtemp(prefix="wirelet-e2e-")
        self.artifacts = artifacts_dir
        os.makedirs(self.artifacts, exist_ok=True)
        self.shot_count = 0
        try:
            self._start()
        except BaseException:
            self.close()
            raise

    def _start(self):
        runtime = os.path.join(self.tmp, "runtime")
        os.mkdir(runtime, 0o700)
        home = os.path.join(self.tmp, "home")
        os.mkdir(home, 0o700)

        read_fd, write_fd = os.pipe()
        xvfb = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-screen", "0", self.screen,
             "-nolisten", "tcp", "-noreset"],
            pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
            start_new_session=True)
        self.processes.append((xvfb, False))
        os.close(write_fd)
        try:
            display = _read_line_from_fd(read_fd, 20, "Xvfb's display number")
        finally:
            os.close(read_fd)
        self.display = ":" + display.strip()

        self.env = {
            "PATH": "/usr/bin:/bin",
            "HOME": home,
            "DISPLAY": self.display,
            "XDG_RUNTIME_DIR": runtime,
            "LANG": "C.UTF-8",
            "LC_ALL": "C.UTF-8",
            "NO_AT_BRIDGE": "0",
        }
        for name in ("ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"):
            if name in os.environ:
                self.env[name] = os.environ[name]

        read_fd, write_fd = os.pipe()
        # Its own process group: the accessibility bus launcher and registry that
        # it activates end with it.
        dbus = subprocess.Popen(
            ["dbus-daemon", "--session", "--nofork", f"--print-address={write_fd}"],
            pass_fds=(write_fd,), env=self.env, stdout=subprocess.DEVNULL,
            stderr=subprocess.DEVNULL, start_new_session=True)
        self.processes.append((dbus, True))
        os.close(write_fd)
        try:
            address = _read_line_from_fd(read_fd, 20, "the D-Bus session address")
        finally:
            os.close(read_fd)
        self.env["DBUS_SESSION_BUS_ADDRESS"] = address.strip()

        # This process reads the accessibility tree over the same bus.
        for name in ("DISPLAY", "DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR"):
            os.environ[name] = self.env[name]
        import gi

        gi.require_version("Atspi", "2.0")
        from gi.repository import Atspi

        self.Atspi = Atspi
        Atspi.init()

    # -- processes ---------------------------------------------------------

    def spawn(self, argv, env=None, **kwargs):
        full_env = dict(self.env)
        full_env.update(env or {})
        process = subprocess.Popen(argv, env=full_env, **kwargs)
        self.processes.append((process, False))
        return process

    @staticmethod
    def _end(process, group):
        """SIGTERM, then SIGKILL after 5 s, to the process or its whole group
        (the group is signalled even when its leader has gone, for what it
        activated)."""
        for sig in (signal.SIGTERM, signal.SIGKILL):
            try:
                if group:
                    os.killpg(process.pid, sig)
                elif process.poll() is None:
                    process.send_signal(sig)
                process.wait(timeout=5)
                return
            except ProcessLookupError:
                return
            except subprocess.TimeoutExpired:
                continue

    def close(self):
        for process, group in reversed(self.processes):
            self._end(process, group)
        self.processes.clear()
        shutil.rmtree(self.tmp, ignore_errors=True)

    # -- X side ------------------------------------------------------------

    def xdotool(self, *args):
        subprocess.run(["xdotool", *map(str, args)], env=self.env, check=True, timeout=20,
                       stdout=subprocess.DEVNULL)

    def click(self, x, y):
        """A real left click at screen position (x, y)."""
        # One xdotool run: the pointer's move and the button reach the server in
        # order. (No --sync: it waits for a motion that never comes when the
        # pointer is already there.)
        self.xdotool("mousemove", x, y, "click", "1")

    def type_text(self, text):
        self.xdotool("type", "--delay", "30", text)

    def key(self, *keys):
        self.xdotool("key", "--delay", "30", *keys)

    def screenshot(self, label):
        self.shot_count += 1
        path = os.path.join(self.artifacts, f"{self.shot_count:02d}-{label}.png")
        subprocess.run(["import", "-window", "root", path], env=self.env, timeout=20,
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        return path

    def close_window(self, window_id):
        """Asks a window to close as a window manager does for the close button:
        a WM_DELETE_WINDOW client message (no window manager runs here)."""
        x11 = ctypes.CDLL("libX11.so.6")
        x11.XOpenDisplay.restype = ctypes.c_void_p
        x11.XOpenDisplay.argtypes = [ctypes.c_char_p]
        x11.XInternAtom.restype = ctypes.c_ulong
        x11.XInternAtom.argtypes = [ctypes.c_void_p, ctypes.c_char_p, ctypes.c_int]
        x11.XSendEvent.argtypes = [ctypes.c_void_p, ctypes.c_ulong, ctypes.c_int, ctypes.c_long,
                                   ctypes.c_void_p]
        x11.XFlush.argtypes = [ctypes.c_void_p]
        x11.XCloseDisplay.argtypes = [ctypes.c_void_p]
        display = x11.XOpenDisplay(self.display.encode())
        if not display:
            raise E2EError(f"cannot open display {self.display}")
        try:
            event = _XClientMessageEvent()
            event.type = 33  # ClientMessage
            event.window = window_id
            event.message_type = x11.XInternAtom(display, b"WM_PROTOCOLS", 0)
            event.format = 32
            event.data[0] = x11.XInternAtom(display, b"WM_DELETE_WINDOW", 0)
            event.data[1] = 0  # CurrentTime
            padded = _XEvent()
            ctypes.memmove(ctypes.byref(padded), ctypes.byref(event), ctypes.sizeof(event))
            x11.XSendEvent(display, window_id, 0, 0, ctypes.byref(padded))
            x11.XFlush(display)
        finally:
            x11.XCloseDisplay(display)

    def window_ids(self, pid):
        result = subprocess.run(["xdotool", "search", "--onlyvisible", "--pid", str(pid)],
                                env=self.env, capture_output=True, text=True, timeout=20)
        return [int(w) for w in result.stdout.split()]

    def window_info(self, window_id):
        """Geometry and title of an X window, as xwininfo and xprop report them."""
        info = subprocess.run(["xwininfo", "-id", str(window_id)], env=self.env,
                              capture_output=True, text=True, timeout=20, check=True).stdout
        fields = {}
        for key, name in (("x", "Absolute upper-left X"), ("y", "Absolute upper-left Y"),
                          ("width", "Width"), ("height", "Height")):
            match = re.search(rf"^\s*{name}:\s*(-?\d+)", info, re.M)
            fields[key] = int(match.group(1)) if match else None
        prop = subprocess.run(["xprop", "-id", str(window_id), "_NET_WM_NAME", "WM_NORMAL_HINTS"],
                              env=self.env, capture_output=True, timeout=20).stdout.decode("utf-8")
        match = re.search(r'_NET_WM_NAME\(UTF8_STRING\) = "(.*)"', prop)
        fields["title"] = match.group(1) if match else None
        fields["hints"] = prop
        return fields


class App:
    """One running program on the Desktop, found in the accessibility tree by
    its process id."""

    def __init__(self, desktop, process):
        self.desktop = desktop
        self.process = process
        self.Atspi = desktop.Atspi
        self.root = wait_until(self._find_application, "the program in the accessibility tree")

    def _find_application(self):
        root = self.Atspi.get_desktop(0)
        for i in range(root.get_child_count()):
            app = root.get_child_at_index(i)
            if app is not None and app.get_process_id() == self.process.pid:
                return app
        return None

    def _walk(self, node, depth=0):
        if node is None or depth > 30:
            return
        yield node
        for i in range(node.get_child_count()):
            yield from self._walk(node.get_child_at_index(i), depth + 1)

    def nodes(self):
        self.Atspi.Accessible.clear_cache(self.root)
        return self._walk(self.root)

    def window(self, title):
        """The top-level window of that title (not a message box)."""
        self.Atspi.Accessible.clear_cache(self.root)
        for node in self.children(self.root):
            if (node is not None and node.get_name() == title
                    and node.get_role_name() not in ("alert", "dialog")):
                return node
        return None

    def find(self, title, path, role):
        """The node at `path` below the window (a child index for each level),
        provided it has the role expected there; else None. Controls are found
        by their place: Qt 6.4's bridge carries no accessible identifier, and
        a control's name and description are for people."""
        node = self.window(title)
        for index in path:
            if node is None or index >= node.get_child_count():
                return None
            node = node.get_child_at_index(index)
        return node if node is not None and node.get_role_name() == role else None

    def control(self, title, path, role, what, timeout=DEFAULT_WAIT):
        return wait_until(lambda: self.find(title, path, role), f"control {what} ({role})",
                          timeout)

    def children_deep(self, node):
        self.Atspi.Accessible.clear_cache(node)
        return list(self._walk(node))[1:]

    def dump(self):
        lines = []
        for node in self.nodes():
            lines.append(f"{node.get_role_name()} {node.get_name()!r} {node.get_description()!r}")
        return "\n".join(lines)

    # -- reading the tree --------------------------------------------------

    def states(self, node):
        return node.get_state_set()

    def has_state(self, node, state):
        return self.states(node).contains(getattr(self.Atspi.StateType, state))

    def text_of(self, node):
        """What a control shows: the text of a text control, else its name (a
        label's or a button's name is the text it shows)."""
        if "Text" in node.get_interfaces():
            return node.get_text(0, -1)
        return node.get_name()

    def extents(self, node):
        e = node.get_extents(self.Atspi.CoordType.SCREEN)
        return (e.x, e.y, e.width, e.height)

    def children(self, node):
        return [node.get_child_at_index(i) for i in range(node.get_child_count())]

    def alerts(self):
        return [n for n in self.nodes() if n.get_role_name() in ("alert", "dialog")]
