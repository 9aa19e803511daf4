// The send queue: stream blocks whole or refused, rests sent later, the closing grace, sendto.
#include "net/SocketLayerPrivate.h"

#include <poll.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace wsock {
namespace detail {
namespace {

enum class Flush { Done, Waiting, Failed };

// Sends what the kernel takes of a waiting rest, without waiting. On a
// failure the rest is dropped and `error` tells why.
Flush flushRest(int fd, std::vector<char>& rest, int& error) {
    while (!rest.empty()) {
        const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            rest.erase(rest.begin(), rest.begin() + n);
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0 && wouldBlock(errno))
            return Flush::Waiting;
        error = n < 0 ? errno : EPIPE;
        rest.clear();
        return Flush::Failed;
    }
    return Flush::Done;
}

// Sends what it can of the socket's rest; the writer stays on only while some waits.
void flushEntry(Entry& e) {
    int error = 0;
    const Flush result = flushRest(e.fd.Get(), e.rest, error);
    if (result == Flush::Failed)
        noteFailure(e, error);
    if (result != Flush::Waiting && e.writer)
        e.writer->setEnabled(false);
}

// Without an event loop there is no writer: the rest goes with the socket's
// next send, or at its close.
void watchWritable(Entry& e) {
    if (!e.writer) {
        if (!QAbstractEventDispatcher::instance())
            return;
        const SOCKET s = e.handle;
        e.writer = new QSocketNotifier(e.fd.Get(), QSocketNotifier::Write);
        QObject::connect(e.writer, &QSocketNotifier::activated, [s] {
            if (Entry* again = find(s))
                flushEntry(*again);
        });
    }
    e.writer->setEnabled(true);
}

// Closes the descriptor of a closed stream. Once its rest is out (or the
// connection has failed) the close is orderly. A rest still here means its
// time is up with a frame cut on the wire: the connection ends with a reset
// (SO_LINGER 0), which drops what our kernel still holds, so that the peer
// never sees an orderly end after a cut frame; it reads whole frames, at most
// the head of one more that its kernel already had, then the reset.
void finishClosing(Closing* closing) {
    Layer& l = layer();
    const auto it = std::find_if(l.closing.begin(), l.closing.end(),
                                 [closing](const auto& c) { return c.get() == closing; });
    if (it == l.closing.end())
        return;
    std::unique_ptr<Closing> done = std::move(*it);
    l.closing.erase(it);
    discardReceived(done->fd.Get());
    if (!done->rest.empty()) {
        const linger abortive{1, 0};
        ::setsockopt(done->fd.Get(), SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
    }
    if (done->writer) {
        // Usually called from the writer's own activation: never deleted there.
        done->writer->setEnabled(false);
        QObject::disconnect(done->writer, nullptr, nullptr, nullptr);
        done->writer->deleteLater();
        done->writer = nullptr;
    }
}

// The application quits (the window has closed): what still waits gets the
// rest of its time now, blocking, since no event loop will run again; a rest
// still waiting at the deadline ends its connection with a reset.
void finishClosingBeforeQuit() {
    Layer& l = layer();
    while (!l.closing.empty()) {
        Closing* c = l.closing.front().get();
        int error = 0;
        while (flushRest(c->fd.Get(), c->rest, error) == Flush::Waiting) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                c->deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0)
                break;
            pollfd p{c->fd.Get(), POLLOUT, 0};
            ::poll(&p, 1, static_cast<int>(left.count()));
        }
        finishClosing(c);
    }
}

} // namespace

// Throws away what the kernel holds received for a stream about to be closed:
// closing with unread data makes Linux reset the connection, where the peer
// should see an orderly end. Bounded: a peer still sending cannot keep us here.
void discardReceived(int fd) {
    static char sink[16 * 1024];
    for (int round = 0; round < 256; ++round) {
        const ssize_t n = ::recv(fd, sink, sizeof sink, MSG_DONTWAIT);
        if (n > 0 || (n < 0 && errno == EINTR))
            continue;
        return;
    }
}

