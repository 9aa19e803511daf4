"""Soak and fault scenarios of the real wirelet binary under Xvfb: ended by
signals with 100 clients connected, out of descriptors, out of address space,
and a run under valgrind memcheck. The window is driven as in tests/e2e (the
same harness and control table); peers are Python sockets on loopback.

Each scenario prints its figures as "figure: ..." lines and writes them to
WIRELET_SOAK_FIGURES/<scenario>.txt as well. WIRELET_SOAK_FULL=1 runs the long
versions. Run one: python3 test_soak.py Soak.test_signals_end_through_the_close_path
(with the variables of tests/e2e and the two above; CTest sets them).
"""

import os
import re
import signal
import socket
import subprocess
import sys
import time
import unittest

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "e2e"))
import harness  # noqa: E402
from harness import wait_until  # noqa: E402
from test_wirelet import Wirelet, frame_bytes, screen_rect  # noqa: E402

FULL = os.environ.get("WIRELET_SOAK_FULL") == "1"
SANITIZED = os.environ.get("WIRELET_SOAK_SANITIZED") == "1"
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


def server_settings(port):
    """A settings file that starts the window as a TCP server on the port."""
    return (f"[Setting]\nLocalPort={port}\nBindStatus=1\nRemotePort=0\nRemoteHost=127.0.0.1\n"
            f"TCPStatus=1\nServerStatus=1\n").encode()


