"""Tests of the Wireshark dissector tools/wireshark/wirelet.lua, run by tshark.

Every case decodes a capture with `tshark -X lua_script:wirelet.lua` and
compares every field of every frame with what was sent: the bytes the test
sent or told wirelet-peer to send, and the frame as wirelet-peer printed it
(--json) on the receiving side.

  fixtures   the committed captures in fixtures/ (made by --record): by
             heuristic, by the port preferences, by Decode As, with the gap
             preference; one and two passes. Runs everywhere tshark runs.
  live_udp   live UDP traffic between wirelet-peer instances on loopback
  live_tcp   live TCP traffic: wirelet-peer as server and as client, Python
             clients for a write of 10.5 frames and stream ends inside a frame
             (FIN, RST, the end of the capture)
  live_tcp_split  streams whose first frame is split across their first two
             segments (60 + 64 bytes, 4 + 120), found by the heuristic
  live_window  the real window, driven as tests/e2e drives it, against
             wirelet-peer in the window's three modes (UDP, TCP server, client)
  loaded_twice  a fixture decoded with the dissector loaded a second time (a
             second -X, or a copy in the user's plugins folder): quiet, and
             every field as before

The live cases capture with dumpcap on `lo` (a capture filter on the test's
own ports) and exit with 77 (a skip to CTest) where capturing is not allowed.

  python3 test_dissector.py CASE      (WIRELET_PEER, WIRELET_BINARY: the binaries)
  python3 test_dissector.py --record [SCENARIO...]
                                      rewrites fixtures/ (those scenarios' only)
                                      from live traffic
"""

import functools
import json
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import xml.etree.ElementTree as ElementTree

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "e2e"))
import harness  # noqa: E402

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
DISSECTOR = os.path.join(ROOT, "tools", "wireshark", "wirelet.lua")
FIXTURES = os.path.join(HERE, "fixtures")
SKIP_STATUS = 77
WAIT = 15.0  # bound of every wait, in seconds

FRAME_SIZE = 124
CONTENT_SIZE = 120
EXPERTS = ("wirelet.opcode.unexpected", "wirelet.command.unexpected", "wirelet.padding.nonzero",
           "wirelet.malformed", "wirelet.short", "wirelet.index.repeat",
           "wirelet.index.decrease", "wirelet.index.gap")


class CaptureUnavailable(Exception):
    pass


# A failure inside a wait ends it at once here: a refused capture is a skip.
wait_until = functools.partial(harness.wait_until, timeout=WAIT, interval=0.02, ignore=())


# -- frames --------------------------------------------------------------------

def build_frame(index, text):
    """A frame as the window and wirelet-peer build one: Content zeroed, "123",
    then the text's bytes over it from byte 0."""
    content = bytearray(CONTENT_SIZE)
    content[0:3] = b"123"
    content[0:len(text)] = text[:CONTENT_SIZE]
    return bytes([2]) + (index % 65536).to_bytes(2, "little") + bytes([3]) + bytes(content)


def raw_frame(opcode, index, command, content):
    return bytes([opcode]) + index.to_bytes(2, "little") + bytes([command]) + \
        content.ljust(CONTENT_SIZE, b"\0")


def escaped(text):
    """The dissector's Content text: UTF-8 kept, bytes that are not UTF-8,
    control bytes and the backslash as \\xHH and \\\\."""
    out = []
    for char in text.decode("utf-8", "surrogateescape"):
        code = ord(char)
        if 0xDC80 <= code <= 0xDCFF:
            out.append(f"\\x{code - 0xDC00:02x}")
        elif char == "\\":
            out.append("\\\\")
        elif code < 0x20 or code == 0x7F:
            out.append(f"\\x{code:02x}")
        else:
            out.append(char)
    return "".join(out)


def expected_decode(record, previous_index, flag_gaps):
    """What the dissector must show for one frame as it was sent: its fields,
    its expert infos and its Info column text. previous_index: the Index of
    the last whole frame before it in its direction (or None)."""
    data = sent_bytes(record)
    size = len(data)
    short = record["transport"] == "tcp" and record.get("end")
    head = data[:FRAME_SIZE]
    whole = size == FRAME_SIZE
    experts = set()
    if not whole:
        experts.add("wirelet.short" if short else "wirelet.malformed")
    if size == 0:
        return {"length": 0, "experts": experts, "info": "[malformed: 0 bytes]",
                "fields": {}}
    padded = head.ljust(FRAME_SIZE, b"\0")
    content = head[4:]
    text = content.split(b"\0", 1)[0]
    padding = content[len(text):]
    opcode, index, command = padded[0], padded[1] | padded[2] << 8, padded[3]
    if padded[0] != 2:
        experts.add("wirelet.opcode.unexpected")
    if len(head) >= 4 and head[3] != 3:
        experts.add("wirelet.command.unexpected")
    if any(padding):
        experts.add("wirelet.padding.nonzero")
    if whole and previous_index is not None:
        step = (index - previous_index) % 65536
        if step == 0:
            experts.add("wirelet.index.repeat")
        elif step >= 32768:
            experts.add("wirelet.index.decrease")
        elif step > 1 and flag_gaps:
            experts.add("wirelet.index.gap")
    fields = {"opcode": opcode, "index": index, "command": command,
              "content": escaped(text), "content_bytes": text.hex()}
    if len(text) < CONTENT_SIZE:
        fields["padding"] = padding.hex()
    if size > FRAME_SIZE:
        fields["excess"] = data[FRAME_SIZE:].hex()
    info = f'Index={index} "{escaped(text)}"'
    if not whole:
        info += f" [{'short frame' if short else 'malformed'}: {size} bytes]"
    return {"length": None if whole else size, "experts": experts, "info": info,
            "fields": fields, "index": index if whole else None}


