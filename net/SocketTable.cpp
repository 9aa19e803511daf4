// The handle table: handles, entries, making, accepting and closing sockets, the counters.
#include "net/SocketLayerPrivate.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace wsock {
namespace detail {
namespace {

// 2^44 handles: a run never makes that many sockets, so the serial never wraps.
static_assert(std::numeric_limits<SOCKET>::digits - IndexBits >= 40,
              "the handle serial must not wrap within a run");

// How long accepting pauses after the system ran out of descriptors or
// memory: the connection stays pending and the listener stays readable, so an
// immediate re-arm would spin. Ten tries a second cost nothing and resume
// accepting soon enough once descriptors are free.
constexpr std::chrono::milliseconds AcceptRetryDelay{100};

// Datagram sockets ask for a larger receive buffer than the default (about
// 256 frames) so that a burst survives a busy window; the kernel caps it at
// net.core.rmem_max.
constexpr int DatagramReceiveBuffer = 4 * 1024 * 1024;

// Errors that end a connection (as opposed to a full buffer, an interrupted
// call or a bad argument). EPIPE is not one: it says our side may no longer
// send, after an end or a failure that was already seen.
bool endsConnection(int error) {
    switch (error) {
    case ECONNRESET:
    case ECONNABORTED:
    case ECONNREFUSED:
    case ETIMEDOUT:
    case EHOSTUNREACH:
    case ENETUNREACH:
    case ENETRESET:
    case ENETDOWN:
        return true;
    default:
        return false;
    }
}

// Whether an accept leaves at least DescriptorReserve descriptors free. The
// open ones are counted from /proc/self/fd: the lowest free number the kernel
// hands out says nothing about the holes above it. A count costs about half a
// microsecond per open descriptor, so after one, half of the accepts it found
// room for go on without another (the rest of the program would have to open
// as many descriptors in between to eat into the reserve); a new limit counts
// afresh. A count that cannot be made (no descriptor even for that) means no
// room.
bool descriptorsToSpare() {
    Layer& l = layer();
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY)
        return true;
    if (l.acceptsUncounted > 0 && l.countedLimit == limit.rlim_cur) {
        --l.acceptsUncounted;
        return true;
    }
    l.acceptsUncounted = 0;
    l.countedLimit = limit.rlim_cur;
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir)
        return false;
    rlim_t open = 0;
    while (const dirent* entry = ::readdir(dir))
        open += entry->d_name[0] != '.';
    ::closedir(dir);
    open -= std::min<rlim_t>(open, 1); // the directory's own
    const rlim_t needed = open + 1 + static_cast<rlim_t>(DescriptorReserve);
    if (needed > limit.rlim_cur)
        return false;
    l.acceptsUncounted = static_cast<int>(std::min<rlim_t>((limit.rlim_cur - needed) / 2, 1 << 20));
    return true;
}

bool tableHasRoom() {
    const Layer& l = layer();
    return !l.freeIndices.empty() || l.entries.size() <= IndexMask;
}

// Gives the descriptor a new handle; the table must have room. May reallocate
// the table's index, never the entries themselves.
SOCKET addEntry(wirelet::UniqueFd fd, int type) {
    Layer& l = layer();
    SOCKET index;
    if (l.freeIndices.empty()) {
        index = l.entries.size();
        l.entries.push_back(std::make_unique<Entry>());
    } else {
        index = l.freeIndices.back();
        l.freeIndices.pop_back();
    }
    Entry& e = *l.entries[index];
    e = Entry{};
    e.handle = (l.nextSerial++ << IndexBits) | index;
    e.fd = std::move(fd);
    e.type = type;
    ++l.stats.openSockets;
    return e.handle;
}

void scheduleAcceptRetry(Entry& e) {
    QObject* context = eventContext();
    if (e.retryScheduled || !e.notifying || !context)
        return;
    e.retryScheduled = true;
    const SOCKET s = e.handle;
    // A closed socket's handle finds nothing: closing the socket cancels the retry.
    QTimer::singleShot(AcceptRetryDelay, context, [s] {
        if (Entry* again = find(s)) {
            again->retryScheduled = false;
            rearmAfter(*again, Wait::Accept);
        }
    });
}

} // namespace

void setErrno(int code) {
    errno = code;
}

bool wouldBlock(int error) {
    return error == EAGAIN || error == EWOULDBLOCK;
}

void noteFailure(Entry& e, int error) {
    if (e.connectionError == 0 && endsConnection(error))
        e.connectionError = error;
}

// Stops and frees a notifier. It is disabled first so that the dispatcher
// drops it before the descriptor number can belong to another socket. While a
// notification is being delivered the notifier (or one whose activation is
// queued in the same dispatch round) may still be on the call stack: then it
// goes with deleteLater, which runs once control is back in the event loop.
void dropNotifier(QSocketNotifier*& notifier) {
    if (!notifier)
        return;
    notifier->setEnabled(false);
    QObject::disconnect(notifier, nullptr, nullptr, nullptr);
    if (layer().deliveries > 0)
        notifier->deleteLater();
    else
        delete notifier;
    notifier = nullptr;
}

bool validAddress(const sockaddr_in* address, int length) {
    return address && length >= AddressLength;
}

bool isAnyAddress(const sockaddr_in* address) {
    return address->sin_addr.s_addr == htonl(INADDR_ANY);
}

} // namespace detail

using namespace detail;