def cpu_seconds(pid):
    """User and system time of a process so far."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / CLOCK_TICKS


def open_descriptors(pid):
    return len(os.listdir(f"/proc/{pid}/fd"))


def connect_client(port, timeout=5.0):
    client = socket.create_connection(("127.0.0.1", port), timeout=timeout)
    client.settimeout(timeout)
    return client


def sees_end(client, timeout):
    """'fin' when the client reads the end of the stream in time, 'reset' for a
    reset, None while the connection stays up."""
    client.settimeout(timeout)
    try:
        while True:
            if not client.recv(65536):
                return "fin"
    except ConnectionResetError:
        return "reset"
    except (socket.timeout, BlockingIOError):
        return None


class Soak(unittest.TestCase):
    def setUp(self):
        scenario = self.id().rsplit(".", 1)[-1]
        self.scenario = scenario
        self.artifacts = os.path.join(os.environ["WIRELET_E2E_ARTIFACTS"], scenario)
        self.desktop = harness.Desktop(self.artifacts)
        self.addCleanup(self.desktop.close)
        self.app_dir = os.path.join(self.desktop.tmp, "app")
        os.mkdir(self.app_dir)
        self.executable = os.path.join(self.app_dir, "wirelet")
        subprocess.run(["cp", os.environ["WIRELET_BINARY"], self.executable], check=True)
        self.settings_path = os.path.join(self.app_dir, "Wirelet.ini")
        self.figures = []
        self.clients = []
        self.addCleanup(self._close_clients)
        self.addCleanup(self._write_figures)

    def _close_clients(self):
        for client in self.clients:
            client.close()
        self.clients.clear()

    def figure(self, text):
        line = f"figure: {self.scenario}: {text}"
        print(line, flush=True)
        self.figures.append(line)

    def _write_figures(self):
        folder = os.environ.get("WIRELET_SOAK_FIGURES")
        if folder and self.figures:
            os.makedirs(folder, exist_ok=True)
            with open(os.path.join(folder, f"{self.scenario}.txt"), "w") as f:
                f.write("\n".join(self.figures) + "\n")

    def start_server(self, prefix=(), env=None):
        """The window as a TCP server on a free port, connected; (run, port)."""
        port = harness.free_port()
        with open(self.settings_path, "wb") as f:
            f.write(server_settings(port))
        w = Wirelet(self.desktop, self.executable, env=env, prefix=prefix)
        w.wait(lambda: w.checked("RBServer"), "the TCP server view from the settings")
        w.click("BtnConnect")
        w.wait(lambda: w.panel_texts()[2] == "共有：0個連接", "the server listening")
        return w, port

    def connect_many(self, port, count):
        for _ in range(count):
            self.clients.append(connect_client(port))

    # -- the scenarios -------------------------------------------------------------

    def test_signals_end_through_the_close_path(self):
        """SIGTERM, SIGINT and SIGHUP (the terminal closing) with 100 clients:
        exit 0 through the window's close path, the settings file as it was,
        every client an orderly end of stream, also with frames still on their
        way to the window. A SIGPIPE before them changes nothing."""
        for sig in (signal.SIGTERM, signal.SIGINT, signal.SIGHUP):
            w, port = self.start_server()
            if sig == signal.SIGHUP:
                # Ignored: the clients below are taken after it was delivered.
                w.process.send_signal(signal.SIGPIPE)
            self.connect_many(port, 100)
            w.wait(lambda: w.panel_texts()[2] == "共有：100個連接", "100 clients held")
            self.assertIsNone(w.process.poll(), f"the program ended before {sig.name}")
            with open(self.settings_path, "rb") as f:
                settings = f.read()
            # A burst the window has not read yet when the signal comes.
            for client in self.clients:
                client.sendall(frame_bytes(1, b"last words") * 20)
            started = time.monotonic()
            w.process.send_signal(sig)
            try:
                status = w.process.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.fail(f"{sig.name}: the program did not end")
            took = time.monotonic() - started
            ends = [sees_end(client, 5) for client in self.clients]
            self.figure(f"{sig.name}: exit {status} after {took:.2f} s, clients' ends: "
                        f"{ends.count('fin')} fin, {ends.count('reset')} reset, "
                        f"{ends.count(None)} none")
            self.assertEqual(status, 0, sig.name)
            self.assertEqual(ends, ["fin"] * 100, sig.name)
            with open(self.settings_path, "rb") as f:
                self.assertEqual(f.read(), settings, sig.name)
            self._close_clients()

    def test_descriptors_run_out(self):
        """Under a limit of 64 descriptors while 200 clients keep arriving: no
        spin, a message box still opens and closes, and service resumes once
        descriptors are free."""
        w, port = self.start_server(prefix=("prlimit", "--nofile=64"))
        pid = w.process.pid
        base = open_descriptors(pid)
        for _ in range(20):  # 200 clients, ten every 50 ms
            self.connect_many(port, 10)
            time.sleep(0.05)
        time.sleep(1.0)
        held = int(re.search(r"\d+", w.panel_texts()[2]).group())
        cpu_before = cpu_seconds(pid)
        time.sleep(2.0)
        cpu = cpu_seconds(pid) - cpu_before
        self.figure(f"descriptors {base} at start, {open_descriptors(pid)} of 64 while full; "
                    f"{held} clients held of 200; CPU {cpu / 2.0 * 100:.1f}% while full")
        self.assertGreater(held, 0)
        self.assertLess(held, 200)
        self.assertLessEqual(open_descriptors(pid), 64 - 16 + 1)
        self.assertLess(cpu, 1.0, "the pending connections spin")

        # A box opens, as ever: Send with nobody picked.
        w.click("BtnSend")
        caption, _, _ = w.message_box()
        self.assertEqual(caption, "錯誤提示")
        w.press_ok()

        # The clients leave: the window takes the pending ones (and sees them
        # end) as descriptors come back, and a new client is served.
        self._close_clients()
        w.wait(lambda: w.panel_texts()[2] == "共有：0個連接", "every client gone", timeout=30)
        client = connect_client(port)
        self.clients.append(client)
        w.wait(lambda: w.panel_texts()[2] == "共有：1個連接", "the new client held")
        client.sendall(frame_bytes(5, b"served again"))
        w.wait(lambda: w.shown("MemoReceive").endswith("served again"), "its frame in the log")
        self.assertEqual(w.close(), 0)

    @unittest.skipIf(SANITIZED, "AddressSanitizer reserves far more address space than the limit")
    def test_address_space_runs_out(self):
        """Under an address-space limit a UDP flood fills what is left: frames
        the log cannot store are counted on its note line, no box opens, the
        program goes on and ends normally."""
        port = harness.free_port()
        with open(self.settings_path, "wb") as f:
            f.write((f"[Setting]\nLocalPort={port}\nBindStatus=1\nRemotePort=9\n"
                     f"RemoteHost=127.0.0.1\nTCPStatus=0\nServerStatus=0\n").encode())
        # The limit: what the window takes at rest, measured in a first run, and
        # a little more; a log budget far beyond it.
        probe = Wirelet(self.desktop, self.executable)
        with open(f"/proc/{probe.process.pid}/status") as f:
            at_rest = int(re.search(r"VmSize:\s+(\d+)", f.read()).group(1)) * 1024
        self.assertEqual(probe.close(), 0)
        limit = at_rest + 48 * 1024 * 1024
        w = Wirelet(self.desktop, self.executable, prefix=("prlimit", f"--as={limit}"),
                    env={"WIRELET_LOG_BUDGET_MB": "4096"})
        w.wait(lambda: w.checked("RBUDP") and w.checked("ChkBind"), "the UDP view")
        w.click("BtnConnect")
        w.wait(lambda: w.panel_texts()[0].startswith("連接成功！"), "the link open")
        log = w.node("MemoReceive")
        sender = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.addCleanup(sender.close)
        frame = frame_bytes(7, b"f" * 120)
        sent = 0
        note = ""
        deadline = time.monotonic() + (300 if FULL else 90)
        while time.monotonic() < deadline:
            for _ in range(2000):
                sender.sendto(frame, ("127.0.0.1", port))
            sent += 2000
            time.sleep(0.01)
            if sent % 100000 == 0:
                note = log.get_text(0, 120)
                if "out of memory" in note:
                    break
        self.figure(f"limit {limit // 2**20} MiB ({at_rest // 2**20} MiB at rest); "
                    f"{sent} datagrams sent; note: {note!r}")
        self.assertIn("frames not shown: out of memory]", note)
        self.assertEqual(w.open_boxes(), [])
        self.assertIsNone(w.process.poll())
        self.assertEqual(w.close(), 0)

    @unittest.skipIf(SANITIZED, "valgrind cannot run a sanitized binary")
    def test_memcheck_flood_and_churn(self):
        """The window under valgrind memcheck for about two minutes (more with
        WIRELET_SOAK_FULL): a TCP server taking a flood from 20 clients and
        connection churn. No memory error; no definite leak outside what the
        committed suppressions name."""
        port = harness.free_port()
        with open(self.settings_path, "wb") as f:
            f.write(server_settings(port))
        log_path = os.path.join(self.artifacts, "memcheck.log")
        run_seconds = 600 if FULL else 90
        valgrind = [
            "valgrind", "--tool=memcheck", "--leak-check=full", "--show-leak-kinds=definite",
            "--errors-for-leak-kinds=definite", "--error-exitcode=99", "--num-callers=30",
            f"--suppressions={os.path.join(here, 'valgrind.supp')}", "--gen-suppressions=all",
            f"--log-file={log_path}",
        ]
        started = time.monotonic()
        process = self.desktop.spawn([*valgrind, self.executable],
                                     env={"QT_QPA_PLATFORM": "xcb"}, cwd="/",
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        window = wait_until(lambda: (self.desktop.window_ids(process.pid) or [None])[0],
                            "the window under valgrind", timeout=180, interval=0.5)
        x, y, width, height = screen_rect("BtnConnect")

        def listening():
            self.desktop.click(x + width // 2, y + height // 2)
            try:
                connect_client(port, timeout=1).close()
                return True
            except OSError:
                return False

        wait_until(listening, "the server listening under valgrind", timeout=120, interval=2)
        startup = time.monotonic() - started

        frames = churned = 0
        flooders = [connect_client(port) for _ in range(20)]
        self.clients += flooders
        burst = frame_bytes(3, b"flood") * 50
        end = time.monotonic() + run_seconds
        while time.monotonic() < end:
            for client in flooders:
                client.sendall(burst)
            frames += 50 * len(flooders)
            for _ in range(5):  # churn: connect, send, leave (one in five by reset)
                extra = connect_client(port)
                extra.sendall(frame_bytes(4, b"churn"))
                if churned % 5 == 4:
                    extra.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\1\0\0\0\0\0\0\0")
                extra.close()
                churned += 1
            time.sleep(0.1)
        self._close_clients()
        self.desktop.close_window(window)
        try:
            status = process.wait(timeout=180)
        except subprocess.TimeoutExpired:
            self.fail("the program did not end under valgrind")
        with open(log_path) as f:
            report = f.read()
        summary = re.search(r"ERROR SUMMARY: (\d+) errors", report)
        definite = re.search(r"definitely lost: ([\d,]+) bytes", report)
        self.figure(f"start-up {startup:.0f} s, load {run_seconds} s, total "
                    f"{time.monotonic() - started:.0f} s; {frames} frames sent, {churned} "
                    f"connections churned; errors {summary.group(1) if summary else '?'}, "
                    f"definitely lost {definite.group(1) if definite else '0'} bytes; "
                    f"exit {status}")
        self.assertEqual(status, 0, f"memcheck found errors or leaks: see {log_path}")
        self.assertIsNotNone(summary, "no valgrind summary")

    def test_two_windows_under_churn_and_flood(self):
        """Two real windows side by side for a while: 1 hour in the normal build
        with WIRELET_SOAK_FULL (10 minutes in the sanitizer build), 45 s by
        default. One is a TCP server under churn (connections that send frames
        and leave by FIN, by reset and by half-close in turn) with connections
        that stay and keep sending; the other takes UDP from 4 senders past a
        small log budget. Figures at the end and at every checkpoint (each 10
        minutes in the long run): frames sent, shown, missing, invented, out of
        order; RSS with its slope per hour beside the log's own growth;
        descriptors; CPU. Targets: nothing missing (but what the budget drops,
        which the note line counts), invented or out of order; the server's
        descriptors back to their count before the first client; the budget
        window's memory held by its budget."""
        if FULL:
            duration, checkpoint = (600, 120) if SANITIZED else (3600, 600)
        else:
            duration, checkpoint = 45, 15
        budget_mb = 2  # MiB: passed within seconds, and again and again in the long run
        soak = TwoWindows(self, budget_mb)
        started = time.monotonic()
        next_checkpoint = started + checkpoint
        deadline = started + duration
        while time.monotonic() < deadline:
            soak.step()
            if time.monotonic() >= next_checkpoint:
                soak.report(self, "checkpoint", time.monotonic() - started)
                next_checkpoint += checkpoint
        soak.finish()
        totals = soak.report(self, "end", time.monotonic() - started)
        for name, t in totals.items():
            self.assertEqual((t["missing"], t["invented"], t["out_of_order"]), (0, 0, 0),
                             f"{name}: frames missing, invented, out of order")
        self.assertEqual(soak.server_descriptors_now(), soak.server_descriptors_before,
                         "the server's descriptors once every client has gone")
        # AddressSanitizer's quarantine keeps freed memory (256 MiB by
        # default): the budget holds the window's memory only outside it.
        udp_growth = soak.rss_mb(soak.udp) - soak.udp_rss_start
        if not SANITIZED:
            self.assertLess(udp_growth, budget_mb + 64,
                            f"the budget window grew {udp_growth:.0f} MB past a {budget_mb} MB "
                            f"budget")
        for w in (soak.server, soak.udp):
            self.desktop.close_window(w.window)
            self.assertEqual(w.process.wait(timeout=30), 0)