def check_peer_record(test, record):
    """The receiving peer's decode of a frame agrees with the bytes sent."""
    peer = record.get("peer")
    if not peer:
        return
    data = sent_bytes(record)
    head = data[:FRAME_SIZE].ljust(FRAME_SIZE, b"\0")
    text = head[4:].split(b"\0", 1)[0]
    test.assertEqual((peer["size"], peer["opcode"], peer["index"], peer["command"],
                      peer["text_hex"]),
                     (len(data), head[0], head[1] | head[2] << 8, head[3], text.hex()),
                     f"the peer's decode of {record['from']} -> {record['to']}")


# -- decoding ------------------------------------------------------------------

def tshark_env(home):
    """A home of its own: no personal preferences, and no copy of the plugin
    installed for the user but the ones a case puts there."""
    env = {k: v for k, v in os.environ.items() if not k.startswith("XDG_")}
    env["HOME"] = home
    return env


def run_tshark(arguments, home):
    result = subprocess.run(["tshark", "-n", "-X", f"lua_script:{DISSECTOR}", *arguments],
                            env=tshark_env(home), capture_output=True, timeout=120)
    errors = result.stderr.decode(errors="replace")
    lines = [line for line in errors.splitlines() if "Running as user" not in line]
    if result.returncode != 0 or any("Lua" in line for line in lines):
        raise AssertionError(f"tshark {' '.join(arguments)} failed ({result.returncode}):\n"
                             + "\n".join(lines))
    return result.stdout


def tshark_passes(two_pass):
    # The filter also makes tshark build the tree in its first pass.
    return ["-2", "-Y", "wirelet"] if two_pass else []


def decode(capture, options, two_pass, home):
    """[(packet number, src, dst, transport, [item])] of every packet with a
    Wirelet item; each item a dict of its fields and expert infos."""
    pdml = run_tshark([*tshark_passes(two_pass), "-T", "pdml", "-r", capture, *options], home)
    if b"Lua Error" in pdml:  # an error in a dissector is shown in the tree
        raise AssertionError("Lua errors in the decode:\n" + "\n".join(
            line for line in pdml.decode(errors="replace").splitlines() if "Lua Error" in line))
    packets = []
    for packet in ElementTree.fromstring(pdml).iter("packet"):
        fields = {}
        for field in packet.iter("field"):
            fields.setdefault(field.get("name"), field.get("show"))
        transport = "tcp" if "tcp.srcport" in fields else "udp"
        src = f"{fields['ip.src']}:{fields[transport + '.srcport']}"
        dst = f"{fields['ip.dst']}:{fields[transport + '.dstport']}"
        items = [decoded_item(proto) for proto in packet.iter("proto")
                 if proto.get("name") == "wirelet"]
        if items:
            packets.append((int(fields["frame.number"]), src, dst, transport, items))
    return packets


def decoded_item(proto):
    item = {"fields": {}, "experts": set(), "messages": [], "length": None}
    names = {"wirelet.opcode": "opcode", "wirelet.index": "index", "wirelet.command": "command"}
    for field in proto.iter("field"):
        name = field.get("name")
        if name in names:
            item["fields"][names[name]] = int(field.get("show"))
        elif name == "wirelet.content":
            item["fields"]["content"] = field.get("show")
            item["fields"]["content_bytes"] = field.get("value", "")
        elif name == "wirelet.padding":
            item["fields"]["padding"] = field.get("value", "")
        elif name == "wirelet.excess":
            item["fields"]["excess"] = field.get("value", "")
        elif name == "wirelet.length":
            item["length"] = int(field.get("show"))
        elif name in EXPERTS:
            item["experts"].add(name)
        elif name == "_ws.expert.message":
            item["messages"].append(field.get("show"))
    return item


