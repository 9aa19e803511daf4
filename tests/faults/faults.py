"""Faults injected at the system calls of our own code: the real wirelet binary
(under Xvfb, through one fixed scenario), the peer's roles and the peer's relay
(over UDP and over TCP, between clients and a device of this driver's), each
run with one libc call failing at its Nth use with one errno (Inject.cpp,
preloaded).

Every run must: end on its own within RUN_LIMIT seconds; never crash or abort;
show in the log (or pass through the relay) only frames that were sent, in
order per sender; leave Wirelet.ini parseable, holding only values the scenario
wrote; and report a failure where the program promises to (a failed Connect in
status panel 0, a refused settings write in a message box; the relay: frames
it lost, or an exit status other than 0, told on stderr, or a TCP flow reset).
The table printed at the end gives, per kind of run, call and errno: runs, runs
in which the fault fired, crashes, hangs, wrong frames, settings lost, and how
many of the runs that owed a report gave it.

By default a sample of the table runs (about a minute); WIRELET_SOAK_FULL=1 runs
every (call, errno) pair at its 1st, a middle and its last use. Exit status 0
when every column but the last is 0 and the last is met; 1 otherwise.
Environment: WIRELET_BINARY, WIRELET_PEER, WIRELET_FAULT_LIBRARY,
WIRELET_E2E_ARTIFACTS (CTest sets them); WIRELET_FAULTS_ONLY=call[:errno[:n]]
runs that alone (for reproducing one row), WIRELET_FAULTS_KINDS=kind,... only
those kinds of run (window, peer, relay-udp, relay-tcp).
"""

import configparser
import multiprocessing
import multiprocessing.util
import os
import re
import select
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time

here = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, os.path.join(here, "..", "e2e"))

FULL = os.environ.get("WIRELET_SOAK_FULL") == "1"
SANITIZED = os.environ.get("WIRELET_FAULTS_SANITIZED") == "1"
RUN_LIMIT = 30.0  # seconds a run may take from the program's start to its end
SLOW = 3.0 if SANITIZED else 1.0

# The calls failed, each with the errnos its manual page gives for it (those of
# them that can happen to a program like this one).
CALLS = {
    "socket": ["EMFILE", "ENFILE", "ENOBUFS", "ENOMEM", "EACCES"],
    "bind": ["EADDRINUSE", "EACCES", "ENOMEM"],
    "listen": ["EADDRINUSE"],
    "connect": ["ECONNREFUSED", "ETIMEDOUT", "EINTR", "EACCES"],
    "accept": ["EMFILE", "ENFILE", "ENOBUFS", "ENOMEM", "ECONNABORTED", "EINTR"],
    "accept4": ["EMFILE", "ENFILE", "ENOBUFS", "ENOMEM", "ECONNABORTED", "EINTR"],
    "recvmmsg": ["ENOMEM", "EINTR", "EAGAIN"],
    "recv": ["ECONNRESET", "ENOMEM", "EINTR", "EAGAIN"],
    "recvfrom": ["ECONNRESET", "ENOMEM", "EINTR", "EAGAIN"],
    "send": ["EAGAIN", "ENOBUFS", "ENOMEM", "ECONNRESET", "EPIPE", "EINTR"],
    "sendto": ["EAGAIN", "ENOBUFS", "ENOMEM", "EACCES", "EINTR"],
    "sendmsg": ["EAGAIN", "ENOBUFS", "ENOMEM", "ECONNRESET", "EPIPE", "EINTR"],
    "sendmmsg": ["EAGAIN", "ENOBUFS", "ENOMEM", "EINTR"],
    "close": ["EINTR", "EIO"],
    "epoll_ctl": ["ENOMEM", "ENOSPC"],
    "poll": ["EINTR", "ENOMEM"],
    "ppoll": ["EINTR", "ENOMEM"],
    "open": ["EACCES", "EMFILE", "ENFILE", "ENOMEM", "ENOSPC", "EINTR"],
    "openat": ["EACCES", "EMFILE", "ENFILE", "ENOMEM", "ENOSPC", "EINTR"],
    "read": ["EINTR", "EAGAIN", "EIO"],
    "write": ["EINTR", "EAGAIN", "EIO", "ENOSPC", "EPIPE"],
    "pwrite": ["EINTR", "EIO", "ENOSPC"],
    "fsync": ["EIO", "ENOSPC"],
    "rename": ["EACCES", "ENOMEM", "ENOSPC", "EIO"],
    "flock": ["EINTR", "ENOLCK", "EWOULDBLOCK"],
    "mmap": ["ENOMEM", "EAGAIN", "EACCES"],
    "ioctl": ["EINTR", "EIO"],
}

# The kinds of run: the window through its scenario, the peer's roles, and the
# relay over UDP and over TCP.
KINDS = ("window", "peer", "relay-udp", "relay-tcp")

# The default suite's sample: calls on every road (receive, accept, send,
# settings, memory, descriptors), one errno each, at a middle use; for the
# relay, a flow's socket, accept, receive and send.
SAMPLE = [
    ("recvmmsg", "ENOMEM"), ("accept4", "EMFILE"), ("sendto", "ENOBUFS"), ("send", "EPIPE"),
    ("socket", "EMFILE"), ("bind", "EADDRINUSE"), ("connect", "ECONNREFUSED"),
    ("rename", "ENOSPC"), ("pwrite", "ENOSPC"), ("fsync", "EIO"), ("flock", "ENOLCK"),
    ("mmap", "ENOMEM"), ("close", "EIO"), ("epoll_ctl", "ENOMEM"), ("open", "EMFILE"),
    ("recv", "ECONNRESET"),
]
RELAY_SAMPLE = {
    "relay-udp": [("socket", "EMFILE"), ("recvmmsg", "ENOMEM"), ("sendmmsg", "ENOMEM")],
    "relay-tcp": [("accept4", "EMFILE"), ("recv", "ECONNRESET"), ("send", "EPIPE")],
}

# The values the scenario writes into the settings, key by key (lower case):
# a run's file may hold only these (or lack a key it never came to write).
LOCAL_PORTS = {}  # filled per run


def frame(index, text, opcode=2, command=3):
    return bytes([opcode]) + index.to_bytes(2, "little") + bytes([command]) + text.ljust(120, b"\0")


