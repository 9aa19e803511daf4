// The bounded connect: a blocking connect that gives up at the layer's time limit.
#include "net/SocketLayerPrivate.h"

#include <fcntl.h>
#include <poll.h>

#include <cerrno>
#include <utility>

namespace wsock {

using namespace detail;

namespace {

std::chrono::milliseconds connectTimeLimit = ConnectTimeLimit;

// Connects a blocking socket within the time limit: the attempt is made
// non-blocking and waited for, so that a destination that drops SYNs costs
// the limit, not the system's whole series of retries.
int connectWithin(int fd, const sockaddr_in* address) {
    const auto* to = reinterpret_cast<const sockaddr*>(address);
    if (::connect(fd, to, sizeof(sockaddr_in)) == 0)
        return 0;
    if (errno != EINPROGRESS && errno != EINTR)
        return SOCKET_ERROR;
    const auto deadline = std::chrono::steady_clock::now() + connectTimeLimit;
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            setErrno(ETIMEDOUT);
            return SOCKET_ERROR;
        }
        pollfd p{fd, POLLOUT, 0};
        const int ready = ::poll(&p, 1, static_cast<int>(left.count()));
        if (ready > 0)
            break;
        if (ready < 0 && errno != EINTR)
            return SOCKET_ERROR;
    }
    int error = 0;
    socklen_t size = sizeof error;
    if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &size) != 0)
        return SOCKET_ERROR;
    if (error != 0) {
        setErrno(error);
        return SOCKET_ERROR;
    }
    return 0;
}

} // namespace

std::chrono::milliseconds SetConnectTimeLimit(std::chrono::milliseconds limit) {
    return std::exchange(connectTimeLimit, limit);
}

int connect(SOCKET s, const sockaddr_in* address, int length) {
    Entry* e = find(s);
    if (!e || !validAddress(address, length)) {
        setErrno(e ? EFAULT : EBADF);
        return SOCKET_ERROR;
    }
    // Linux takes 0.0.0.0 as this machine; as a destination it names nothing.
    if (isAnyAddress(address)) {
        setErrno(EADDRNOTAVAIL);
        return SOCKET_ERROR;
    }
    const int fd = e->fd.Get();
    if (e->nonBlocking) {
        // Under notifications the attempt only starts (EINPROGRESS).
        return ::connect(fd, reinterpret_cast<const sockaddr*>(address), sizeof(sockaddr_in)) == 0
                   ? 0
                   : SOCKET_ERROR;
    }
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0 || ::fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
        return SOCKET_ERROR;
    const int result = connectWithin(fd, address);
    const int error = errno;
    ::fcntl(fd, F_SETFL, flags);
    setErrno(error);
    return result;
}

} // namespace wsock
