// The text of --help, as the man page mirrors it.

#include "net/FrameAssembler.h"
#include "tools/peer/PeerCore.h"

#include <chrono>

namespace peer {

// The text says "1 s of quiet" and "after 1 s" where the relay follows the
// frame cutter's quiet rule.
static_assert(wirelet::FrameAssembler::QuietLimit == std::chrono::seconds(1),
              "the help text (and the man page) give the quiet limit as 1 s");

std::string HelpText(std::string_view program) {
    const std::string p(program);
    return "Usage: " + p + " udp-send|tcp-connect [OPTIONS] HOST PORT\n" + "       " + p +
           " udp-listen|tcp-listen [OPTIONS] [HOST] PORT\n" + "       " + p +
           " replay [OPTIONS] FILE HOST PORT\n" + "       " + p +
           " relay [OPTIONS] [LISTEN_HOST] LISTEN_PORT HOST PORT\n" + "       " + p +
           " --check --rules FILE\n" +
           R"(
Talks Wirelet's 124-byte frame: OpCode (1 byte, sent as 2), Index (2 bytes,
little-endian), Command (1 byte, sent as 3) and 120 bytes of text.

Roles:
  udp-send HOST PORT     send from a UDP socket to HOST:PORT, take the replies
  udp-listen [HOST] PORT receive; --count frames go to the first sender
  tcp-connect HOST PORT  connect (--clients), send on each connection, receive
  tcp-listen [HOST] PORT accept, receive; --count frames go to each client
  replay FILE HOST PORT  send a --json recording again, byte for byte, as timed
  relay [LISTEN_HOST] LISTEN_PORT HOST PORT
                         forward each client's frames to HOST:PORT and the
                         replies back, impaired as the relay options ask
HOST: a dotted IPv4 address or a host name (for a listener 0.0.0.0 if left
out). A listener tells its address on stderr as "listening on", with -q too:
on PORT 0 it takes a free port.

Options:
  --count K              frames per connection (default 1; listeners 0)
  --clients N            tcp-connect: connections at once, 1-1000 (default 1)
  --text T               frame text, cut after 120 bytes; empty sends "123"
  --index-from I         Index of the first frame, +1 per frame (default 0)
  --opcode N             OpCode of the frames sent, 0-255 (default 2)
  --command N            Command of the frames sent, 0-255 (default 3)
  --rate R               frames/s in all, 0.001-1e9; 0: at once (default 0)
  --raw FILE             send FILE's bytes as a block (repeatable; '-': stdin)
  --stdin                udp-send, tcp-connect: a frame per line of stdin
  --bind PORT            local port of the send roles and replay (default any)
  --tcp                  replay or relay over TCP instead of UDP
  --speed X              replay X times as fast, 0.001-1e6 (default 1)
  --as-fast-as-possible  replay without the recorded pauses
  --json                 print one JSON object per frame received (a recording)
  --hex                  print each frame's bytes after its line, as xxd does
  --expect K             succeed once K frames arrived (over all connections)
  --stay                 send roles: go on receiving when all is sent
  --timeout S            bound every wait, in seconds (above 0, at most 1e9)
  --stats                report frames, rates, Index repeats, gaps; SIGUSR1 too
  --rules FILE           answer as FILE's rules say, a device; SIGHUP reloads
  --check                with --rules: print the rules as read, or the error
  -q, --quiet            print only errors and what --json, --hex, --stats ask
  --version              print the version and exit
  -h, --help             print this help and exit
  --                     end the options

A frame's line: FROM OPCODE INDEX COMMAND TEXT, as the window shows them; FROM
is a.b.c.d:port (#n: TCP connection n); in TEXT control bytes are \xHH and a
backslash \\. A TCP stream is cut into 124-byte frames, a short rest at its
end being one too. In a locale that is not UTF-8 the output is ASCII only:
TEXT shows each byte from 0x80 up as \xHH, --json each such character \uXXXX.
--json keys (a stable schema; new keys may come): from, conn, size, opcode,
index, command, text, text_hex, bytes_hex (every byte), time (ISO 8601, UTC, to
the microsecond), elapsed (seconds since the start). replay sends each
bytes_hex as one datagram (one write with --tcp), spaced as elapsed says.

A rules file (TOML): [[rule]] tables, tried in order, the first that holds
fires; its conditions: opcode, command (0-255), index (N or [LOW, HIGH]),
one of text (equals), prefix, contains, regex (PCRE2; groups {1}-{9}), and
state; then reply (frames: opcode, command, index, text, delay_ms, or hex),
next (the state after) and action (close, reset, or ignore). [connect] reply:
sent as a TCP connection opens (udp-send, tcp-connect: at the start).
[[every]] ms, frame, state: sent every ms to each open connection (udp-listen:
each sender heard in the last minute). Templates in text and index: {index},
{index+N}, {index-N}, {opcode}, {command}, {text}, {1}-{9}, {counter}, {state},
{time}; {{ and }} for braces. A frame is built as --text's: "GO" goes as "GO3".
Each connection or UDP sender has its own state, "start" at first. A frame no
rule matches gets no answer. With --rules a send role stays (no frames of its
own unless --count); --json records each frame sent too ("sent": true, "to",
"cause") and adds rule, rule_line, state_before, state_after; --stats and
SIGUSR1 count per rule, unmatched, and replies dropped (connection closed).
Relay options:
  --direction D          impair up (client to HOST), down or both (default)
  --drop P               drop each frame with probability P, 0-1
  --corrupt P            flip one random bit of a frame, with probability P
  --corrupt-field F      flip it in the opcode, index, command or text
  --dup P                send a frame twice, with probability P
  --reorder P            hold a frame back behind the next --reorder-depth
  --reorder-depth N      frames a held one waits for, 1-10000 (default 1)
  --delay MS             delay each frame MS milliseconds, 0-3600000
  --jitter MS            vary each delay uniformly within +-MS, never below 0
  --split                TCP: write each frame in 2-8 pieces, 20 ms apart
  --reset-after N        TCP: reset a connection after N frames
  --mid-frame            with --reset-after: a part of the next frame first
  --seed N               seed of every decision (default: random, told)
  --max-held N           frames the relay holds at once, 1-1e7 (default 100000)
  --log-all              with --json, record every frame that goes out too

relay listens on LISTEN_HOST:LISTEN_PORT (0.0.0.0 if left out): UDP from one
socket per client, forgotten after 60 s of quiet; --tcp connects onward for
each client. A datagram of any size is one frame; a TCP stream is cut into
124-byte frames, a shorter rest going after 1 s of quiet or at the end. The
impairments apply in that order, each to a frame with its own probability;
--rate R shapes each direction to R frames/s. --max-held and 64 MiB bound what
the whole relay holds, every flow together: past them the frame due soonest, of
any flow, goes at once (sent early). 1000 clients at once: past that, a new UDP
client makes room by the idlest, a new TCP client is accepted and reset, told.
A held frame goes after 1 s at the latest. The same --seed and input give the
same impairments. --json prints each impairment applied, one object a line:
impairment, dir, flow, seq, index, size, elapsed and its own keys; and the
link's events: event (open, close, reset, error, new, forgotten, refused),
flow, side. A frame a reset kept from going out is a record too: impairment
lost, why reset (or aborted). A reorder is judged as frames go out, behind the
one gone before it.
--stats and SIGUSR1 print per direction frames in, out, dropped, duplicated,
reordered, delayed, corrupted, split, sent early and lost to a reset;
--timeout ends an idle relay. A destination that refuses resets that client's
connection (TCP); a UDP client the relay cannot open a socket onward for
(out of descriptors, of memory) has its datagrams dropped, counted and told
once a cause, and the others are served on.
--timeout bounds a connect, a stalled send and the wait for --expect, each then
failing; an idle listener, or --stay without --expect, just ends.
--raw and replay read a regular file or a pipe; a recording is checked whole
before anything is sent. Over TCP a --raw file goes in pieces of 64 KiB.

Exit status: 0 success, 1 network failure (refused, unreachable, bind, unknown
host; a connection reset, or closed before all its frames were written or
--expect met) or out of memory, 2 usage (bad option, address, port, file or
recording), 3 timeout, 130 interrupted (SIGINT or SIGTERM).
)";
}

} // namespace peer
