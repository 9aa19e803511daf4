#pragma once
// The loads: frames of about 20 bytes of text carrying their running number,
// sent from this process to a receiver on loopback.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace bench {

// The text of UDP frame n and of frame n of TCP client c.
std::string UdpFrameText(std::uint32_t n);
std::string TcpFrameText(int client, std::uint32_t n);
// The number a frame text carries, or -1 if the text is not one of ours.
std::int64_t FrameNumber(const std::string& text);

// Sends `count` datagrams to 127.0.0.1:port, `rate` per second (0: as fast as
// the socket takes them). Returns the number sent.
std::uint64_t SendUdp(int port, std::uint64_t count, double rate);

// TCP clients connected to 127.0.0.1:port one after another: after each
// connect, `accepted(i)` must return once the receiver holds i connections (a
// listen backlog of 1 drops bursts of SYNs), false to give up.
class TcpClients {
public:
    bool Connect(int port, int clients, const std::function<bool(int)>& accepted);
    // Every client sends `frames` frames, all clients at once; returns bytes sent.
    std::uint64_t Send(std::uint32_t frames);
    void Close();
    ~TcpClients() { Close(); }

private:
    std::vector<int> fds_;
};

} // namespace bench
