#pragma once
// The receiver processes. Each one opens its end on a loopback port, prints
// "ready", then "conn N" whenever it holds N TCP connections, follows the
// driver's commands on stdin (see LoadMeter) and prints one result record.

#include "bench/Meter.h"

#include <cstdint>

namespace bench {

// How a bare receiver takes UDP frames at each wakeup of poll(): one
// recvfrom, recvfrom until the socket is empty, or recvmmsg (64 at a time)
// until it is. On TCP a drain receiver reads each readable connection in
// 64 KiB pieces until it is empty; the others read one frame's size once.
enum class BareKind { One, Drain, Mmsg };

struct ReceiverOptions {
    BareKind kind = BareKind::One;
    Proto proto = Proto::Udp;
    int port = 0;
    int receiveBuffer = 0; // baseline: SO_RCVBUF to reproduce (as getsockopt reports it)
};

// A bare receiver: a poll loop, taking frames as options.kind says.
int RunBaseline(const ReceiverOptions& options);
// The real window, set up through its own controls and Connect.
int RunWindow(int argc, char** argv, const ReceiverOptions& options);
// The window as a TCP server sending `frames` frames to a peer that does not
// read (the driver), pressing Send as fast as the event loop turns; prints
// "ready", "conn 1", waits for "go", then one result record, and ends with a
// Disconnect.
int RunStalledPeerSender(int argc, char** argv, int port, std::uint32_t frames);
// Start-up to the first painted window: the real one or a bare QWidget.
int RunStartup(int argc, char** argv, bool realWindow);

} // namespace bench
