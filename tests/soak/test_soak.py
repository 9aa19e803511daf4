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
        subprocess.run(["cp", os.environ["WIRELET_E2E_BINARY"], self.executable], check=True)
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


if __name__ == "__main__":
    unittest.main(verbosity=2)
