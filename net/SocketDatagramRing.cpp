// The datagram ring: datagrams taken many per recvmmsg, with senders, served one per recvfrom.
#include "net/SocketLayerPrivate.h"

#include <cerrno>
#include <cstring>
#include <utility>

namespace wsock::detail {

// Takes what datagrams the kernel holds, up to a ring's worth, without
// waiting, into the socket's (empty) ring. Returns what recvmmsg returned.
int fillRing(Entry& e) {
    if (!e.ring) {
        e.ring = std::make_unique<DatagramRing>();
        DatagramRing& r = *e.ring;
        for (unsigned i = 0; i < RingSlots; ++i) {
            r.pieces[i] = {r.storage.data() + i * RingSlotBytes, RingSlotBytes};
            r.headers[i].msg_hdr.msg_name = &r.senders[i];
            r.headers[i].msg_hdr.msg_iov = &r.pieces[i];
            r.headers[i].msg_hdr.msg_iovlen = 1;
        }
    }
    DatagramRing& r = *e.ring;
    for (unsigned i = 0; i < RingSlots; ++i)
        r.headers[i].msg_hdr.msg_namelen = sizeof(sockaddr_in);
    int n;
    do {
        // MSG_TRUNC: each message's length is the datagram's real one.
        n = ::recvmmsg(e.fd.Get(), r.headers, RingSlots, MSG_DONTWAIT | MSG_TRUNC, nullptr);
    } while (n < 0 && errno == EINTR);
    r.next = 0;
    r.count = n > 0 ? static_cast<unsigned>(n) : 0;
    return n;
}

// The next datagram of the ring, filled from the kernel when empty, as one
// recvfrom of `size` bytes would have given it: longer than the buffer is a
// failure (EMSGSIZE) and is lost, unless only peeked at.
ssize_t receiveFromRing(Entry& e, void* buffer, std::size_t size, int flags, sockaddr_in& sender) {
    if (!e.ring || e.ring->Empty()) {
        if (e.pendingError != 0) {
            setErrno(std::exchange(e.pendingError, 0));
            return -1;
        }
        if (fillRing(e) <= 0)
            return -1; // errno from recvmmsg: would block, or the failure
    }
    DatagramRing& r = *e.ring;
    const unsigned i = r.next;
    const std::size_t length = r.headers[i].msg_len;
    if (!(flags & MSG_PEEK))
        ++r.next;
    if (length > size || length > RingSlotBytes) {
        setErrno(EMSGSIZE);
        return -1;
    }
    std::memcpy(buffer, r.storage.data() + std::size_t{i} * RingSlotBytes, length);
    sender = r.senders[i];
    return static_cast<ssize_t>(length);
}

} // namespace wsock::detail