int WSAStartup(std::uint16_t version) {
    if ((version & 0xFFu) == 0)
        return SOCKET_ERROR; // no version below 1.0
    ++layer().stats.startups;
    return 0;
}

int WSACleanup() {
    LayerStats& stats = layer().stats;
    ++stats.cleanups;
    return stats.cleanups <= stats.startups ? 0 : SOCKET_ERROR;
}

SOCKET socket(int family, int type, int protocol) {
    if (family != AddressFamilyInet || (type != TypeStream && type != TypeDatagram)) {
        setErrno(EINVAL);
        return INVALID_SOCKET;
    }
    if (!tableHasRoom()) {
        setErrno(EMFILE);
        return INVALID_SOCKET;
    }
    const int posixType = type == TypeStream ? SOCK_STREAM : SOCK_DGRAM;
    const int fd = ::socket(AF_INET, posixType | SOCK_CLOEXEC, protocol);
    if (fd < 0)
        return INVALID_SOCKET;
    if (posixType == SOCK_DGRAM) {
        int size = DatagramReceiveBuffer;
        ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size); // best effort
    }
    return addEntry(wirelet::UniqueFd(fd), posixType);
}

int bind(SOCKET s, const sockaddr_in* address, int length) {
    Entry* e = find(s);
    if (!e || !validAddress(address, length)) {
        setErrno(e ? EFAULT : EBADF);
        return SOCKET_ERROR;
    }
    if (e->type == SOCK_STREAM) {
        // Only a listening socket binds a stream here. Without this a server
        // could not be opened again on its port for a minute after a link
        // closed (TIME_WAIT); an active listener still makes the port in use.
        // Never on datagrams: a port already bound would stop failing.
        int on = 1;
        ::setsockopt(e->fd.Get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    }
    return ::bind(e->fd.Get(), reinterpret_cast<const sockaddr*>(address), sizeof(sockaddr_in)) == 0
               ? 0
               : SOCKET_ERROR;
}

int listen(SOCKET s, int backlog) {
    Entry* e = find(s);
    if (!e) {
        setErrno(EBADF);
        return SOCKET_ERROR;
    }
    if (::listen(e->fd.Get(), backlog) != 0)
        return SOCKET_ERROR;
    e->listening = true;
    return 0;
}

SOCKET accept(SOCKET s, sockaddr_in* address, int* length) {
    Entry* e = find(s);
    if (!e) {
        setErrno(EBADF);
        return INVALID_SOCKET;
    }
    if (address && (!length || *length < AddressLength)) {
        rearmAfter(*e, Wait::Accept); // a refused call re-arms too
        setErrno(EFAULT);
        return INVALID_SOCKET;
    }
    const bool roomInTable = tableHasRoom() && descriptorsToSpare();
    sockaddr_in peer{};
    socklen_t size = sizeof peer;
    const int fd = roomInTable ? ::accept4(e->fd.Get(), reinterpret_cast<sockaddr*>(&peer), &size,
                                           SOCK_CLOEXEC)
                               : -1;
    if (!roomInTable)
        setErrno(EMFILE);
    if (fd < 0) {
        const int error = errno;
        if (error == EMFILE || error == ENFILE || error == ENOBUFS || error == ENOMEM) {
            layer().acceptsUncounted = 0; // count before the next accept
            scheduleAcceptRetry(*e);      // the connection is still pending
        } else
            rearmAfter(*e, Wait::Accept);
        setErrno(error);
        return INVALID_SOCKET;
    }
    rearmAfter(*e, Wait::Accept);
    if (address) {
        *address = peer;
        *length = AddressLength;
    }
    // The accepted socket starts blocking and without notifications.
    return addEntry(wirelet::UniqueFd(fd), SOCK_STREAM);
}

int closesocket(SOCKET s) {
    Entry* e = find(s);
    if (!e) {
        setErrno(EBADF);
        return SOCKET_ERROR;
    }
    stopWatching(*e);
    wirelet::UniqueFd fd = std::move(e->fd);
    std::vector<char> rest = std::move(e->rest);
    QSocketNotifier* writer = std::exchange(e->writer, nullptr);
    if (e->type == SOCK_STREAM && !e->listening)
        discardReceived(fd.Get());
    Layer& l = layer();
    l.freeIndices.push_back(s & IndexMask);
    *e = Entry{};
    --l.stats.openSockets;
    if (!rest.empty()) {
        startClosing(std::move(fd), std::move(rest), writer);
        return 0;
    }
    dropNotifier(writer);
    return fd.Close() ? 0 : SOCKET_ERROR;
}

int getsockname(SOCKET s, sockaddr_in* address, int* length) {
    Entry* e = find(s);
    if (!e || !address || !length || *length < AddressLength) {
        setErrno(e ? EFAULT : EBADF);
        return SOCKET_ERROR;
    }
    sockaddr_in local{};
    socklen_t size = sizeof local;
    if (::getsockname(e->fd.Get(), reinterpret_cast<sockaddr*>(&local), &size) != 0)
        return SOCKET_ERROR;
    *address = local;
    *length = AddressLength;
    return 0;
}

LayerStats Stats() {
    const Layer& l = layer();
    LayerStats stats = l.stats;
    for (const auto& e : l.entries)
        stats.waitingBytes += static_cast<long>(e->rest.size());
    for (const auto& c : l.closing)
        stats.waitingBytes += static_cast<long>(c->rest.size());
    stats.closingSockets = static_cast<long>(l.closing.size());
    return stats;
}

} // namespace wsock
