// Readiness: what it means, the repeat rules, ready sockets served in rounds, WSAAsyncSelect.
#include "net/SocketLayerPrivate.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/epoll.h>

#include <cerrno>
#include <utility>

namespace wsock {
namespace detail {
namespace {

static_assert(sizeof(SOCKET) == sizeof(epoll_data_t::u64),
              "a handle rides whole in the data word of an epoll event");

// Readiness events taken from the epoll set per epoll_wait. Level-triggered,
// so what does not fit is told by the next wait, and the kernel rotates its
// ready list: no socket is left out behind others.
constexpr int EventsPerWait = 256;

// Watches the descriptor for `events` in the epoll set (0: not at all); false
// when the kernel refused.
bool setPolled(Entry& e, std::uint32_t events) {
    if (e.polled == events)
        return true;
    Layer& l = layer();
    ++l.setChanges;
    if (events == 0) {
        ::epoll_ctl(l.epoll.Get(), EPOLL_CTL_DEL, e.fd.Get(), nullptr);
        e.polled = 0;
        --l.polledCount;
        l.onlyPolled = 0; // the one left, if one is, is not known
        return true;
    }
    epoll_event event{};
    event.events = events; // EPOLLHUP and EPOLLERR are always reported too
    event.data.u64 = e.handle;
    const bool adding = e.polled == 0;
    if (::epoll_ctl(l.epoll.Get(), adding ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, e.fd.Get(), &event) != 0)
        return false;
    e.polled = events;
    if (adding) {
        ++l.polledCount;
        l.onlyPolled = l.polledCount == 1 ? e.handle : 0;
    }
    return true;
}

// Watches the stream for its end (or a failure) only, leaving its data
// unreported; false when that cannot be had.
bool watchHangup(Entry& e) {
    if (!setPolled(e, EPOLLRDHUP))
        return false;
    e.watchingHangup = true;
    return true;
}

void scheduleServing() {
    QTimer* timer = layer().serveLater;
    if (timer && !timer->isActive())
        timer->start();
}

// Data came into the line: it is served at the next round, unless a serving
// pass runs in this very round of the event loop (the caller is one of its
// handlers), which looks at the line itself before it returns. A zero timer
// started and stopped in each round costs about as much as the frame or two
// a round takes at a moderate rate. A nested event loop (a message box opened
// by a handler) is a new round: there the timer serves the line as usual.
void lineGrew() {
    Layer& l = layer();
    if (l.servingRound != l.round)
        scheduleServing();
}

// Watches the socket's readiness again. A socket already watched costs no
// system call: the usual receive re-arms a socket that stayed in the set.
// Should the kernel refuse to take it back (out of memory), the socket goes
// unreported until its next request.
void arm(Entry& e) {
    e.watchingHangup = false;
    e.wait = Wait::Nothing;
    e.readKnown = false;
    if (!e.notifying)
        return;
    setPolled(e, EPOLLIN);
    // What the layer holds is reported as the kernel's data would be: the
    // socket joins the line with its data known to wait.
    if ((e.mask & EventRead) && !e.listening && layerHolds(e)) {
        e.readKnown = true;
        Layer& l = layer();
        if (e.handle == l.readDelivered)
            return;
        if (!e.queued) {
            e.queued = true;
            l.ready.push_back(e.handle);
        }
        lineGrew();
    }
}

// True when data is waiting for the socket's caller: held by the layer, or
// queued in the kernel. A datagram socket takes the kernel's datagrams into
// its ring to tell (the receive that follows needs no system call); a stream
// asks the kernel only once the bytes it last counted have all been received.
bool dataWaiting(Entry& e) {
    if (layerHolds(e))
        return true;
    if (e.type == SOCK_STREAM)
        return e.knownBytes > 0 || refreshKnownBytes(e);
    if (!e.nonBlocking)
        return queuedBytes(e) > 0;
    // A fill that took less than a ring emptied the kernel's queue: what comes
    // next is told by readiness, the event loop waiting in the kernel for it,
    // rather than by another recvmmsg now for the datagram or two that came
    // since (one system call for every few frames, and an event loop that
    // never sleeps at moderate rates).
    if (e.ring && !e.ring->LastFillFull())
        return false;
    const int n = fillRing(e);
    if (n < 0 && !wouldBlock(errno) && errno != EINTR) {
        e.pendingError = errno; // the receive that follows reports it
        return true;
    }
    return n > 0;
}

// The close event, with the connection's failure (if any) in the high bits.
std::uint32_t closeEvent(const Entry& e, int error) {
    const int failure = e.connectionError != 0 ? e.connectionError : error;
    return static_cast<std::uint32_t>(EventClose) |
           ((static_cast<std::uint32_t>(failure) & 0xFFFFu) << 16);
}

// Close events without read events, and data queued: the data is never
// reported, so the close must not wait behind it. Readiness stays on while
// data waits, so the end is watched for with the hangup set instead.
std::uint32_t closeBehindData(Entry& e) {
    pollfd p{e.fd.Get(), POLLRDHUP, 0};
    if (::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR))) {
        int error = 0;
        socklen_t size = sizeof error;
        ::getsockopt(e.fd.Get(), SOL_SOCKET, SO_ERROR, &error, &size);
        e.wait = Wait::Request;
        return closeEvent(e, error);
    }
    e.wait = watchHangup(e) ? Wait::Hangup : Wait::Request;
    return 0;
}

// Data is queued on a stream: a read, or for a socket that asked for close
// events only, whatever the end of the stream has to say.
std::uint32_t dataEvent(Entry& e) {
    if (e.mask & EventRead) {
        e.wait = Wait::Receive;
        return EventRead;
    }
    if (e.mask & EventClose)
        return closeBehindData(e);
    e.wait = Wait::Request;
    return 0;
}

// Decides what the readiness of a socket means. Returns the event to report,
// or 0 to report nothing; sets what re-arms the socket.
std::uint32_t classify(Entry& e) {
    if (e.listening) {
        // Readable exactly when a connection is pending: never a read.
        e.wait = (e.mask & EventAccept) ? Wait::Accept : Wait::Request;
        return (e.mask & EventAccept) ? EventAccept : 0;
    }
    if (e.type == SOCK_STREAM && layerHolds(e))
        return dataEvent(e); // taken ahead by the layer: still before any close
    if (e.type == SOCK_DGRAM) {
        // Every queued datagram is data, the empty one included.
        e.wait = (e.mask & EventRead) ? Wait::Receive : Wait::Request;
        return (e.mask & EventRead) ? EventRead : 0;
    }
    // Queued bytes mean data, whatever follows them: the close comes after the
    // data has been received. FIONREAD never counts the end of the stream, so
    // only when it says 0 does a 1-byte peek have to tell a close (0, or a
    // failure) from a spurious wake-up.
    if (refreshKnownBytes(e))
        return dataEvent(e);
    char byte;
    const ssize_t n = ::recv(e.fd.Get(), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
    if (n > 0)
        return dataEvent(e); // data came between the two calls
    if (n < 0 && (wouldBlock(errno) || errno == EINTR)) {
        e.wait = Wait::Nothing; // spurious wake-up: keep watching
        return 0;
    }
    e.wait = Wait::Request;
    if (n < 0 && errno == ENOTCONN)
        return 0; // not connected yet: neither data nor a close
    // End of stream, or a reset or other failure of the connection: a close,
    // reported once, with the failure's errno in the high 16 bits.
    if (!(e.mask & EventClose))
        return 0;
    return closeEvent(e, n < 0 ? errno : 0);
}

void deliver(Entry& e, std::uint32_t event) {
    Layer& l = layer();
    Message message{e.code, event};
    HWND window = e.window;
    ++l.stats.notifications;
    ++l.deliveries;
    window->WndProc(message);
    --l.deliveries;
}

// A socket's share of a round's reports.
int shareOf(const Entry& e) {
    return e.type == SOCK_STREAM ? StreamReadBurst : ReadBurst;
}

// Serves the line of ready sockets, each its share of the round in one go,
// until the round's budget is spent or the socket first in line has had its
// share (a socket goes to the back of the line once its share is spent, so
// then so has every socket behind it that was there all round).
void serveReady() {
    Layer& l = layer();
    // The round this pass serves in, for lineGrew; a pass it interrupted (in
    // an outer event loop) gets its own back when this one ends (handlers do
    // not throw: WndProc is noexcept).
    const std::uint64_t outerRound = std::exchange(l.servingRound, l.round);
    while (!l.ready.empty() && l.roundBudget > 0) {
        const SOCKET s = l.ready.front();
        Entry* e = find(s);
        if (e && e->servedRound == l.round && e->servedInRound >= shareOf(*e))
            break;
        l.ready.pop_front();
        if (!e)
            continue; // closed while it waited
        e->queued = false;
        if (!e->notifying || e->wait != Wait::Nothing)
            continue;
        std::uint32_t event = 0;
        if (e->readKnown) {
            // Its handler received at its last turn: report the next read if
            // data still waits; otherwise the event loop tells what comes.
            e->readKnown = false;
            if (!(e->mask & EventRead) || !dataWaiting(*e))
                continue;
            event = EventRead;
            e->wait = Wait::Receive;
        } else {
            event = classify(*e);
        }
        if (event == 0) {
            if (e->wait == Wait::Request)
                setPolled(*e, 0);
            continue;
        }
        if (e->servedRound != l.round) {
            e->servedRound = l.round;
            e->servedInRound = 0;
        }
        ++e->servedInRound;
        --l.roundBudget;
        // The handler may close this socket or others: e is not touched after this.
        const SOCKET outerRead = std::exchange(l.readDelivered, event == EventRead ? s : 0);
        deliver(*e, event);
        l.readDelivered = outerRead;
        e = find(s);
        if (!e || !e->notifying)
            continue;
        // The usual handler receives (or accepts) during the delivery, which
        // re-arms the socket, left in the epoll set: nothing to do per frame.
        // Otherwise it leaves the set until the call that re-arms it.
        if (e->wait != Wait::Nothing) {
            if (!e->watchingHangup)
                setPolled(*e, 0);
            continue;
        }
        // Re-armed by a receive: its next read is reported in this round if
        // the budget lasts (a poll and a dispatch saved, as much again as the
        // receive itself). While its share lasts it is next, ahead of the
        // line (the receive queued it at the back): what it read ahead is
        // still in the processor's cache, where 100 connections' read-ahead
        // taken in turn a frame each would not be. Then it goes to the back.
        if (event != EventRead)
            continue;
        const bool shareLeft = e->servedInRound < shareOf(*e);
        if (shareLeft && e->queued && l.ready.back() == s) {
            l.ready.pop_back();
            e->queued = false;
        }
        if (!e->queued) {
            e->queued = true;
            e->readKnown = true;
            if (shareLeft)
                l.ready.push_front(s);
            else
                l.ready.push_back(s);
        }
    }
    // Those left in line may hold nothing the kernel would report. An empty
    // line needs no timer: one left running would turn the event loop once
    // more without a wait in the kernel.
    if (!l.ready.empty())
        scheduleServing();
    else if (QTimer* timer = l.serveLater)
        timer->stop();
    l.servingRound = outerRound;
}

// The epoll set is readable: the sockets it reports join the line, each
// readiness earning one report of the round, and the line is served. A stream
// watched for its end only is armed again: its end (or its data, received
// meanwhile or not) is then told by the next wait.
void onEpollReady() {
    Layer& l = layer();
    epoll_event events[EventsPerWait];
    int n;
    if (l.polledCount == 1 && l.onlyPolled != 0 && l.setChanges == l.changesSeen) {
        n = 1;
        events[0].data.u64 = l.onlyPolled;
    } else {
        n = ::epoll_wait(l.epoll.Get(), events, EventsPerWait, 0);
    }
    for (int i = 0; i < n; ++i) {
        // A handle names one socket for ever: no report reaches a socket
        // closed since, whatever its descriptor's number has become.
        const auto s = static_cast<SOCKET>(events[i].data.u64);
        Entry* e = find(s);
        if (!e || !e->notifying)
            continue;
        if (e->watchingHangup) {
            arm(*e);
            continue;
        }
        if (e->wait != Wait::Nothing) {
            // Not armed (a nested event loop while a delivery waits for its
            // receive): out of the set until the call that re-arms it.
            setPolled(*e, 0);
            continue;
        }
        ++l.roundBudget;
        if (!e->queued) {
            e->queued = true;
            e->readKnown = false;
            l.ready.push_back(s);
        }
    }
    if (!l.ready.empty())
        serveReady();
    l.changesSeen = l.setChanges;
}

// Watches the epoll set from this thread's event loop, and renews the round's
// budget and number each time the loop wakes up (once per round). False when
// the epoll set cannot be had.
bool watchEventLoop() {
    Layer& l = layer();
    QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
    if (l.roundWatched == dispatcher && l.epollNotifier)
        return true;
    if (!l.epoll) {
        l.epoll = wirelet::UniqueFd(::epoll_create1(EPOLL_CLOEXEC));
        if (!l.epoll)
            return false;
    }
    // Owned by the dispatcher: they go with the thread's event loop; the set
    // and what it watches stay for the next one.
    delete l.epollNotifier;
    l.epollNotifier = new QSocketNotifier(l.epoll.Get(), QSocketNotifier::Read, dispatcher);
    QObject::connect(l.epollNotifier, &QSocketNotifier::activated, [] { onEpollReady(); });
    l.roundWatched = dispatcher;
    // Owned by the dispatcher: it goes with the thread's event loop.
    delete l.serveLater;
    l.serveLater = new QTimer(dispatcher);
    l.serveLater->setSingleShot(true);
    l.serveLater->setInterval(0);
    QObject::connect(l.serveLater, &QTimer::timeout, [] { serveReady(); });
    QObject::connect(dispatcher, &QAbstractEventDispatcher::awake, [] {
        Layer& awake = layer();
        awake.roundBudget = RoundBurst;
        ++awake.round;
        // A round that begins while a serving pass waits for its handler (a
        // nested event loop): the sockets its handlers put in line are served
        // in this loop, as lineGrew left them to the pass, and so is the one
        // being delivered, once its receive has re-armed it.
        if (awake.servingRound == 0)
            return;
        if (Entry* d = find(std::exchange(awake.readDelivered, 0));
            d && d->readKnown && d->wait == Wait::Nothing && !d->queued) {
            d->queued = true;
            awake.ready.push_back(d->handle);
        }
        if (!awake.ready.empty())
            scheduleServing();
    });
    return true;
}

} // namespace

void stopWatching(Entry& e) {
    e.watchingHangup = false;
    setPolled(e, 0);
}

QObject* eventContext() {
    return layer().epollNotifier;
}

// Data, or a failure to tell, that the layer holds for the socket's caller.
bool layerHolds(const Entry& e) {
    return e.pendingError != 0 || (e.ring && !e.ring->Empty()) || e.stream.Held() > 0;
}

void rearmAfter(Entry& e, Wait satisfied) {
    if (e.wait == satisfied)
        arm(e);
}

} // namespace detail

