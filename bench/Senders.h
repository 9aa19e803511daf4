#pragma once
// The loads: frames of about 20 bytes of text carrying their running number,
// sent from this process to a receiver on loopback.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace bench {

// The text of frame n of UDP sender s and of frame n of TCP client c.
std::string UdpFrameText(int sender, std::uint32_t n);
std::string TcpFrameText(int client, std::uint32_t n);
// The number a frame text carries, or -1 if the text is not one of ours.
std::int64_t FrameNumber(const std::string& text);

// Sends `count` datagrams to 127.0.0.1:port from one sender, `rate` per second.
// Returns the number sent. With `sentNs`, each frame's send time
// (CLOCK_MONOTONIC) is kept there, by its number.
std::uint64_t SendUdp(int port, std::uint64_t count, double rate,
                      std::vector<std::int64_t>* sentNs = nullptr);
// Sends `count` datagrams to 127.0.0.1:port as fast as possible from `senders`
// threads, each with a socket of its own, 32 frames per sendmmsg. Returns the
// number sent.
std::uint64_t FloodUdp(int port, std::uint64_t count, int senders);

// TCP clients of 127.0.0.1:port.
class TcpClients {
public:
    // Starts every connection at once (non-blocking connects) and waits, at
    // most timeoutMs, until each is made; false when one is not.
    bool ConnectAtOnce(int port, int clients, int timeoutMs);
    // Every client sends `frames` frames, all clients at once, `perWrite`
    // frames a write (the last write of a client may hold fewer); returns
    // bytes sent.
    std::uint64_t Send(std::uint32_t frames, std::uint32_t perWrite);
    // Every client sends `frames` frames, one a write, `rate` frames a second
    // each, all clients in step from one thread; returns bytes sent.
    std::uint64_t SendPaced(std::uint32_t frames, double rate);
    // The first client sends `frames` frames as one stream written in pieces
    // of 1 to maxPiece bytes, each size drawn at random (a fixed seed), so that
    // the pieces cut frames anywhere; returns bytes sent.
    std::uint64_t SendInPieces(std::uint32_t frames, std::size_t maxPiece);
    void Close();
    ~TcpClients() { Close(); }

private:
    std::vector<int> fds_;
};

} // namespace bench