def info_columns(capture, options, two_pass, home):
    text = run_tshark([*tshark_passes(two_pass), "-T", "fields", "-e", "frame.number",
                       "-e", "_ws.col.Info", "-r", capture, *options], home).decode()
    columns = {}
    for line in text.splitlines():
        number, _, info = line.partition("\t")
        columns[int(number)] = info
    return columns


def check_capture(test, capture, expectation, options=(), two_pass=True, flag_gaps=False,
                  home=None):
    """Decodes the capture and compares every Wirelet item with the frames of
    the expectation, direction by direction, in order."""
    if flag_gaps:
        options = [*options, "-o", "wirelet.flag_gaps:TRUE"]
    packets = decode(capture, options, two_pass, home)
    decoded = {}
    for number, src, dst, transport, items in packets:
        for item in items:
            source, target = src, dst
            if "wirelet.short" in item["experts"]:
                # Shown where its stream ended, maybe in the other side's reset.
                source = item["messages"][-1].split("the stream from ", 1)[1].split(" ")[0]
                target = dst if source == src else src
            decoded.setdefault((transport, source, target), []).append((number, item))

    wanted = {}
    for record in expectation["frames"]:
        if record.get("end") == "capture" and not two_pass:
            continue  # a tail open at the end: known only to a second pass
        wanted.setdefault((record["transport"], record["from"], record["to"]), []).append(record)
    test.assertEqual(sorted(decoded), sorted(wanted), "the directions with Wirelet frames")

    info_of = {}  # id(item) -> its expected Info text
    for direction, records in wanted.items():
        items = decoded[direction]
        test.assertEqual(len(items), len(records), f"frames {direction[1]} -> {direction[2]}")
        previous = None
        for k, (record, (number, item)) in enumerate(zip(records, items)):
            where = f"frame {k + 1} {direction[1]} -> {direction[2]} (packet {number})"
            check_peer_record(test, record)
            want = expected_decode(record, previous, flag_gaps)
            if want.get("index") is not None:
                previous = want["index"]
            test.assertEqual(item["fields"], want["fields"], f"the fields of {where}")
            test.assertEqual(item["length"], want["length"], f"the length of {where}")
            test.assertEqual(item["experts"], want["experts"], f"the expert infos of {where}")
            if record.get("end") in ("FIN", "RST"):
                test.assertIn(f"ended ({record['end']})", item["messages"][-1], where)
            elif record.get("end") == "capture":
                test.assertIn("ended (at the end of the capture)", item["messages"][-1], where)
            info_of[id(item)] = want["info"]

    # The Info column: a packet's frames in the order they were decoded.
    columns = info_columns(capture, options, two_pass, home)
    for number, _, _, _, items in packets:
        test.assertEqual(columns.get(number), ", ".join(info_of[id(item)] for item in items),
                         f"the Info column of packet {number}")
    return packets


# -- live traffic ----------------------------------------------------------------

_registered_ports = None


def registered_ports():
    """Ports some dissector claims in Wireshark's UDP or TCP table: a test port
    must not be one, or that dissector would take the test's traffic."""
    global _registered_ports
    if _registered_ports is None:
        with tempfile.TemporaryDirectory() as home:
            out = subprocess.run(["tshark", "-G", "decodes"], env=tshark_env(home),
                                 capture_output=True, timeout=60).stdout.decode()
        _registered_ports = set()
        for line in out.splitlines():
            parts = line.split("\t")
            if len(parts) >= 2 and parts[0] in ("udp.port", "tcp.port") and parts[1].isdigit():
                _registered_ports.add(int(parts[1]))
    return _registered_ports


def free_port():
    """A loopback port as the harness gives one, claimed by no Wireshark dissector."""
    return harness.free_port(avoid=registered_ports())


class Capture:
    """dumpcap on lo with a capture filter, into a pcapng file."""

    def __init__(self, path, capture_filter):
        self.path = path
        self.process = subprocess.Popen(
            ["dumpcap", "-i", "lo", "-f", capture_filter, "-w", path],
            stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, start_new_session=True)
        os.set_blocking(self.process.stderr.fileno(), False)
        self.errors = b""

        def started():
            self.errors += self.process.stderr.read() or b""
            self.refused()
            return b"Capturing on" in self.errors

        try:
            wait_until(started, "dumpcap to start capturing")
            # "Capturing on" comes before the socket is opened: a refusal
            # comes right after it.
            time.sleep(0.3)
            self.errors += self.process.stderr.read() or b""
            self.refused()
        except BaseException:
            self.stop()
            raise

    def refused(self):
        if self.process.poll() is not None:
            lines = self.errors.decode(errors="replace").splitlines()
            reason = next((line for line in lines if line.startswith("dumpcap:")),
                          (lines or ["dumpcap ended"])[-1])
            raise CaptureUnavailable(reason)

    def stop(self):
        if self.process.poll() is None:
            time.sleep(0.3)  # the last packets reach the file
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=WAIT)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(timeout=WAIT)