def report_of(path):
    """{call: (uses, failures)} from the injector's report, {} if none."""
    counts = {}
    try:
        with open(path) as f:
            for line in f:  # one block of lines per process that ran
                name, uses, failures = line.split()
                before = counts.get(name, (0, 0))
                counts[name] = (before[0] + int(uses), before[1] + int(failures))
    except FileNotFoundError:
        pass
    return counts


class Outcome:
    def __init__(self, kind, call, errno_name, nth):
        self.kind, self.call, self.errno_name, self.nth = kind, call, errno_name, nth
        self.fired = False
        self.crash = False
        self.hang = False
        self.wrong_frames = 0
        self.settings_lost = False
        self.owed_report = False
        self.reported = False
        self.notes = []
        self.uses = {}
        self.shown = 0      # log lines at the end
        self.sent_out = 0   # frames the window sent that arrived
        self.completed = False

    def failed(self):
        return (self.crash or self.hang or self.wrong_frames or self.settings_lost
                or (self.owed_report and not self.reported))

    def line(self):
        flags = [name for name, on in (("fired", self.fired), ("CRASH", self.crash),
                                       ("HANG", self.hang), ("SETTINGS", self.settings_lost))
                 if on]
        if self.wrong_frames:
            flags.append(f"WRONG-FRAMES={self.wrong_frames}")
        if self.owed_report:
            flags.append("reported" if self.reported else "NOT-REPORTED")
        if self.kind == "window":
            flags.append(f"shown={self.shown} out={self.sent_out}")
        return (f"{self.kind} {self.call} {self.errno_name} #{self.nth}: {' '.join(flags)}"
                + (f" ({'; '.join(self.notes)})" if self.notes else ""))


def exit_was_crash(code):
    """A signal's end, or the status an abort leaves (a sanitizer's finding
    aborts: see fault_environment)."""
    return code is None or code < 0 or code in (134, 139)


# -- the window ---------------------------------------------------------------

