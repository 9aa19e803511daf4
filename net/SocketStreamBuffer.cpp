// The stream read-ahead buffer, and recvfrom, which serves it and the datagram ring.
#include "net/SocketLayerPrivate.h"

#include <sys/ioctl.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace wsock {
namespace detail {
namespace {

// A stream is read from the kernel in pieces of up to this many bytes (about
// 528 frames, as many as a round of the event loop serves) into the socket's
// own buffer: a frame's bytes cost a small part of a system call.
constexpr std::size_t StreamPiece = std::size_t{64} * 1024;

// Reads the kernel into the stream buffer: what is room for, at least what
// the caller still lacks. Waits only on a blocking socket holding nothing, as
// a recv would. Returns what recv returned.
ssize_t topUpStream(Entry& e, std::size_t lacking) {
    StreamBuffer& b = e.stream;
    const std::size_t held = b.Held();
    // Only a buffer that holds bytes is copied (an empty one may have none yet).
    if (b.head > 0) {
        if (held > 0)
            std::memmove(b.bytes.get(), b.bytes.get() + b.head, held);
        b.head = 0;
        b.tail = held;
    }
    // The buffer keeps its size once made: a piece and what a caller may still
    // lack on top of what is held. Grown only for a caller asking for more.
    const std::size_t need = std::max(StreamPiece, held + lacking);
    if (b.capacity < need) {
        auto larger = std::make_unique_for_overwrite<char[]>(need);
        if (held > 0)
            std::memcpy(larger.get(), b.bytes.get(), held);
        b.bytes = std::move(larger);
        b.capacity = need;
    }
    const std::size_t want = b.capacity - held;
    const int flags = held > 0 || e.nonBlocking ? MSG_DONTWAIT : 0;
    ssize_t n;
    do {
        n = ::recv(e.fd.Get(), b.bytes.get() + b.tail, want, flags);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
        b.tail += static_cast<std::size_t>(n);
        e.knownBytes -= std::min(e.knownBytes, static_cast<std::size_t>(n));
        if (static_cast<std::size_t>(n) < want)
            e.knownBytes = 0; // the kernel had no more
    } else {
        e.knownBytes = 0; // the end, nothing, or a failure: the count means nothing now
        if (n < 0)
            noteFailure(e, errno);
    }
    return n;
}

} // namespace

std::size_t queuedBytes(const Entry& e) {
    int bytes = 0;
    return ::ioctl(e.fd.Get(), FIONREAD, &bytes) == 0 && bytes > 0 ? static_cast<std::size_t>(bytes)
                                                                   : 0;
}

bool refreshKnownBytes(Entry& e) {
    e.knownBytes = queuedBytes(e);
    return e.knownBytes > 0;
}

// Up to `size` bytes of the stream, as one recv of that size would have given
// them at this moment: the buffer is topped up whenever it holds less, so a
// short count means the kernel had no more. A failure met while bytes were
// still held is the connection's (noteFailure): its close carries it, after
// those bytes, as when the layer's own look meets it first.
ssize_t receiveFromStream(Entry& e, char* buffer, std::size_t size, int flags) {
    if (size == 0)
        return 0;
    StreamBuffer& b = e.stream;
    ssize_t got = 1;
    int error = 0;
    if (b.Held() < size) {
        got = topUpStream(e, size - b.Held());
        error = errno;
    }
    if (b.Held() == 0) {
        if (got < 0)
            setErrno(error);
        return got < 0 ? -1 : 0; // a failure, or the end of the stream
    }
    const std::size_t n = std::min(size, b.Held());
    std::memcpy(buffer, b.bytes.get() + b.head, n);
    if (!(flags & MSG_PEEK))
        b.head += n;
    if (b.head == b.tail)
        b.head = b.tail = 0;
    return static_cast<ssize_t>(n);
}

} // namespace detail

using namespace detail;

int recvfrom(SOCKET s, void* buffer, int length, int flags, sockaddr_in* from, int* fromLength) {
    Entry* e = find(s);
    if (!e) {
        setErrno(EBADF);
        return SOCKET_ERROR;
    }
    // A refused call re-arms as a receive does: the data it left is reported again.
    const bool wantsSender = e->type == SOCK_DGRAM && from;
    if (length < 0 || (wantsSender && (!fromLength || *fromLength < AddressLength))) {
        rearmAfter(*e, Wait::Receive);
        setErrno(length < 0 ? EINVAL : EFAULT);
        return SOCKET_ERROR;
    }
    ssize_t n;
    sockaddr_in sender{};
    const size_t size = static_cast<size_t>(length);
    // Under notifications the layer reads ahead: many datagrams per system
    // call into the ring, a stream in large pieces into its buffer, and hands
    // them out one call at a time. Flags other than MSG_PEEK go to the kernel
    // as they are, once nothing read ahead is left.
    const bool plainFlags = (flags & ~MSG_PEEK) == 0;
    if (e->type == SOCK_DGRAM &&
        (layerHolds(*e) || (e->nonBlocking && plainFlags && size <= RingSlotBytes))) {
        n = receiveFromRing(*e, buffer, size, flags, sender);
    } else if (e->type == SOCK_STREAM && (layerHolds(*e) || plainFlags)) {
        n = receiveFromStream(*e, static_cast<char*>(buffer), size, flags);
    } else if (e->type == SOCK_DGRAM) {
        // MSG_TRUNC gives the datagram's real length: a longer one than the
        // buffer is a failure (and gone), as the link relies on.
        socklen_t senderSize = sizeof sender;
        do {
            n = ::recvfrom(e->fd.Get(), buffer, size, flags | MSG_TRUNC,
                           reinterpret_cast<sockaddr*>(&sender), &senderSize);
        } while (n < 0 && errno == EINTR);
        if (n > length) { // never a count beyond the buffer, also when peeking
            setErrno(EMSGSIZE);
            n = -1;
        }
    } else {
        do {
            n = ::recv(e->fd.Get(), buffer, size, flags);
        } while (n < 0 && errno == EINTR);
        if (n < 0)
            noteFailure(*e, errno);
        if (n <= 0)
            e->knownBytes = 0; // the end, or a failure: the count means nothing now
        else if (!(flags & MSG_PEEK))
            e->knownBytes -= std::min(e->knownBytes, static_cast<std::size_t>(n));
    }
    const int error = errno;
    rearmAfter(*e, Wait::Receive);
    if (n < 0) {
        setErrno(error);
        return SOCKET_ERROR;
    }
    if (wantsSender) {
        *from = sender;
        *fromLength = AddressLength;
    }
    return static_cast<int>(n);
}

} // namespace wsock