def Peer(*args):
    """wirelet-peer (WIRELET_PEER) with these arguments, as the harness runs it."""
    return harness.Peer(os.environ["WIRELET_PEER"], *args)


def raw_options(directory, blocks):
    options = []
    for k, block in enumerate(blocks):
        path = os.path.join(directory, f"block{k}")
        with open(path, "wb") as f:
            f.write(block)
        options += ["--raw", path]
    return options


def record(transport, source, target, data, peer=None, end=None):
    """One frame as sent (a datagram, or 124 bytes of a stream or its short
    rest), with the receiving peer's decode of it. end: how a stream that
    ends inside this frame ends (FIN, RST, or "capture" when still open)."""
    return {"transport": transport, "from": f"127.0.0.1:{source}", "to": f"127.0.0.1:{target}",
            "size": len(data), "bytes": data.rstrip(b"\0").hex(), "peer": peer, "end": end}


def sent_bytes(record):
    """The bytes of a record (stored without their trailing zeros)."""
    return bytes.fromhex(record["bytes"]).ljust(record["size"], b"\0")


def udp_scenario(directory):
    """wirelet-peer senders to a wirelet-peer listener, which replies to the
    first one; the second sends odd datagrams and odd frames as raw blocks.
    Returns the capture and what was sent."""
    listen, first, second = free_port(), free_port(), free_port()
    capture = Capture(os.path.join(directory, "udp.pcapng"), f"udp port {listen}")
    peers = []
    try:
        listener = Peer("udp-listen", "127.0.0.1", listen, "--count", 2, "--text", "reply",
                        "--index-from", 65535, "--timeout", 30)
        peers.append(listener)
        listener.wait_listening()
        text = "héllo wörld".encode()
        sender = Peer("udp-send", "127.0.0.1", listen, "--bind", first, "--count", 3,
                      "--text", text.decode(), "--index-from", 41, "--expect", 2,
                      "--timeout", 10)
        peers.append(sender)
        if sender.finish() != 0:
            raise AssertionError(f"udp-send failed: {sender.errors.decode()}")

        pad = bytearray(b"pad".ljust(CONTENT_SIZE, b"\0"))
        pad[14] = 0x41
        blocks = [
            build_frame(100, b"raw start"),
            b"",
            b"\x07",
            b"\x02\x05",
            build_frame(101, b"cut")[:123],
            build_frame(102, b"long") + b"z",
            build_frame(103, b"jumbo") + b"beyond".ljust(1500 - FRAME_SIZE, b"\0"),
            raw_frame(5, 104, 3, b"opcode five"),
            raw_frame(2, 105, 9, b"command nine"),
            raw_frame(2, 106, 3, bytes(pad)),
            build_frame(107, b"GBK \xc4\xe3\xba\xc3 tab\t back\\slash \xe4\xb8\xad \xed\x95\x9c \xed\xa0\x80"),
            build_frame(108, bytes(range(0x21, 0x21 + 120))),
            build_frame(108, b"repeat"),
            build_frame(50, b"decrease"),
            build_frame(60, b"gap"),
        ]
        odd = Peer("udp-send", "127.0.0.1", listen, "--bind", second,
                   *raw_options(directory, blocks), "--timeout", 10)
        peers.append(odd)
        if odd.finish() != 0:
            raise AssertionError(f"udp-send --raw failed: {odd.errors.decode()}")
        received = listener.wait_frames(3 + len(blocks))
    finally:
        capture.stop()
        for peer in peers:
            peer.stop()

    frames = []
    from_first = [f for f in received if f["from"] == f"127.0.0.1:{first}"]
    from_second = [f for f in received if f["from"] == f"127.0.0.1:{second}"]
    for k, peer in enumerate(from_first):
        frames.append(record("udp", first, listen, build_frame(41 + k, text), peer))
    for k, peer in enumerate(sender.frames):
        frames.append(record("udp", listen, first, build_frame(65535 + k, b"reply"), peer))
    for block, peer in zip(blocks, from_second):
        frames.append(record("udp", second, listen, block, peer))
    if (len(from_first), len(sender.frames), len(from_second)) != (3, 2, len(blocks)):
        raise AssertionError(f"the peers received {len(from_first)}, {len(sender.frames)}, "
                             f"{len(from_second)} frames")
    return capture.path, {"ports": {"udp": [listen], "tcp": []}, "frames": frames}


def tcp_client(port, bind_port, server_frames):
    """A Python client that has read the frames the server sends on accept."""
    client = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    client.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    client.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    client.settimeout(WAIT)
    client.bind(("127.0.0.1", bind_port))
    client.connect(("127.0.0.1", port))
    data = b""
    while len(data) < server_frames * FRAME_SIZE:
        chunk = client.recv(4096)
        if not chunk:
            break
        data += chunk
    return client, data