class WindowScenario:
    """One run of the window through the fixed scenario, with one fault."""

    def __init__(self, desktop, workdir, fault_env, outcome):
        import test_wirelet  # the window's driver; imported after the Desktop's set-up

        self.t = test_wirelet
        self.desktop = desktop
        self.outcome = outcome
        self.workdir = workdir
        self.app_dir = os.path.join(workdir, "app")
        os.makedirs(self.app_dir)
        self.executable = os.path.join(self.app_dir, "wirelet")
        subprocess.run(["cp", os.environ["WIRELET_BINARY"], self.executable], check=True)
        self.settings_path = os.path.join(self.app_dir, "Wirelet.ini")
        self.fault_env = fault_env
        self.sent_texts = {}  # sender prefix -> the texts it sent, in order
        self.written = {}     # key -> values the scenario can have written
        self.boxes = []       # texts of the message boxes seen
        self.statuses = []    # panel 0 texts seen after each Connect
        self.final_values = None
        self.completed = False
        # What the file holds once the edits of the last phase are written.
        self.expected_final = {"localport": "4321", "remotehost": "127.0.0.2",
                               "remoteport": "4322", "tcpstatus": "0", "serverstatus": "0",
                               "bindstatus": "1"}

    # The values of each key the scenario may leave in the file.
    def allow(self, key, *values):
        self.written.setdefault(key.lower(), set()).update(values)

    def run(self):
        from harness import free_port

        local, dest, server, remote = (free_port() for _ in range(4))
        self.ports = (local, dest, server, remote)
        start = {"LocalPort": str(local), "BindStatus": "1", "RemotePort": str(dest),
                 "RemoteHost": "127.0.0.1", "TCPStatus": "0", "ServerStatus": "0"}
        with open(self.settings_path, "w") as f:
            f.write("[Setting]\n" + "".join(f"{k}={v}\n" for k, v in start.items()))
        for key, value in start.items():
            self.allow(key, value)
        self.allow("TCPStatus", "1")
        self.allow("ServerStatus", "1")
        self.allow("BindStatus", "0")
        self.allow("LocalPort", str(server))
        self.allow("RemotePort", str(remote))

        env = dict(self.fault_env)
        self.started = time.monotonic()
        try:
            self.w = self.t.Wirelet(self.desktop, self.executable, env=env)
        except Exception as error:  # the window never came
            self.finish_process(f"no window: {error}")
            return
        steps = (self.udp_phase, self.server_phase, self.client_phase, self.edit_phase)
        self.completed = True
        for step in steps:
            if not self.alive():
                self.completed = False
                break
            try:
                step()
            except Exception as error:
                self.completed = False
                self.outcome.notes.append(f"{step.__name__}: {str(error)[:160]}")
        self.check_log()
        if self.completed:
            self.read_final_values()
        self.close_window()
        self.check_settings()

    # -- helpers -------------------------------------------------------------------

    def alive(self):
        return self.w.process.poll() is None

    def elapsed(self):
        return time.monotonic() - self.started

    def dismiss_boxes(self):
        """Reads and closes every open message box (Return presses its OK)."""
        for _ in range(5):
            boxes = self.w.open_boxes()
            if not boxes:
                return
            for box in boxes:
                self.boxes.append(" ".join(box))
            self.desktop.key("Return")
            time.sleep(0.1)

    def wait(self, predicate, timeout):
        deadline = time.monotonic() + timeout * SLOW
        while time.monotonic() < deadline and self.alive():
            try:
                if predicate():
                    return True
            except Exception:
                pass
            time.sleep(0.05)
        return False

    def click(self, name):
        self.dismiss_boxes()
        self.w.click(name)

    def type_into(self, name, text):
        self.dismiss_boxes()
        self.w.click(name)
        self.desktop.key("ctrl+a", "BackSpace")
        self.desktop.xdotool("type", "--delay", "5", text)

    def panel0(self):
        return self.w.panel_texts()[0]

    def connect(self):
        self.click("BtnConnect")
        self.wait(lambda: self.panel0() not in ("", "正在建立連接....", "已關閉套接字！！")
                  or self.w.open_boxes(), 8)
        text = self.panel0()
        self.statuses.append(text)
        return text.startswith("連接成功")

    def disconnect(self):
        self.click("BtnClose")
        self.wait(lambda: self.panel0() == "已關閉套接字！！" or self.w.open_boxes(), 5)

    def log_lines(self):
        text = self.w.shown("MemoReceive")
        return text.split("\n") if text else []

    # -- the phases ------------------------------------------------------------------

    def udp_phase(self):
        local, dest, _, _ = self.ports
        receiver = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        receiver.bind(("127.0.0.1", dest))
        if not self.connect():
            receiver.close()
            return
        # 10,000 frames from two senders, in bursts the window's buffer holds.
        senders = {}
        for prefix in (b"ua", b"ub"):
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
            s.bind(("127.0.0.1", 0))
            senders[prefix] = s
            self.sent_texts[prefix] = []
        for burst in range(20):
            for prefix, s in senders.items():
                for i in range(burst * 250, burst * 250 + 250):
                    text = prefix + b"%05d" % i
                    self.sent_texts[prefix].append(text)
                    try:
                        s.sendto(frame(i, text), ("127.0.0.1", local))
                    except OSError:
                        pass
            time.sleep(0.01)
        # Once the last datagram is shown, every Send goes to its sender.
        all_read = self.wait(lambda: self.log_lines()[-1:] == [b"ub04999".decode()], 6)
        # 1,000 Sends: they go to the last sender.
        self.dismiss_boxes()
        x, y, width, height = self.t.screen_rect("BtnSend")
        self.desktop.xdotool("mousemove", x + width // 2, y + height // 2, "click", "--repeat",
                             "1000", "--delay", "1", "1")
        got = self.receive_frames(senders[b"ub"], 1000, 4)
        self.check_sent(got, "UDP")
        if all_read:
            self.check_none_sent([senders[b"ua"]], "UDP, to the earlier sender")
        for s in senders.values():
            s.close()
        receiver.close()
        self.disconnect()

    def receive_frames(self, sock, count, timeout):
        """What arrives on sock until `count` frames' bytes came (a stream joins
        frames in one read) or the time is up: the reads, as they came."""
        sock.setblocking(False)
        blocks = []
        received = 0
        deadline = time.monotonic() + timeout * SLOW
        while received < count * 124 and time.monotonic() < deadline:
            ready, _, _ = select.select([sock], [], [], 0.1)
            if not ready:
                continue
            try:
                data = sock.recv(65536)
            except (BlockingIOError, ConnectionError):
                continue
            if not data:
                break  # a stream's end
            blocks.append(data)
            received += len(data)
        return blocks

    def check_none_sent(self, sockets, what):
        """Sockets the window's Sends must not have reached: whatever waits on
        them is a frame sent to the wrong peer."""
        for sock in sockets:
            sock.setblocking(False)
            while True:
                try:
                    data = sock.recv(65536)
                except OSError:  # nothing waits (or the peer has gone)
                    break
                if not data:
                    break
                self.outcome.wrong_frames += max(1, len(data) // 124)
                if len(self.outcome.notes) < 6:
                    self.outcome.notes.append(f"{what}: {len(data)} bytes sent there")

    def check_sent(self, blocks, what):
        """Frames the window sent: whole, and in Index order."""
        data = b"".join(blocks)
        self.outcome.sent_out += len(data) // 124
        previous = -1
        for at in range(0, len(data) - len(data) % 124, 124):
            block = data[at:at + 124]
            index = int.from_bytes(block[1:3], "little")
            if block[0] != 2 or block[3] != 3 or (previous >= 0 and index != (previous + 1) % 65536
                                                  and index <= previous):
                self.outcome.wrong_frames += 1
            previous = index
        if len(data) % 124:
            self.outcome.notes.append(f"{what}: {len(data) % 124} bytes of a frame sent")

    def server_phase(self):
        _, _, server, _ = self.ports
        self.click("RBTCP")
        self.click("RBServer")
        self.type_into("EditHostPort", str(server))
        self.wait(lambda: self.w.shown("EditHostPort") == str(server), 3)
        if not self.connect():
            return
        clients = []  # (prefix, socket) of the connections open

        def join(numbers):
            joined = []
            for c in numbers:
                try:
                    s = socket.create_connection(("127.0.0.1", server), timeout=2)
                except OSError:
                    continue
                prefix = b"c%02d-" % c
                self.sent_texts[prefix] = []
                joined.append((prefix, s))
            clients.extend(joined)
            return joined

        def send_frames(senders, count):
            for i in range(count):
                for prefix, s in senders:
                    text = prefix + b"%03d" % i
                    self.sent_texts[prefix].append(text)
                    try:
                        s.sendall(frame(i, text))
                    except OSError:
                        pass

        # 20 clients send 50 frames each; 5 of them leave.
        send_frames(join(range(20)), 50)
        for prefix, s in clients[:5]:
            s.close()
        del clients[:5]
        # Three more come once the window has seen them go: they are accepted
        # into the freed slots. One leaves as soon as its frames are out, so
        # that its close can come while they still wait.
        self.wait(lambda: self.w.panel_texts()[2] == f"共有：{len(clients)}個連接", 3)
        late = join(range(20, 23))
        send_frames(late, 50)
        if late:
            late[0][1].close()
            clients.remove(late[0])
        self.reply_to_a_client(clients)
        time.sleep(0.5 * SLOW)
        self.disconnect()
        for prefix, s in clients:
            s.close()

    def reply_to_a_client(self, clients):
        """Sends to the first connection in the target list: it gets them, whole
        and in order; no other connection gets anything."""
        if not self.wait(lambda: self.w.target_items(), 3):
            return
        item = self.w.target_items()[0]
        port = int(item.rsplit("端口:", 1)[1])
        picked = [s for _, s in clients if s.getsockname()[1] == port]
        if not picked:
            self.outcome.notes.append(f"server: {item!r} is no client's")
            return
        self.dismiss_boxes()
        self.w.pick_target(item)
        x, y, width, height = self.t.screen_rect("BtnSend")
        self.desktop.xdotool("mousemove", x + width // 2, y + height // 2, "click", "--repeat",
                             "20", "--delay", "5", "1")
        self.check_sent(self.receive_frames(picked[0], 20, 2), "TCP server")
        self.check_none_sent([s for _, s in clients if s is not picked[0]],
                             "TCP server, to a client not picked")

    def client_phase(self):
        _, _, _, remote = self.ports
        listener = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind(("127.0.0.1", remote))
        listener.listen(4)
        try:
            self.click("RBClient")
            self.type_into("EditRemotePort", str(remote))
            self.wait(lambda: self.w.shown("EditRemotePort") == str(remote), 3)
            if not self.connect():
                return
            listener.settimeout(2)
            try:
                peer, _ = listener.accept()
            except OSError:
                return
            self.sent_texts[b"t-"] = []
            for i in range(100):
                text = b"t-%03d" % i
                self.sent_texts[b"t-"].append(text)
                try:
                    peer.sendall(frame(i, text))
                except OSError:
                    break
            self.dismiss_boxes()
            x, y, width, height = self.t.screen_rect("BtnSend")
            self.desktop.xdotool("mousemove", x + width // 2, y + height // 2, "click", "--repeat",
                                 "20", "--delay", "5", "1")
            self.check_sent(self.receive_frames(peer, 20, 2), "TCP client")
            self.disconnect()
            peer.close()
        finally:
            listener.close()

    def edit_phase(self):
        self.click("RBUDP")
        for name, value, key in (("EditHostPort", "4321", "LocalPort"),
                                 ("EditRemoteHost", "127.0.0.2", "RemoteHost"),
                                 ("EditRemotePort", "4322", "RemotePort")):
            self.allow(key, value)
            # Every prefix of the typed text is written on its way.
            for end in range(len(value) + 1):
                self.allow(key, value[:end])
            self.type_into(name, value)
        self.click("ChkBind")
        self.click("ChkBind")
        self.dismiss_boxes()

    # -- the checks ------------------------------------------------------------------

    def check_log(self):
        if not self.alive():
            return
        try:
            lines = self.log_lines()
        except Exception as error:
            self.outcome.notes.append(f"log unreadable: {error}")
            return
        self.outcome.shown = len(lines)
        position = {}
        for prefix, texts in self.sent_texts.items():
            position[prefix] = {t.decode(): n for n, t in enumerate(texts)}
        last = {}
        for line in lines:
            # The log's own note line on frames it could not store.
            if not line or re.match(r"^\[\d+ frames? not shown", line):
                continue
            match = re.match(r"^(ua|ub|c\d\d-|t-)", line)
            prefix = match.group(1).encode() if match else None
            if prefix is None or line not in position.get(prefix, {}):
                self.outcome.wrong_frames += 1
                if len(self.outcome.notes) < 6:
                    self.outcome.notes.append(f"log line not sent: {line[:40]!r}")
                continue
            n = position[prefix][line]
            if n <= last.get(prefix, -1):
                self.outcome.wrong_frames += 1
                if len(self.outcome.notes) < 6:
                    self.outcome.notes.append(f"out of order: {line!r}")
            last[prefix] = n

    def close_window(self):
        if self.alive():
            self.dismiss_boxes()
            try:
                self.desktop.close_window(self.w.window)
            except Exception as error:
                self.outcome.notes.append(f"close: {error}")
        limit = max(2.0, RUN_LIMIT * SLOW - self.elapsed())
        self.finish_process(None, limit)

    def finish_process(self, note, limit=10.0):
        process = self.w.process if hasattr(self, "w") else None
        if process is None:
            # The window never came: find the process the driver started.
            process = self.desktop.processes[-1][0]
        if note:
            self.outcome.notes.append(note)
        try:
            process.wait(timeout=limit)
        except subprocess.TimeoutExpired:
            self.outcome.hang = True
            # A box still open keeps the window: that is a hang as well.
            process.kill()
            process.wait()
        if exit_was_crash(process.returncode) and not self.outcome.hang:
            self.outcome.crash = True
            self.outcome.notes.append(f"exit status {process.returncode}")
        self.check_reports()

    def check_settings(self):
        try:
            parser = configparser.ConfigParser(interpolation=None, strict=True)
            parser.optionxform = str.lower
            with open(self.settings_path, encoding="utf-8") as f:
                parser.read_file(f)
            section = next(s for s in parser.sections() if s.lower() == "setting")
            values = dict(parser[section].items())
        except Exception as error:
            self.outcome.settings_lost = True
            self.outcome.notes.append(f"settings unreadable: {error}")
            return
        for key, value in values.items():
            if value not in self.written.get(key, set()):
                self.outcome.settings_lost = True
                self.outcome.notes.append(f"settings: {key}={value!r} never written")
        for key in ("localport", "remoteport", "remotehost", "tcpstatus", "serverstatus",
                    "bindstatus"):
            if key not in values:
                self.outcome.settings_lost = True
                self.outcome.notes.append(f"settings: {key} lost")

    def check_reports(self):
        """A failure the program promises to show. A settings write that did not
        reach the file is shown in a message box: so the file's final values are
        those of the scenario's last edits, or a box said "Unable to write to".
        A link that could not be opened (its socket, bind, listen or connect
        failed) is shown in status panel 0."""
        if self.final_values is not None and self.final_values != self.expected_final:
            self.outcome.owed_report = True
            self.outcome.reported = any("Unable to write to" in b for b in self.boxes)
            if not self.outcome.reported:
                self.outcome.notes.append(f"settings {self.final_values} after the edits, "
                                          f"no box")
        call = self.outcome.call
        for inner, chain in self.outcome.sites:
            if (any("OpenLink" in f for f in chain) and call in ("socket", "bind", "listen",
                                                                  "connect")
                    and self.outcome.errno_name != "EINTR"):
                self.outcome.owed_report = True
                self.outcome.reported = "創建套接字失敗!!" in self.statuses

    def read_final_values(self):
        """The settings as the scenario's edits left them, read before the close."""
        self.final_values = None
        try:
            values = self.w.settings()
        except Exception as error:
            self.outcome.notes.append(f"settings unreadable before the close: {error}")
            return
        self.final_values = {k: values.get(k) for k in self.expected_final}


# -- the peer -------------------------------------------------------------------------

def peer_runs(peer, env, outcome, workdir):
    """The peer's roles in pairs, the faulty one beside a clean one: each run
    ends by itself in time, with a documented status and only frames sent."""
    from harness import free_port

    roles = []
    port = free_port()
    roles.append(([peer, "udp-listen", "127.0.0.1", port, "--expect", 200, "--timeout", 5,
                   "--json"],
                  [peer, "udp-send", "127.0.0.1", port, "--count", 200, "--rate", 20000,
                   "--text", "udp"]))
    port = free_port()
    roles.append(([peer, "tcp-listen", "127.0.0.1", port, "--expect", 400, "--timeout", 5,
                   "--json"],
                  [peer, "tcp-connect", "127.0.0.1", port, "--clients", 4, "--count", 100,
                   "--text", "tcp"]))
    for listen_argv, send_argv in roles:
        for faulty in (0, 1):
            listen = subprocess.Popen(
                [str(a) for a in listen_argv], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                env=env if faulty == 0 else clean_env(env))
            wait_listening(listen)
            sender = subprocess.Popen([str(a) for a in send_argv], stdout=subprocess.DEVNULL,
                                      stderr=subprocess.PIPE,
                                      env=env if faulty == 1 else clean_env(env))
            for process, name in ((sender, send_argv[1]), (listen, listen_argv[1])):
                try:
                    out, _ = process.communicate(timeout=RUN_LIMIT * SLOW)
                except subprocess.TimeoutExpired:
                    outcome.hang = True
                    outcome.notes.append(f"{name} did not end")
                    process.kill()
                    out, _ = process.communicate()
                code = process.returncode
                if code not in (0, 1, 2, 3, 130) or exit_was_crash(code):
                    outcome.crash = True
                    outcome.notes.append(f"{name} exit status {code}")
                if process is listen and out:
                    check_peer_frames(out, outcome)


def clean_env(env):
    return {k: v for k, v in env.items() if not k.startswith("WIRELET_FAULT_")
            and k != "LD_PRELOAD"}


def wait_listening(process):
    """What the process wrote on stderr up to its "listening on" line (or up to
    its end, or 5 s): the caller reads the rest."""
    deadline = time.monotonic() + 5 * SLOW
    seen = b""
    os.set_blocking(process.stderr.fileno(), False)
    while time.monotonic() < deadline and b"listening on" not in seen:
        ended = process.poll() is not None
        try:
            seen += process.stderr.read() or b""
        except (BlockingIOError, TypeError):
            pass
        if ended:
            break
        time.sleep(0.02)
    os.set_blocking(process.stderr.fileno(), True)
    return seen


def check_peer_frames(out, outcome):
    import json

    last = {}
    for line in out.splitlines():
        try:
            record = json.loads(line)
        except ValueError:
            outcome.wrong_frames += 1
            continue
        key = record.get("conn") or record.get("from")
        whole = record.get("size") == 124
        # A connection's end can cut its last frame: the rest shown is the head
        # of a frame that was sent.
        data = record.get("bytes_hex", "")
        head = (not whole and record.get("conn") and data.startswith("02")
                and (len(data) < 8 or frame(record.get("index", 0), b"tcp").hex().startswith(data)))
        # A head may stop before the text, or inside it: its bytes tell.
        if not (head or (whole and record.get("text") in ("udp", "tcp"))):
            outcome.wrong_frames += 1
            if len(outcome.notes) < 6:
                outcome.notes.append(f"frame not sent: {line[:160]!r}")
            continue
        if record["index"] <= last.get(key, -1):
            outcome.wrong_frames += 1
            if len(outcome.notes) < 6:
                outcome.notes.append(f"out of order: {line[:160]!r}")
        last[key] = record["index"]


# -- the relay ------------------------------------------------------------------------

RELAY_CLIENTS = 3   # clients through the relay at once
RELAY_FRAMES = 300  # frames each sends; the device answers every one
RELAY_BURST = 20    # frames a client sends before the next one's turn

# The relay's lines on stderr that tell of no failure: where it listens, a
# client's arrival, its onward connection made, an orderly close (FIN) of
# either end, its counts at the end.
RELAY_ROUTINE = re.compile(r"^[^:]+: (listening on |client #\d+ [\d.]+:\d+$|relayed \d+ frames |"
                           r"client #\d+: connected to |"
                           r"client #\d+: the (client|destination) closed its end \(FIN\)$|"
                           r"(up|down): )")


def reply_to(data):
    """The device's answer to a frame: its head, and its text marked."""
    return data[:4] + (b"r" + data[4:])[:120]


class RelayRun:
    """One run of `wirelet-peer relay` (UDP or, with tcp, TCP) between clients
    and a device that answers each frame, both of them sockets of this process:
    the fault is in the relay alone. Without impairments the relay must pass
    exactly what was sent, each way, in order per client, or less of it when a
    fault cut a datagram or a flow short, and then say so: a message on stderr
    (which an exit status other than 0 owes in any case) or, over TCP, the
    flow reset."""

    def __init__(self, peer, env, outcome, tcp):
        self.peer, self.env, self.outcome, self.tcp = peer, env, outcome, tcp
        self.frames = {}      # client prefix -> the frames it means to send, in order
        self.sent = {}        # client prefix -> how many of them left it
        self.at_device = []   # UDP: datagrams in arrival; TCP: [stream bytes] per connection
        self.replies = {}     # client prefix -> datagrams (UDP) or stream bytes (TCP)
        self.reset = set()    # client prefixes whose connection was reset
        self.stop = threading.Event()

    def note(self, text):
        if len(self.outcome.notes) < 6:
            self.outcome.notes.append(text)

    def run(self):
        kind = socket.SOCK_STREAM if self.tcp else socket.SOCK_DGRAM
        device = socket.socket(socket.AF_INET, kind)
        device.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
        device.bind(("127.0.0.1", 0))
        if self.tcp:
            device.listen(16)
        started = time.monotonic()
        relay = subprocess.Popen(
            [self.peer, "relay", "127.0.0.1", "0", "127.0.0.1", str(device.getsockname()[1]),
             *(["--tcp"] if self.tcp else []), "--timeout", str(SLOW)],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=self.env)
        errors = wait_listening(relay)
        found = re.search(rb"listening on [\d.]+:(\d+)", errors)
        serving = threading.Thread(target=self.serve_tcp if self.tcp else self.serve_udp,
                                   args=(device,), daemon=True)
        serving.start()
        try:
            if found:
                (self.tcp_clients if self.tcp else self.udp_clients)(int(found.group(1)))
            try:
                errors += relay.communicate(timeout=max(2.0, RUN_LIMIT * SLOW
                                                        - (time.monotonic() - started)))[1]
            except subprocess.TimeoutExpired:
                self.outcome.hang = True
                self.note("the relay did not end")
                relay.kill()
                errors += relay.communicate()[1]
        finally:
            self.stop.set()
            serving.join(5)
            device.close()
        code = relay.returncode
        if not self.outcome.hang and (code not in (0, 1, 2, 3, 130) or exit_was_crash(code)):
            self.outcome.crash = True
            self.note(f"relay exit status {code}")
        failures = [line for line in errors.decode(errors="replace").splitlines()
                    if line and not RELAY_ROUTINE.match(line)]
        lost = self.check_frames()
        if lost or code != 0:
            self.outcome.owed_report = True
            # A reset is the report of a flow it cut; an exit status needs its message.
            told = set(lost) <= self.reset and code == 0
            self.outcome.reported = bool(failures) or told
            self.note(f"exit {code}, short: {b', '.join(lost).decode() or 'none'}; "
                      f"{failures[0][:120] if failures else 'no message'}")
        self.outcome.completed = not lost and code == 0 and not failures

    # -- the device -----------------------------------------------------------------

    def serve_udp(self, device):
        device.setblocking(False)
        while not self.stop.is_set():
            if not select.select([device], [], [], 0.05)[0]:
                continue
            for _ in range(64):
                try:
                    data, sender = device.recvfrom(65536)
                except BlockingIOError:
                    break
                except OSError:  # a port-unreachable for an answer sent before
                    continue
                self.at_device.append(data)
                try:
                    device.sendto(reply_to(data), sender)
                except OSError:
                    pass

    def serve_tcp(self, listener):
        listener.setblocking(False)
        streams = {}  # connection -> its bytes (an entry of at_device)
        while not self.stop.is_set():
            ready = select.select([listener, *streams], [], [], 0.05)[0]
            for sock in ready:
                if sock is listener:
                    try:
                        connection, _ = listener.accept()
                    except OSError:
                        continue
                    connection.settimeout(2)
                    streams[connection] = bytearray()
                    self.at_device.append(streams[connection])
                    continue
                stream = streams[sock]
                try:
                    data = sock.recv(65536)
                except OSError:  # reset
                    data = b""
                if not data:  # its end: this side ends as well
                    del streams[sock]
                    sock.close()
                    continue
                whole = len(stream) // 124
                stream += data
                try:
                    for at in range(whole * 124, len(stream) - 123, 124):
                        sock.sendall(reply_to(bytes(stream[at:at + 124])))
                except OSError:
                    pass
        for sock in streams:
            sock.close()

    # -- the clients ----------------------------------------------------------------

    def make_frames(self, letter):
        for n in range(RELAY_CLIENTS):
            prefix = b"%s%d-" % (letter, n)
            self.frames[prefix] = [frame(i, prefix + b"%04d" % i) for i in range(RELAY_FRAMES)]
            self.sent[prefix] = 0
        return list(self.frames)

    def udp_clients(self, port):
        clients = {}
        for prefix in self.make_frames(b"u"):
            s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
            s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4 << 20)
            s.bind(("127.0.0.1", 0))
            s.setblocking(False)
            clients[s] = prefix
            self.replies[prefix] = []

        def take(wait):
            came = False
            for s in select.select(list(clients), [], [], wait)[0]:
                while True:
                    try:
                        self.replies[clients[s]].append(s.recv(65536))
                        came = True
                    except OSError:  # none waiting (or a refusal: the relay has gone)
                        break
            return came

        for at in range(0, RELAY_FRAMES, RELAY_BURST):
            for s, prefix in clients.items():
                for data in self.frames[prefix][at:at + RELAY_BURST]:
                    try:
                        s.sendto(data, ("127.0.0.1", port))
                        self.sent[prefix] += 1
                    except OSError:
                        pass
            take(0.005)
        self.take_until_quiet(take, lambda: all(len(self.replies[p]) >= self.sent[p]
                                                for p in self.frames))
        for s in clients:
            s.close()

    def tcp_clients(self, port):
        clients = {}
        for prefix in self.make_frames(b"t"):
            self.replies[prefix] = bytearray()
            try:
                s = socket.create_connection(("127.0.0.1", port), timeout=2)
            except OSError as error:
                self.note(f"{prefix.decode()} cannot connect: {error}")
                continue
            clients[s] = prefix
        open_ = dict(clients)

        def take(wait):
            came = False
            for s in select.select(list(open_), [], [], wait)[0]:
                prefix = open_[s]
                try:
                    data = s.recv(65536)
                except ConnectionResetError:
                    self.reset.add(prefix)
                    data = b""
                except OSError:
                    continue
                if not data:
                    del open_[s]
                    continue
                self.replies[prefix] += data
                came = True
            return came

        for at in range(0, RELAY_FRAMES, RELAY_BURST):
            for s, prefix in clients.items():
                if s not in open_:
                    continue
                try:
                    s.sendall(b"".join(self.frames[prefix][at:at + RELAY_BURST]))
                    self.sent[prefix] = at + RELAY_BURST
                except ConnectionResetError:
                    self.reset.add(prefix)
                except OSError:
                    pass
            take(0.005)
        for s in open_:
            try:
                s.shutdown(socket.SHUT_WR)
            except OSError:
                pass
        # Every flow ends: its replies, then the relay's end of the stream.
        self.take_until_quiet(take, lambda: not open_)
        for s in clients:
            s.close()

    @staticmethod
    def take_until_quiet(take, done):
        quiet_until = time.monotonic() + 2 * SLOW
        while not done() and time.monotonic() < quiet_until:
            if take(0.05):
                quiet_until = time.monotonic() + 2 * SLOW

    # -- the checks -----------------------------------------------------------------

    def check_frames(self):
        """Counts the frames that were not sent or came out of order as wrong;
        returns the clients that got back less than they sent."""
        if self.tcp:
            at_device = {}
            for stream in self.at_device:
                prefix = bytes(stream[4:7])
                if len(stream) < 7 and any(f[0].startswith(stream) for f in self.frames.values()):
                    continue  # cut before it told whose it is: nothing whole came
                if prefix not in self.frames or prefix in at_device:
                    self.wrong(f"a connection to the device carries {bytes(stream[:12])!r}")
                    continue
                at_device[prefix] = self.stream_count(stream, self.frames[prefix], "to the device")
        else:
            at_device = self.datagram_counts(self.at_device, lambda data: data[4:7], self.frames,
                                             "to the device")
        lost = []
        for prefix, frames in self.frames.items():
            answers = [reply_to(f) for f in frames]
            if self.tcp:
                back = self.stream_count(self.replies[prefix], answers, "to the client")
            else:
                back = self.datagram_counts(self.replies[prefix], lambda data: prefix,
                                            {prefix: answers}, "to the client").get(prefix, 0)
            if at_device.get(prefix, 0) < self.sent[prefix] or back < at_device.get(prefix, 0):
                lost.append(prefix)
        return lost

    def wrong(self, text):
        self.outcome.wrong_frames += 1
        self.note(text)

    def datagram_counts(self, datagrams, sender_of, expected, what):
        """Datagrams, each one of its sender's frames after those before it:
        how many came per sender."""
        position = {p: {f: n for n, f in enumerate(frames)} for p, frames in expected.items()}
        last, counts = {}, {}
        for data in datagrams:
            sender = sender_of(data)
            n = position.get(sender, {}).get(data)
            if n is None:
                self.wrong(f"{what}: not sent: {data[:12]!r}")
            elif n <= last.get(sender, -1):
                self.wrong(f"{what}: again or out of order: {data[:12]!r}")
            else:
                last[sender] = n
                counts[sender] = counts.get(sender, 0) + 1
        return counts

    def stream_count(self, stream, expected, what):
        """A stream: the expected frames from the first, the last perhaps cut
        short by the flow's end. How many came whole."""
        whole = len(stream) // 124
        for n in range(whole):
            if n >= len(expected) or stream[n * 124:(n + 1) * 124] != expected[n]:
                self.wrong(f"{what}: frame {n} is {bytes(stream[n * 124:n * 124 + 12])!r}")
                return n
        rest = bytes(stream[whole * 124:])
        if rest and (whole >= len(expected) or not expected[whole].startswith(rest)):
            self.wrong(f"{what}: a rest of {len(rest)} bytes not sent")
        return whole