using namespace detail;

int WSAAsyncSelect(SOCKET s, HWND window, unsigned code, long mask) {
    Entry* e = find(s);
    if (!e) {
        setErrno(EBADF);
        return SOCKET_ERROR;
    }
    const int flags = ::fcntl(e->fd.Get(), F_GETFL);
    if (flags < 0 || ::fcntl(e->fd.Get(), F_SETFL, flags | O_NONBLOCK) < 0)
        return SOCKET_ERROR;
    e->nonBlocking = true;
    e->window = window;
    e->code = code;
    e->mask = window ? mask : 0;
    if (e->mask == 0) {
        stopWatching(*e);
        e->wait = Wait::Request;
        return 0;
    }
    if (!QAbstractEventDispatcher::instance()) {
        setErrno(ENOTSUP); // notifications need an event loop on this thread
        return SOCKET_ERROR;
    }
    if (!watchEventLoop())
        return SOCKET_ERROR;
    e->notifying = true;
    // A new request looks at the socket afresh: what is still true (a pending
    // connection, waiting data, the end of the stream) is reported again.
    arm(*e);
    if (e->polled != EPOLLIN) {
        const int error = errno; // the set refused the descriptor
        e->wait = Wait::Request;
        setErrno(error);
        return SOCKET_ERROR;
    }
    return 0;
}

} // namespace wsock