def tcp_scenario(directory):
    """A wirelet-peer server, which sends 2 frames to each client on accept;
    a wirelet-peer client; and Python clients for the odd writes: 10.5 frames
    then the other half, a stream ending inside a frame with FIN, one with
    RST, and one still open when the capture ends."""
    server_port = free_port()
    ports = {name: free_port() for name in ("peer", "split", "reset", "open")}
    capture = Capture(os.path.join(directory, "tcp.pcapng"), f"tcp port {server_port}")
    frames = []
    server = Peer("tcp-listen", "127.0.0.1", server_port, "--count", 2, "--text", "from server",
                  "--index-from", 7, "--timeout", 30)
    peers = [server]
    sockets = []
    server_index = [7]

    def server_frames(port, data):
        for k in range(0, len(data), FRAME_SIZE):
            frames.append(record("tcp", server_port, port, data[k:k + FRAME_SIZE]))
            if data[k:k + FRAME_SIZE] != build_frame(server_index[0], b"from server"):
                raise AssertionError(f"the server sent {data[k:k + FRAME_SIZE]!r}")
            server_index[0] += 1

    try:
        server.wait_listening()
        client_text = "from client é".encode()
        client = Peer("tcp-connect", "127.0.0.1", server_port, "--bind", ports["peer"],
                      "--count", 3, "--text", client_text.decode(), "--index-from", 1000,
                      "--expect", 2, "--timeout", 10)
        peers.append(client)
        if client.finish() != 0:
            raise AssertionError(f"tcp-connect failed: {client.errors.decode()}")
        for k in range(3):
            frames.append(record("tcp", ports["peer"], server_port,
                                 build_frame(1000 + k, client_text)))
        for k, peer in enumerate(client.frames):
            frames.append(record("tcp", server_port, ports["peer"],
                                 build_frame(server_index[0], b"from server"), peer))
            server_index[0] += 1

        # One write of 10.5 frames, one of the other half; then 1.5 frames and FIN.
        split, data = tcp_client(server_port, ports["split"], 2)
        sockets.append(split)
        server_frames(ports["split"], data)
        stream = b"".join(build_frame(20 + k, b"split %d" % k) for k in range(13))
        split.sendall(stream[:1302])
        time.sleep(0.2)
        split.sendall(stream[1302:1364])
        time.sleep(0.2)
        split.sendall(stream[1364:1364 + 186])
        time.sleep(0.2)
        split.shutdown(socket.SHUT_WR)
        sent = stream[:1364 + 186]
        for k in range(0, len(sent), FRAME_SIZE):
            piece = sent[k:k + FRAME_SIZE]
            frames.append(record("tcp", ports["split"], server_port, piece,
                                 end="FIN" if len(piece) < FRAME_SIZE else None))

        # A frame and 30 bytes, then a reset.
        reset, data = tcp_client(server_port, ports["reset"], 2)
        sockets.append(reset)
        server_frames(ports["reset"], data)
        sent = build_frame(40, b"before reset") + build_frame(41, b"cut by reset")[:30]
        reset.sendall(sent)
        time.sleep(0.2)
        reset.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, b"\1\0\0\0\0\0\0\0")
        reset.close()
        frames.append(record("tcp", ports["reset"], server_port, sent[:FRAME_SIZE]))
        frames.append(record("tcp", ports["reset"], server_port, sent[FRAME_SIZE:], end="RST"))

        # A frame and 76 bytes on a connection still open when the capture ends.
        still, data = tcp_client(server_port, ports["open"], 2)
        sockets.append(still)
        server_frames(ports["open"], data)
        sent = build_frame(50, b"open") + build_frame(51, b"still open")[:76]
        still.sendall(sent)
        frames.append(record("tcp", ports["open"], server_port, sent[:FRAME_SIZE]))
        frames.append(record("tcp", ports["open"], server_port, sent[FRAME_SIZE:], end="capture"))

        # Every frame so far has reached the server; the split stream's end too.
        wanted = 3 + 13 + 2 + 1
        server.wait_frames(wanted)
        data = b""
        while True:  # the server closes the split stream after its FIN
            chunk = split.recv(4096)
            if not chunk:
                break
            data += chunk
        capture.stop()
        still.close()
        received = server.wait_frames(wanted + 1)
    finally:
        capture.stop()
        for s in sockets:
            s.close()
        for peer in peers:
            peer.stop()

    # What the server printed is what the clients sent, connection by connection.
    for name, port in ports.items():
        sent = [f for f in frames if f["from"] == f"127.0.0.1:{port}"]
        got = [f for f in received if f["from"] == f"127.0.0.1:{port}"]
        if len(sent) != len(got):
            raise AssertionError(f"the server received {len(got)} frames from {name}, "
                                 f"{len(sent)} were sent")
        for want, peer in zip(sent, got):
            want["peer"] = peer
    return capture.path, {"ports": {"udp": [], "tcp": [server_port]}, "frames": frames}