# -- running the table ------------------------------------------------------------------

_desktop = None


_worker_failure = None


def _worker_start():
    global _desktop, _worker_failure
    import harness

    artifacts = os.path.join(os.environ["WIRELET_E2E_ARTIFACTS"], f"faults-{os.getpid()}")
    try:
        _desktop = harness.Desktop(artifacts)
    except Exception as error:
        # A pool replaces a worker whose start fails, without end: this one
        # starts and fails each run it is given instead, which ends the table.
        _worker_failure = f"the worker's desktop did not start: {error!r}"
        return
    # The worker's X server and buses end with the worker: a worker that the
    # pool lets end (close and join, never terminate) runs this on its way out.
    multiprocessing.util.Finalize(None, _desktop.close, exitpriority=10)


def fault_environment(base, call, errno_name, nth, report):
    env = dict(base)
    env["LD_PRELOAD"] = os.environ["WIRELET_FAULT_LIBRARY"]
    env["WIRELET_FAULT_REPORT"] = report
    if call:
        env["WIRELET_FAULT_CALL"] = call
        env["WIRELET_FAULT_ERRNO"] = errno_name
        env["WIRELET_FAULT_NTH"] = str(nth)
    if SANITIZED:
        # The injector comes before the sanitizer's runtime; a finding aborts,
        # so that it cannot pass for an ordinary exit status.
        options = os.environ.get("ASAN_OPTIONS", "")
        env["ASAN_OPTIONS"] = ((options + ":" if options else "")
                               + "verify_asan_link_order=0:abort_on_error=1")
        options = os.environ.get("UBSAN_OPTIONS", "")
        env["UBSAN_OPTIONS"] = (options + ":" if options else "") + "halt_on_error=1:abort_on_error=1"
    return env


