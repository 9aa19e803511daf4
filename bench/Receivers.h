#pragma once
// The receiver processes. Each one opens its end on a loopback port, prints
// "ready", then "conn N" whenever it holds N TCP connections, follows the
// driver's commands on stdin (see LoadMeter) and prints one result record.

#include "bench/Meter.h"

#include <cstdint>
#include <functional>

namespace wirelet {
class TFormWirelet;
}

namespace bench {

// How a bare receiver takes UDP frames at each wakeup of poll(): one
// recvfrom, or recvfrom until the socket is empty; Mmsg is the plain
// recvmmsg loop (64 at a time, the receive itself waiting for the first). On
// TCP a drain receiver reads each readable connection in 64 KiB pieces until
// it is empty; the others read one frame's size once. Epoll (TCP only) is the
// drain receiver as a plain epoll loop: one set for every connection, only
// the ready ones looked at.
enum class BareKind { One, Drain, Mmsg, Epoll };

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
// Runs the event loop until `done` holds or the time is up; whether it holds.
bool WaitFor(const std::function<bool()>& done, int timeoutMs);
// Shows the window as the program does at start, and waits for its activation.
void ShowAsAtStart(wirelet::TFormWirelet& form);
// A TCP server or a bound UDP link on 127.0.0.1:port, opened through the
// window's controls and Connect; the link's descriptor, -1 when it failed.
int OpenLinkThroughControls(wirelet::TFormWirelet& form, bool tcp, int port);
// The window as a TCP server sending `frames` frames to a peer that does not
// read (the driver), pressing Send as fast as the event loop turns; prints
// "ready", "conn 1", waits for "go", then one result record, and ends with a
// Disconnect.
int RunStalledPeerSender(int argc, char** argv, int port, std::uint32_t frames);
// Start-up to the first painted window: the real one or a bare QWidget.
int RunStartup(int argc, char** argv, bool realWindow);

} // namespace bench