def tcp_split_scenario(directory):
    """Python clients to a silent wirelet-peer server, each stream's first
    frame split across its first two segments: 60 + 64 bytes, and the 4-byte
    header alone + 120. The server sends nothing, so the clients' first
    segments are all a heuristic sees of each conversation at its start."""
    server_port = free_port()
    firsts = {60: free_port(), 4: free_port()}
    capture = Capture(os.path.join(directory, "tcp_split.pcapng"), f"tcp port {server_port}")
    frames = []
    server = Peer("tcp-listen", "127.0.0.1", server_port, "--timeout", 30)
    clients = []
    try:
        server.wait_listening()
        for first, port in firsts.items():
            client = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
            clients.append(client)
            client.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            client.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            client.settimeout(WAIT)
            client.bind(("127.0.0.1", port))
            client.connect(("127.0.0.1", server_port))
            stream = b"".join(build_frame(first * 10 + k, b"split first %d" % k)
                              for k in range(3))
            for piece in (stream[:first], stream[first:FRAME_SIZE], stream[FRAME_SIZE:]):
                client.sendall(piece)
                time.sleep(0.2)  # a segment of its own (no Nagle, nothing unsent)
            client.shutdown(socket.SHUT_WR)
            for k in range(0, len(stream), FRAME_SIZE):
                frames.append(record("tcp", port, server_port, stream[k:k + FRAME_SIZE]))
        received = server.wait_frames(len(frames))
    finally:
        capture.stop()
        for client in clients:
            client.close()
        server.stop()

    for port in firsts.values():
        sent = [f for f in frames if f["from"] == f"127.0.0.1:{port}"]
        got = [f for f in received if f["from"] == f"127.0.0.1:{port}"]
        if len(sent) != len(got):
            raise AssertionError(f"the server received {len(got)} frames from {port}, "
                                 f"{len(sent)} were sent")
        for want, peer in zip(sent, got):
            want["peer"] = peer
    return capture.path, {"ports": {"udp": [], "tcp": [server_port]}, "frames": frames}


def window_scenario(directory):
    """The real window (driven as in tests/e2e, under its own Xvfb) against
    wirelet-peer in its three modes: UDP, TCP server, TCP client. In each the
    peer sends a frame and the window sends its own."""
    sys.path.insert(0, os.path.join(ROOT, "tests", "e2e"))
    import harness
    import test_wirelet

    udp_local, udp_peer = free_port(), free_port()
    server, client = free_port(), free_port()
    listener = free_port()
    capture = Capture(os.path.join(directory, "window.pcapng"),
                      " or ".join(f"port {p}" for p in (udp_local, udp_peer, server, listener)))
    desktop = harness.Desktop(os.path.join(directory, "artifacts"))
    frames = []

    def start(mode):
        """The window from a directory of its own: a fresh Wirelet.ini."""
        app_dir = os.path.join(desktop.tmp, mode)
        os.mkdir(app_dir)
        executable = os.path.join(app_dir, "wirelet")
        shutil.copy2(os.environ["WIRELET_BINARY"], executable)
        return test_wirelet.Wirelet(desktop, executable)
    peers = []

    def log_ends_with(window, line):
        window.wait(lambda: window.shown("MemoReceive").split("\n")[-1] == line,
                    f"the log to end with {line!r}")

    def send(window, text):
        window.type_into("EditSend", text)
        window.click("BtnSend")

    try:
        # UDP: the peer replies to the first datagram it gets.
        peer = Peer("udp-listen", "127.0.0.1", udp_peer, "--count", 1, "--text", "peer reply",
                    "--index-from", 5, "--timeout", 30)
        peers.append(peer)
        peer.wait_listening()
        w = start("udp")
        w.type_into("EditHostPort", str(udp_local))
        w.type_into("EditRemoteHost", "127.0.0.1")
        w.type_into("EditRemotePort", str(udp_peer))
        w.click("ChkBind")
        w.wait(lambda: w.checked("ChkBind"), "Bind checked")
        w.click("BtnConnect")
        w.wait(lambda: w.enabled("BtnSend"), "the UDP link open")
        send(w, "udp one")
        send(w, "udp two")
        got = peer.wait_frames(2)
        log_ends_with(w, "peer reply")
        for k, text in enumerate((b"udp one", b"udp two")):
            frames.append(record("udp", udp_local, udp_peer, build_frame(got[k]["index"], text),
                                 got[k]))
        frames.append(record("udp", udp_peer, udp_local, build_frame(5, b"peer reply")))
        if w.close() != 0:
            raise AssertionError("the window did not end cleanly")

        # TCP server: a peer client sends a frame; the window answers it.
        w = start("server")
        w.type_into("EditHostPort", str(server))
        w.type_into("EditRemotePort", "0")
        w.click("RBTCP")
        w.wait(lambda: w.enabled("RBServer"), "Server enabled under TCP")
        w.click("RBServer")
        w.wait(lambda: w.checked("RBServer"), "Server checked")
        w.click("BtnConnect")
        w.wait(lambda: w.enabled("BtnSend"), "the TCP server listening")
        peer = Peer("tcp-connect", "127.0.0.1", server, "--bind", client, "--count", 1,
                    "--text", "hello server", "--index-from", 300, "--stay", "--timeout", 30)
        peers.append(peer)
        log_ends_with(w, "hello server")
        w.pick_target(f"套接口:1   地址:127.0.0.1   端口:{client}")
        send(w, "to the client")
        got = peer.wait_frames(1)
        frames.append(record("tcp", client, server, build_frame(300, b"hello server")))
        frames.append(record("tcp", server, client,
                             build_frame(got[0]["index"], b"to the client"), got[0]))
        if w.close() != 0:
            raise AssertionError("the window did not end cleanly")

        # TCP client: the peer server sends a frame on accept.
        peer = Peer("tcp-listen", "127.0.0.1", listener, "--count", 1, "--text", "welcome",
                    "--index-from", 900, "--timeout", 30)
        peers.append(peer)
        peer.wait_listening()
        w = start("client")
        w.type_into("EditRemoteHost", "127.0.0.1")
        w.type_into("EditRemotePort", str(listener))
        w.type_into("EditHostPort", "0")
        w.click("RBTCP")
        w.wait(lambda: not w.showing("EditHostPort"), "the TCP client view")
        w.click("BtnConnect")
        log_ends_with(w, "welcome")
        send(w, "from the window")
        got = peer.wait_frames(1)
        window_port = int(got[0]["from"].rsplit(":", 1)[1])
        frames.append(record("tcp", listener, window_port, build_frame(900, b"welcome")))
        frames.append(record("tcp", window_port, listener,
                             build_frame(got[0]["index"], b"from the window"), got[0]))
        if w.close() != 0:
            raise AssertionError("the window did not end cleanly")
    finally:
        capture.stop()
        for peer in peers:
            peer.stop()
        desktop.close()
    return capture.path, {"ports": {"udp": [udp_peer], "tcp": [server, listener]},
                          "frames": frames}