DROPPED = re.compile(r"^\[(\d+) earlier lines dropped")
NOT_SHOWN = re.compile(r"(\d+) frames? not shown")


class TwoWindows:
    """The two windows of the long soak, their peers and their books: every
    frame's text names its sender and its number, so the log tells what was
    shown, what is missing, invented or out of order."""

    UDP_SENDERS = 4
    UDP_RATE = 4000     # frames/s over the 4 senders
    STAYERS = 10
    STAYER_RATE = 100   # frames/s over the connections that stay
    CHURN_RATE = 10     # new connections/s, 5 frames each
    CHURN_FRAMES = 5

    def __init__(self, test, budget_mb):
        self.test = test
        desktop = test.desktop
        # The TCP server, in the scenario's own folder.
        self.server, self.port = test.start_server()
        # The UDP window beside it, a copy of the program in a folder of its own,
        # with a small log budget.
        udp_dir = os.path.join(desktop.tmp, "udp")
        os.mkdir(udp_dir)
        executable = os.path.join(udp_dir, "wirelet")
        subprocess.run(["cp", test.executable, executable], check=True)
        self.udp_port = harness.free_port()
        with open(os.path.join(udp_dir, "Wirelet.ini"), "wb") as f:
            f.write((f"[Setting]\nLocalPort={self.udp_port}\nBindStatus=1\nRemotePort=9\n"
                     f"RemoteHost=127.0.0.1\nTCPStatus=0\nServerStatus=0\n").encode())
        self.udp = Wirelet(desktop, executable, env={"WIRELET_LOG_BUDGET_MB": str(budget_mb)})
        self.udp.wait(lambda: self.udp.checked("RBUDP"), "the UDP view from the settings")
        self.udp.click("BtnConnect")
        self.udp.wait(lambda: self.udp.panel_texts()[0].startswith("連接成功"), "UDP connected")
        self.udp_rss_start = self.rss_mb(self.udp)
        self.server_descriptors_before = self.server_descriptors_now()

        self.senders = []
        for _ in range(self.UDP_SENDERS):
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.bind(("127.0.0.1", 0))
            self.senders.append(s)
        self.udp_sent = [0] * self.UDP_SENDERS
        self.stayers = [connect_client(self.port) for _ in range(self.STAYERS)]
        self.stayer_sent = [0] * self.STAYERS
        self.churn_sent = {}    # connection number -> frames it sent
        self.leaving = []       # (when, socket, how)
        self.churned = 0
        self.ends = {"fin": 0, "reset": 0, "half-close": 0}
        self.began = time.monotonic()
        self.ended = False
        self.samples = {"server": [], "udp": []}  # (seconds, RSS MB, log characters)
        self.cpu_start = {"server": cpu_seconds(self.server.process.pid),
                          "udp": cpu_seconds(self.udp.process.pid)}

    # -- load --------------------------------------------------------------------------

    def step(self):
        """One 10 ms round of load, paced by the clock."""
        now = time.monotonic() - self.began
        target = int(now * self.UDP_RATE / self.UDP_SENDERS)
        for n, s in enumerate(self.senders):
            while self.udp_sent[n] < target:
                seq = self.udp_sent[n]
                s.sendto(frame_bytes(seq % 65536, b"u%d-%09d" % (n, seq)),
                         ("127.0.0.1", self.udp_port))
                self.udp_sent[n] += 1
        target = int(now * self.STAYER_RATE / self.STAYERS)
        for n, s in enumerate(self.stayers):
            while self.stayer_sent[n] < target:
                seq = self.stayer_sent[n]
                s.sendall(frame_bytes(seq % 65536, b"s%02d-%07d" % (n, seq)))
                self.stayer_sent[n] += 1
        while self.churned < int(now * self.CHURN_RATE):
            self.churn_one()
        self.leave_due(time.monotonic())
        self.sample()
        time.sleep(0.01)

    def churn_one(self):
        number = self.churned
        self.churned += 1
        client = connect_client(self.port)
        client.sendall(b"".join(frame_bytes(i, b"k%07d-%d" % (number, i))
                                for i in range(self.CHURN_FRAMES)))
        self.churn_sent[number] = self.CHURN_FRAMES
        how = ("fin", "reset", "half-close")[number % 3]
        # A reset discards what the window has not read yet: it comes once the
        # frames have had ample time to be read.
        self.leaving.append((time.monotonic() + (0.5 if how == "reset" else 0.05), client, how))

    def leave_due(self, now, everything=False):
        staying = []
        for when, client, how in self.leaving:
            if when > now and not everything:
                staying.append((when, client, how))
                continue
            if how == "reset":
                client.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\1\0\0\0\0\0\0\0")
            elif how == "half-close":
                client.shutdown(socket.SHUT_WR)
                # The window answers the end with its own close.
                sees_end(client, 5)
            client.close()
            self.ends[how] += 1
        self.leaving = staying

    def finish(self):
        self.leave_due(0, everything=True)
        for client in self.stayers:
            client.close()
        self.stayers = []
        for s in self.senders:
            s.close()
        self.ended = True
        wait_until(lambda: self.server_descriptors_now() == self.server_descriptors_before,
                   "the server's descriptors back to their count", timeout=30)
        # The last frames have reached both logs.
        wait_until(lambda: self.books()["server"]["missing"] == 0
                   and self.books()["udp"]["missing"] == 0, "every frame shown", timeout=30,
                   interval=1)

    # -- measuring ----------------------------------------------------------------------

    @staticmethod
    def rss_mb(w):
        with open(f"/proc/{w.process.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1]) / 1024
        return 0.0

    def server_descriptors_now(self):
        return open_descriptors(self.server.process.pid)

    def sample(self):
        now = time.monotonic() - self.began
        last = self.samples["server"][-1][0] if self.samples["server"] else -60
        if now - last < 30 and len(self.samples["server"]) > 1:
            return
        for name, w in (("server", self.server), ("udp", self.udp)):
            node = w.node("MemoReceive")
            self.samples[name].append((now, self.rss_mb(w), node.get_character_count()))

    @staticmethod
    def log_lines(w):
        node = w.node("MemoReceive")
        count = node.get_character_count()
        chunk = 1 << 20
        text = "".join(node.get_text(start, min(start + chunk, count))
                       for start in range(0, count, chunk))
        return text.split("\n") if text else []

    def books(self):
        """Per window: sent, shown, missing, invented, out of order."""
        result = {}
        expected_udp = {f"u{n}": sent for n, sent in enumerate(self.udp_sent)}
        expected_tcp = {f"s{n:02d}": sent for n, sent in enumerate(self.stayer_sent)}
        expected_tcp.update({f"k{n:07d}": sent for n, sent in self.churn_sent.items()})
        for name, w, expected, pattern in (
                ("udp", self.udp, expected_udp, re.compile(r"^(u\d)-(\d{9})$")),
                ("server", self.server, expected_tcp,
                 re.compile(r"^(s\d\d|k\d{7})-(\d+)$"))):
            lines = self.log_lines(w)
            dropped = not_shown = 0
            if lines and lines[0].startswith("["):
                note = lines.pop(0)
                match = DROPPED.search(note)
                dropped = int(match.group(1)) if match else 0
                match = NOT_SHOWN.search(note)
                not_shown = int(match.group(1)) if match else 0
            invented = out_of_order = gaps = 0
            last = {}
            for line in lines:
                match = pattern.match(line)
                if not match or int(match.group(2)) >= expected.get(match.group(1), 0):
                    invented += 1
                    continue
                sender, seq = match.group(1), int(match.group(2))
                if sender in last:
                    if seq <= last[sender]:
                        out_of_order += 1
                    elif seq > last[sender] + 1:
                        gaps += seq - last[sender] - 1
                last[sender] = seq
            sent = sum(expected.values())
            shown = len(lines) + dropped
            # Missing: a gap between frames shown; the frames after the last
            # one shown are on their way while the load runs, and count as
            # missing only once it has ended (finish).
            behind = max(0, sent - shown - not_shown - gaps)
            result[name] = {"sent": sent, "shown": shown, "dropped": dropped,
                            "not_shown": not_shown, "invented": invented,
                            "out_of_order": out_of_order, "gaps": gaps, "behind": behind,
                            "missing": gaps + (behind if self.ended else 0)}
        return result

    def slope(self, name):
        """RSS and log growth per hour over the later half of the samples."""
        points = self.samples[name]
        points = points[len(points) // 2:]
        # A slope needs a steady state to stand on: a few samples at least.
        if len(points) < 4 or points[-1][0] - points[0][0] <= 0:
            return None, None
        hours = (points[-1][0] - points[0][0]) / 3600
        n = len(points)
        mean_t = sum(p[0] for p in points) / n
        mean_r = sum(p[1] for p in points) / n
        var = sum((p[0] - mean_t) ** 2 for p in points)
        rss_per_hour = (sum((p[0] - mean_t) * (p[1] - mean_r) for p in points) / var * 3600
                        if var else 0.0)
        log_per_hour = (points[-1][2] - points[0][2]) / (1 << 20) / hours
        return rss_per_hour, log_per_hour

    def report(self, test, when, seconds):
        books = self.books()
        for name, w in (("server", self.server), ("udp", self.udp)):
            b = books[name]
            cpu = cpu_seconds(w.process.pid) - self.cpu_start[name]
            rss_slope, log_slope = self.slope(name)
            slopes = (f"slope {rss_slope:+.1f} MB/h beside the log's text {log_slope:+.1f} MB/h"
                      if rss_slope is not None else "slope not yet measured")
            extra = (f", {self.churned} connections churned ({self.ends['fin']} fin, "
                     f"{self.ends['reset']} reset, {self.ends['half-close']} half-close), "
                     f"descriptors {self.server_descriptors_now()} (before the clients: "
                     f"{self.server_descriptors_before})" if name == "server"
                     else f", budget drops {b['dropped']}")
            test.figure(f"{when} at {seconds:.0f} s, {name}: sent {b['sent']}, shown "
                        f"{b['shown']}, missing {b['missing']} (on the way {b['behind']}), invented {b['invented']}, "
                        f"out of order {b['out_of_order']}, not shown for memory "
                        f"{b['not_shown']}; RSS {self.rss_mb(w):.0f} MB, {slopes}; "
                        f"CPU {cpu:.0f} s ({100 * cpu / max(seconds, 1):.1f}% of a core)"
                        f"{extra}")
        return books


if __name__ == "__main__":
    unittest.main(verbosity=2)