// A stream has no frame boundaries: a block sent in part, with the rest given
// up, would shift every later frame for the peer. And a send that waits for
// room freezes the thread (the window) for as long as the peer does not read.
// So a non-blocking stream send takes the block whole or not at all, and a
// rest the kernel did not take goes out later from the layer's own queue.
int sendStream(Entry& e, const char* data, std::size_t length, int flags) {
    Layer& l = layer();
    flags |= MSG_NOSIGNAL;
    if (!e.nonBlocking) {
        // A blocking socket waits until the kernel has taken the whole block.
        std::size_t sent = 0;
        while (sent < length) {
            const ssize_t n = ::send(e.fd.Get(), data + sent, length - sent, flags);
            if (n > 0) {
                sent += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            if (n < 0)
                noteFailure(e, errno);
            return sent > 0 ? static_cast<int>(sent) : SOCKET_ERROR;
        }
        return static_cast<int>(sent);
    }
    if (!e.rest.empty()) {
        flushEntry(e);
        if (!e.rest.empty()) {
            ++l.stats.sendsRefused;
            setErrno(EWOULDBLOCK);
            return SOCKET_ERROR;
        }
    }
    ssize_t n;
    do {
        n = ::send(e.fd.Get(), data, length, flags | MSG_DONTWAIT);
    } while (n < 0 && errno == EINTR);
    if (n < 0 || (n == 0 && length > 0)) {
        const int error = n < 0 ? errno : EWOULDBLOCK;
        if (wouldBlock(error))
            ++l.stats.sendsRefused;
        else
            noteFailure(e, error);
        setErrno(error);
        return SOCKET_ERROR;
    }
    const auto taken = static_cast<std::size_t>(n);
    if (taken < length) {
        e.rest.assign(data + taken, data + length);
        watchWritable(e);
    }
    return static_cast<int>(length);
}

// Keeps a closed stream's descriptor open while its rest goes out, for at
// most TailLinger; without an event loop to send it, the rest is dropped.
void startClosing(wirelet::UniqueFd fd, std::vector<char> rest, QSocketNotifier* writer) {
    Layer& l = layer();
    if (!writer || !QCoreApplication::instance()) {
        dropNotifier(writer);
        return; // fd closes here
    }
    auto closing = std::make_unique<Closing>();
    Closing* c = closing.get();
    c->fd = std::move(fd);
    c->rest = std::move(rest);
    c->writer = writer;
    c->deadline = std::chrono::steady_clock::now() + TailLinger;
    l.closing.push_back(std::move(closing));
    QObject::disconnect(writer, nullptr, nullptr, nullptr);
    QObject::connect(writer, &QSocketNotifier::activated, [c] {
        int error = 0;
        Layer& now = layer();
        const bool known = std::any_of(now.closing.begin(), now.closing.end(),
                                       [c](const auto& other) { return other.get() == c; });
        if (known && flushRest(c->fd.Get(), c->rest, error) != Flush::Waiting)
            finishClosing(c);
    });
    writer->setEnabled(true);
    // The writer is the timer's context: finishing earlier cancels the deadline.
    QTimer::singleShot(TailLinger, writer, [c] { finishClosing(c); });
    if (l.quitWatched != QCoreApplication::instance()) {
        l.quitWatched = QCoreApplication::instance();
        QObject::connect(QCoreApplication::instance(), &QCoreApplication::aboutToQuit,
                         [] { finishClosingBeforeQuit(); });
    }
}

} // namespace detail

using namespace detail;

int sendto(SOCKET s, const void* data, int length, int flags, const sockaddr_in* to, int toLength) {
    Entry* e = find(s);
    if (!e || length < 0) {
        setErrno(e ? EINVAL : EBADF);
        return SOCKET_ERROR;
    }
    // A connected stream ignores the address; so does a datagram socket given none.
    const bool withAddress = e->type == SOCK_DGRAM && to;
    if (withAddress && toLength < AddressLength) {
        setErrno(EFAULT);
        return SOCKET_ERROR;
    }
    if (withAddress && isAnyAddress(to)) {
        setErrno(EADDRNOTAVAIL);
        return SOCKET_ERROR;
    }
    if (e->type == SOCK_STREAM)
        return sendStream(*e, static_cast<const char*>(data), static_cast<std::size_t>(length),
                          flags);
    ssize_t n;
    do {
        n = withAddress
                ? ::sendto(e->fd.Get(), data, static_cast<size_t>(length), flags | MSG_NOSIGNAL,
                           reinterpret_cast<const sockaddr*>(to), sizeof(sockaddr_in))
                : ::send(e->fd.Get(), data, static_cast<size_t>(length), flags | MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n < 0 ? SOCKET_ERROR : static_cast<int>(n);
}

} // namespace wsock