SCENARIOS = {"udp": udp_scenario, "tcp": tcp_scenario, "tcp_split": tcp_split_scenario,
             "window": window_scenario}


# -- the tests -------------------------------------------------------------------

class DissectorCase(unittest.TestCase):
    def setUp(self):
        if not shutil.which("tshark"):
            self.fail("tshark is not installed (scripts/install-deps.sh installs it)")
        self.tmp = tempfile.mkdtemp(prefix="wirelet-wireshark-")
        self.addCleanup(shutil.rmtree, self.tmp, True)
        self.home = os.path.join(self.tmp, "home")
        os.mkdir(self.home)

    def check_all_ways(self, capture, expectation):
        """By heuristic in one and two passes, with the gap preference, by the
        port preferences and by Decode As with the heuristics off; and with
        the heuristics off and no port, nothing at all."""
        check_capture(self, capture, expectation, home=self.home)
        check_capture(self, capture, expectation, two_pass=False, home=self.home)
        check_capture(self, capture, expectation, flag_gaps=True, home=self.home)
        no_heuristics = ["--disable-heuristic", "wirelet_udp", "--disable-heuristic",
                         "wirelet_tcp"]
        ports = expectation["ports"]
        by_prefs = list(no_heuristics)
        by_decode_as = list(no_heuristics)
        for transport in ("udp", "tcp"):
            if ports[transport]:
                listed = ",".join(map(str, ports[transport]))
                by_prefs += ["-o", f"wirelet.{transport}_ports:{listed}"]
                for port in ports[transport]:
                    by_decode_as += ["-d", f"{transport}.port=={port},wirelet"]
        check_capture(self, capture, expectation, by_prefs, home=self.home)
        check_capture(self, capture, expectation, by_decode_as, home=self.home)
        self.assertEqual(decode(capture, no_heuristics, True, self.home), [],
                         "Wirelet frames with neither heuristic nor port")

    def live(self, name):
        if not os.environ.get("WIRELET_PEER"):
            self.fail("WIRELET_PEER must name the wirelet-peer binary")
        try:
            capture, expectation = SCENARIOS[name](self.tmp)
        except CaptureUnavailable as error:
            self.skipTest(f"cannot capture on lo: {error}")
        return capture, expectation