def sites_of(binary, addresses):
    """The functions (inlined ones too) at the return addresses of failed calls."""
    if not addresses:
        return []
    result = subprocess.run(["addr2line", "-f", "-C", "-i", "-e", binary, *addresses],
                            capture_output=True, text=True, timeout=60)
    return result.stdout.splitlines()


def run_one(task):
    if _desktop is None:
        raise RuntimeError(_worker_failure)
    kind, call, errno_name, nth = task
    outcome = Outcome(kind, call, errno_name, nth)
    workdir = tempfile.mkdtemp(prefix="wirelet-faults-", dir=_desktop.tmp)
    report = os.path.join(workdir, "report")
    sites_file = os.path.join(workdir, "sites")
    base = {"WIRELET_FAULT_SITES": sites_file}
    outcome.sites = []
    if kind == "window":
        env = fault_environment(base, call, errno_name, nth, report)
        if os.environ.get("WIRELET_FAULTS_VERBOSE") == "1":
            outcome.notes.append(f"work in {workdir}")
        scenario = WindowScenario(_desktop, workdir, env, outcome)
        # The sites are known only once the run has ended: read them in
        # check_reports through the outcome.
        original = scenario.check_reports

        def with_sites():
            outcome.sites = read_sites(os.environ["WIRELET_BINARY"], sites_file)
            if os.environ.get("WIRELET_FAULTS_VERBOSE") == "1":
                for inner, chain in outcome.sites:
                    outcome.notes.append("site: " + " < ".join(chain[:10]))
            original()

        scenario.check_reports = with_sites
        try:
            scenario.run()
        except Exception as error:
            outcome.notes.append(f"driver: {error}")
        outcome.completed = scenario.completed
        # The run's own processes end with it; the X server and the bus stay
        # for the worker's next run.
        for entry in list(_desktop.processes[2:]):
            process = entry[0]
            if process.poll() is None:
                process.kill()
                process.wait()
            _desktop.processes.remove(entry)
    elif kind == "peer":
        env = fault_environment(dict(os.environ, **base), call, errno_name, nth, report)
        peer_runs(os.environ["WIRELET_PEER"], env, outcome, workdir)
    else:
        env = fault_environment(dict(os.environ, **base), call, errno_name, nth, report)
        RelayRun(os.environ["WIRELET_PEER"], env, outcome, kind == "relay-tcp").run()
    outcome.uses = report_of(report)
    outcome.fired = outcome.uses.get(call, (0, 0))[1] > 0 if call else False
    return outcome


