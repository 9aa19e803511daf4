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

void onHangup();

// Watches the stream for its end (or a failure) with the layer's epoll set;
// false when that cannot be had.
bool watchHangup(Entry& e) {
    Layer& l = layer();
    if (!l.hangups) {
        if (!QAbstractEventDispatcher::instance())
            return false;
        l.hangups = wirelet::UniqueFd(::epoll_create1(EPOLL_CLOEXEC));
        if (!l.hangups)
            return false;
        l.hangupNotifier = new QSocketNotifier(l.hangups.Get(), QSocketNotifier::Read);
        QObject::connect(l.hangupNotifier, &QSocketNotifier::activated, [] { onHangup(); });
    }
    epoll_event event{};
    event.events = EPOLLRDHUP; // EPOLLHUP and EPOLLERR are always reported
    event.data.u64 = e.handle;
    if (::epoll_ctl(l.hangups.Get(), EPOLL_CTL_ADD, e.fd.Get(), &event) != 0)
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

void arm(Entry& e) {
    unwatchHangup(e);
    e.wait = Wait::Nothing;
    e.readKnown = false;
    if (e.notifier)
        e.notifier->setEnabled(true);
    // What the layer holds is reported as the kernel's data would be: the
    // socket joins the line with its data known to wait.
    if (e.notifier && (e.mask & EventRead) && !e.listening && layerHolds(e)) {
        if (!e.queued) {
            e.queued = true;
            layer().ready.push_back(e.handle);
        }
        e.readKnown = true;
        lineGrew();
    }
}

// A stream that has ended shows it to the event loop as readiness only once
// the data before the end has been received: the read notifier then reports
// the close.
void onHangup() {
    Layer& l = layer();
    epoll_event events[16];
    const int n = ::epoll_wait(l.hangups.Get(), events, 16, 0);
    for (int i = 0; i < n; ++i) {
        if (Entry* e = find(static_cast<SOCKET>(events[i].data.u64)); e && e->watchingHangup)
            arm(*e); // the end is seen afresh by the read notifier's next activation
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
        if (!e->notifier || e->wait != Wait::Nothing)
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
            if (e->wait != Wait::Nothing)
                e->notifier->setEnabled(false);
            continue;
        }
        if (e->servedRound != l.round) {
            e->servedRound = l.round;
            e->servedInRound = 0;
        }
        ++e->servedInRound;
        --l.roundBudget;
        // The handler may close this socket or others: e is not touched after this.
        deliver(*e, event);
        e = find(s);
        if (!e || !e->notifier)
            continue;
        // The usual handler receives (or accepts) during the delivery, which
        // re-arms the socket with its notifier left on: nothing to do per frame.
        // Otherwise the notifier goes off until the call that re-arms it.
        if (e->wait != Wait::Nothing) {
            e->notifier->setEnabled(false);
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

void onReadable(SOCKET s) {
    Entry* e = find(s);
    if (!e || !e->notifier)
        return;
    if (e->wait != Wait::Nothing) {
        // Not armed (e.g. a nested event loop while a delivery waits for its
        // receive): stop watching until the call that re-arms it.
        e->notifier->setEnabled(false);
        return;
    }
    Layer& l = layer();
    ++l.roundBudget; // each readiness the event loop reports earns one report
    if (!e->queued) {
        e->queued = true;
        e->readKnown = false;
        l.ready.push_back(s);
    }
    serveReady();
}

// Renews the round's budget and number each time this thread's event loop
// wakes up (once per round).
void watchRounds() {
    Layer& l = layer();
    QAbstractEventDispatcher* dispatcher = QAbstractEventDispatcher::instance();
    if (l.roundWatched == dispatcher)
        return;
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
        // in this loop, as lineGrew left them to the pass.
        if (awake.servingRound != 0 && !awake.ready.empty())
            scheduleServing();
    });
}

} // namespace

void unwatchHangup(Entry& e) {
    if (!e.watchingHangup)
        return;
    e.watchingHangup = false;
    ::epoll_ctl(layer().hangups.Get(), EPOLL_CTL_DEL, e.fd.Get(), nullptr);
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
        unwatchHangup(*e);
        if (e->notifier)
            e->notifier->setEnabled(false);
        e->wait = Wait::Request;
        return 0;
    }
    if (!e->notifier) {
        if (!QAbstractEventDispatcher::instance()) {
            setErrno(ENOTSUP); // notifications need an event loop on this thread
            return SOCKET_ERROR;
        }
        watchRounds();
        e->notifier = new QSocketNotifier(e->fd.Get(), QSocketNotifier::Read);
        QObject::connect(e->notifier, &QSocketNotifier::activated, [s] { onReadable(s); });
    }
    // A new request looks at the socket afresh: what is still true (a pending
    // connection, waiting data, the end of the stream) is reported again.
    arm(*e);
    return 0;
}

} // namespace wsock