class Fixtures(DissectorCase):
    def test_fixtures(self):
        names = sorted(f[:-5] for f in os.listdir(FIXTURES) if f.endswith(".json"))
        self.assertEqual(names, sorted(SCENARIOS), "a fixture per scenario")
        for name in names:
            with self.subTest(fixture=name):
                with open(os.path.join(FIXTURES, name + ".json"), encoding="utf-8") as f:
                    expectation = json.load(f)
                self.check_all_ways(os.path.join(FIXTURES, name + ".pcapng"), expectation)


class Live(DissectorCase):
    def test_udp(self):
        capture, expectation = self.live("udp")
        self.check_all_ways(capture, expectation)

    def test_window(self):
        if not os.environ.get("WIRELET_BINARY"):
            self.fail("WIRELET_BINARY must name the wirelet binary")
        capture, expectation = self.live("window")
        self.check_all_ways(capture, expectation)

    def test_tcp(self):
        capture, expectation = self.live("tcp")
        # The 10.5-frame write and its other half really are two segments.
        lengths = run_tshark(["-r", capture, "-T", "fields", "-e", "tcp.len",
                              "-Y", "tcp.len > 0"], self.home).split()
        self.assertIn(b"1302", lengths)
        self.assertIn(b"62", lengths)
        self.check_all_ways(capture, expectation)

    def test_tcp_split(self):
        capture, expectation = self.live("tcp_split")
        # Each stream's first segments really are the pieces of its first frame.
        lines = run_tshark(["-r", capture, "-T", "fields", "-e", "tcp.srcport", "-e", "tcp.len",
                            "-Y", "tcp.len > 0"], self.home).decode().splitlines()
        segments = {}
        for line in lines:
            port, length = line.split("\t")
            segments.setdefault(port, []).append(int(length))
        self.assertEqual(sorted(own[:2] for own in segments.values()), [[4, 120], [60, 64]],
                         "each stream's first two segments")
        self.check_all_ways(capture, expectation)


class LoadedTwice(DissectorCase):
    def test_loaded_twice(self):
        # Each way a second copy meets the first; tshark must print no Lua
        # error (run_tshark fails on any) and decode every field as before.
        personal = os.path.join(self.home, ".local", "lib", "wireshark", "plugins")
        ways = [("two -X lua_script", False), ("a user's copy and -X", True)]
        with open(os.path.join(FIXTURES, "tcp.json"), encoding="utf-8") as f:
            expectation = json.load(f)
        for way, user_copy in ways:
            with self.subTest(way=way):
                shutil.rmtree(personal, ignore_errors=True)
                second = []
                if user_copy:
                    os.makedirs(personal)
                    shutil.copy(DISSECTOR, personal)
                else:
                    second = ["-X", f"lua_script:{DISSECTOR}"]
                check_capture(self, os.path.join(FIXTURES, "tcp.pcapng"), expectation, second,
                              home=self.home)


def record_fixtures(names):
    """Rewrites the fixtures of the scenarios named (all when none is) from
    live traffic."""
    os.makedirs(FIXTURES, exist_ok=True)
    with tempfile.TemporaryDirectory() as directory:
        for name in names or SCENARIOS:
            capture, expectation = SCENARIOS[name](directory)
            shutil.copyfile(capture, os.path.join(FIXTURES, name + ".pcapng"))
            for frame in expectation["frames"]:
                if frame["peer"]:  # the text is there as text_hex
                    del frame["peer"]["text"]
            with open(os.path.join(FIXTURES, name + ".json"), "w", encoding="utf-8") as f:
                # One frame a line: small, and a diff shows what changed.
                f.write('{"ports": %s, "frames": [\n' % json.dumps(expectation["ports"]))
                f.write(",\n".join(json.dumps(frame) for frame in expectation["frames"]))
                f.write("\n]}\n")
            print(f"recorded {name}: {len(expectation['frames'])} frames")


CASES = {"fixtures": "Fixtures.test_fixtures", "live_udp": "Live.test_udp",
         "live_tcp": "Live.test_tcp", "live_tcp_split": "Live.test_tcp_split",
         "live_window": "Live.test_window", "loaded_twice": "LoadedTwice.test_loaded_twice"}

if __name__ == "__main__":
    if sys.argv[1:2] == ["--record"] and set(sys.argv[2:]) <= set(SCENARIOS):
        record_fixtures(sys.argv[2:])
        sys.exit(0)
    if len(sys.argv) != 2 or sys.argv[1] not in CASES:
        sys.exit(f"usage: {sys.argv[0]} {{{','.join(CASES)}}} | --record [SCENARIO...]")
    suite = unittest.defaultTestLoader.loadTestsFromName(CASES[sys.argv[1]],
                                                         sys.modules[__name__])
    result = unittest.TextTestRunner(verbosity=2).run(suite)
    if not result.wasSuccessful():
        sys.exit(1)
    sys.exit(SKIP_STATUS if result.skipped else 0)