def read_sites(binary, path):
    """For each failed use: the functions at its call (innermost first, inlined
    ones included), then those of the callers above it, as addr2line names them."""
    try:
        with open(path) as f:
            lines = [line.split()[1:] for line in f if len(line.split()) > 1]
    except FileNotFoundError:
        return []
    sites = []
    for addresses in lines:
        inner = [n for n in sites_of(binary, addresses[:1]) if not n.startswith("/")]
        outer = [n for n in sites_of(binary, addresses[1:]) if not n.startswith("/")]
        sites.append((inner, inner + outer))
    return sites


def plan(counts):
    """The runs: (kind, call, errno, nth), for the kinds counted (by the clean
    run of each: {kind: {call: (uses, failures)}})."""
    only = os.environ.get("WIRELET_FAULTS_ONLY")
    tasks = []
    for kind, uses_of in counts.items():
        if only:
            parts = only.split(":")
            call = parts[0]
            errnos = [parts[1]] if len(parts) > 1 else CALLS[call]
            uses = uses_of.get(call, (0, 0))[0]
            nths = [int(parts[2])] if len(parts) > 2 else uses_to_try(uses)
            tasks += [(kind, call, e, n) for e in errnos for n in nths]
            continue
        if FULL:
            pairs = [(c, e) for c, errnos in CALLS.items() for e in errnos]
        else:
            pairs = RELAY_SAMPLE.get(kind, SAMPLE)
        for call, errno_name in pairs:
            uses = uses_of.get(call, (0, 0))[0]
            if uses == 0:
                continue
            nths = uses_to_try(uses) if FULL else [max(1, uses // 2)]
            tasks += [(kind, call, errno_name, n) for n in nths]
    return tasks


def uses_to_try(uses):
    return sorted({1, max(1, uses // 2), max(1, uses)}) if uses else []


def print_table(outcomes, counts):
    rows = {}
    for o in outcomes:
        row = rows.setdefault((o.kind, o.call, o.errno_name), [0] * 8)
        row[0] += 1
        row[1] += o.fired
        row[2] += o.crash
        row[3] += o.hang
        row[4] += 1 if o.wrong_frames else 0
        row[5] += o.settings_lost
        row[6] += o.owed_report
        row[7] += o.owed_report and o.reported
    header = (f"{'run':9} {'call':10} {'errno':13} {'runs':>4} {'fired':>5} {'crash':>5} "
              f"{'hang':>4} {'wrong frames':>12} {'settings lost':>13} reported as promised")
    print("figure: faults injected, per call and errno")
    print(header)
    for (kind, call, errno_name), r in sorted(rows.items()):
        promised = f"{r[7]}/{r[6]}" if r[6] else "-"
        print(f"{kind:9} {call:10} {errno_name:13} {r[0]:>4} {r[1]:>5} {r[2]:>5} {r[3]:>4} "
              f"{r[4]:>12} {r[5]:>13} {promised}")
    totals = [sum(r[i] for r in rows.values()) for i in range(8)]
    print(f"{'all':9} {'':10} {'':13} {totals[0]:>4} {totals[1]:>5} {totals[2]:>5} "
          f"{totals[3]:>4} {totals[4]:>12} {totals[5]:>13} {totals[7]}/{totals[6]}")
    for kind, c in counts.items():
        used = ", ".join(f"{k} {v[0]}" for k, v in sorted(c.items()) if v[0])
        print(f"uses of a clean {kind} run: {used}")
        unused = ", ".join(call for call in CALLS if not c.get(call, (0, 0))[0])
        print(f"not used by a clean {kind} run, so not failed there: {unused or 'none'}")
    return totals


def main():
    for name in ("WIRELET_BINARY", "WIRELET_PEER", "WIRELET_FAULT_LIBRARY",
                 "WIRELET_E2E_ARTIFACTS"):
        if name not in os.environ:
            sys.exit(f"faults.py: {name} is not set")
    multiprocessing.set_start_method("fork")
    workers = max(1, min(int(os.environ.get("WIRELET_JOBS", "4")), 8))
    kinds = [k for k in os.environ.get("WIRELET_FAULTS_KINDS", ",".join(KINDS)).split(",") if k]
    unknown = set(kinds) - set(KINDS)
    if unknown:
        sys.exit(f"faults.py: no kind of run {', '.join(sorted(unknown))}")
    pool = multiprocessing.Pool(workers, initializer=_worker_start)
    try:
        # The clean runs: how often each call is used, for choosing N.
        clean = pool.map(run_one, [(kind, None, None, 0) for kind in kinds])
        for o in clean:
            # A clean run must go all the way, or the table would say nothing:
            # the window's scenario and the relay's have passed everything.
            through = o.uses and (o.kind == "peer" or (o.completed and (o.kind != "window"
                                                                        or o.shown > 0)))
            if o.failed() or not through:
                print("a run without faults did not go through its scenario:", o.line())
                sys.exit(1)
        counts = {o.kind: o.uses for o in clean}
        tasks = plan(counts)
        print(f"{len(tasks)} runs with a fault, {workers} at a time", flush=True)
        outcomes = []
        for outcome in pool.imap_unordered(run_one, tasks):
            outcomes.append(outcome)
            if outcome.failed() or os.environ.get("WIRELET_FAULTS_VERBOSE") == "1":
                print(outcome.line(), flush=True)
    finally:
        # Not terminate: a killed worker would leave its desktop behind.
        pool.close()
        pool.join()
    totals = print_table(outcomes, counts)
    figures = os.environ.get("WIRELET_SOAK_FIGURES")
    if figures:
        os.makedirs(figures, exist_ok=True)
        with open(os.path.join(figures, "faults.txt"), "w") as f:
            f.write(f"faults: {totals[0]} runs, {totals[1]} fired, {totals[2]} crashes, "
                    f"{totals[3]} hangs, {totals[4]} with wrong frames, {totals[5]} with "
                    f"settings lost, reported {totals[7]}/{totals[6]}\n")
    bad = totals[2] or totals[3] or totals[4] or totals[5] or totals[7] != totals[6]
    print("faults: FAILED" if bad else "faults: every run survived")
    sys.exit(1 if bad else 0)


if __name__ == "__main__":
    main()
