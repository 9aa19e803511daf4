// Send to pixels: each frame's send time against the first paint that showed
// it (the paint's newest frame is it or a later one), the paint's time taken
// from the X server's damage report of the log's view, as an operator's eyes
// would see it. The bare side is a QLabel that shows the newest datagram's
// text at once: what Qt on this X server costs at the least.

#include "bench/PaintLatency.h"

#include "bench/Child.h"
#include "bench/Probe.h"
#include "bench/Receivers.h"
#include "bench/Senders.h"
#include "bench/Targets.h"
#include "bench/XcbStartup.h"
#include "net/DataFrame.h"
#include "ui/EventLoop.h"
#include "ui/FormWirelet.h"
#include "ui/ReceiveLog.h"

#include <QApplication>
#include <QEvent>
#include <QLabel>
#include <QSocketNotifier>
#include <QTemporaryDir>
#include <QTimer>
#include <QWidget>
#include <QWindow>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <xcb/damage.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

namespace bench {

namespace {

constexpr int ExposeTimeoutMs = 10'000;
// Longer than ExposeTimeoutMs, so a probe whose window is never exposed prints its own message and
// exits before the driver gives up on "ready".
constexpr int ProbeReadyTimeoutMs = 20'000;
constexpr int ResultTimeoutMs = 30'000;
// After the last frame: time for its paint to reach the screen.
constexpr int SettleMs = 300;
// Bounds how long Stop() may wait for the watching thread to see its flag. It does not coarsen the
// times, since poll returns as soon as the connection has data.
constexpr int DamagePollMs = 50;

// The X server's damage reports of one rectangle of a window, taken by a
// thread with an X connection of its own: when each came (CLOCK_MONOTONIC).
class DamageWatch {
public:
    // Covers the early returns of Start() too: a connection that failed still has to be given
    // back, and a std::thread destroyed while joinable ends the process.
    ~DamageWatch() { Stop(); }
    bool Start(std::uint32_t window, QRect area) {
        connection_ = xcb_connect(nullptr, nullptr);
        // xcb_connect returns an object even when it fails, so the error has to be asked for; a
        // null check would miss it.
        if (xcb_connection_has_error(connection_))
            return false;
        const xcb_query_extension_reply_t* extension =
            xcb_get_extension_data(connection_, &xcb_damage_id);
        if (!extension || !extension->present)
            return false;
        // The extension wants the version agreed before any other of its requests. The answer
        // itself is not needed and is freed unread.
        std::free(xcb_damage_query_version_reply(connection_,
                                                 xcb_damage_query_version(connection_,
                                                                          XCB_DAMAGE_MAJOR_VERSION,
                                                                          XCB_DAMAGE_MINOR_VERSION),
                                                 nullptr));
        const xcb_damage_damage_t damage = xcb_generate_id(connection_);
        // Raw rectangles report every drawing operation without the damage being subtracted in
        // between. At the other levels the server stays silent about an area already reported, and
        // later paints of the same line would have no time. The checked request also waits for the
        // server's answer, so the watch is in place when Start() returns true.
        if (xcb_generic_error_t* error = xcb_request_check(
                connection_, xcb_damage_create_checked(connection_, damage, window,
                                                       XCB_DAMAGE_REPORT_LEVEL_RAW_RECTANGLES))) {
            std::free(error);
            return false;
        }
        const std::uint8_t notify = extension->first_event + XCB_DAMAGE_NOTIFY;
        thread_ = std::thread([this, notify, area] { Watch(notify, area); });
        return true;
    }
    // The order matters: the flag, then the join, then the disconnect, because the thread uses the
    // connection until it ends. A second call, such as the destructor's after an explicit one,
    // finds nothing left to do.
    void Stop() {
        stop_ = true;
        if (thread_.joinable())
            thread_.join();
        if (connection_)
            xcb_disconnect(connection_);
        connection_ = nullptr;
    }
    std::vector<std::int64_t> Times() {
        const std::lock_guard lock(mutex_);
        return times_;
    }

private:
    // Runs on the watching thread. The time is taken here as the event is read, not from the
    // server's own timestamp, so that it is on the same clock as the send times and the paint
    // events.
    void Watch(std::uint8_t notify, QRect area) {
        pollfd p{xcb_get_file_descriptor(connection_), POLLIN, 0};
        while (!stop_) {
            ::poll(&p, 1, DamagePollMs);
            while (xcb_generic_event_t* event = xcb_poll_for_event(connection_)) {
                // The top bit marks an event sent by another client and is masked off before the
                // type is compared.
                if ((event->response_type & 0x7f) == notify) {
                    const auto* d = reinterpret_cast<xcb_damage_notify_event_t*>(event);
                    const QRect damaged(d->area.x, d->area.y, d->area.width, d->area.height);
                    // Damage elsewhere in the window, such as a counter or a caption, must not
                    // pass for a paint of the watched view.
                    if (damaged.intersects(area)) {
                        const std::lock_guard lock(mutex_);
                        times_.push_back(NowNs());
                    }
                }
                std::free(event);
            }
        }
    }

    xcb_connection_t* connection_ = nullptr;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex mutex_;
    std::vector<std::int64_t> times_;
};

// The paints of a widget: when each began and the newest frame it showed.
class PaintLog : public QObject {
public:
    // In the probe `ns` is when the paint event began; in the driver the same type holds the time
    // of the damage report read from the probe's output. A `newest` of -1 stands for no frame.
    struct Paint {
        std::int64_t newest = -1;
        std::int64_t ns = 0;
    };
    PaintLog(QWidget* watched, std::function<std::int64_t()> newest) : newest_(std::move(newest)) {
        watched->installEventFilter(this);
    }
    std::vector<Paint> paints;

protected:
    // The filter sees the event before the widget does, so `newest_` is asked just ahead of the
    // drawing and in the same thread: no frame can be added between the question and the paint.
    // Returning false lets the paint go on.
    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint)
            paints.push_back({newest_(), NowNs()});
        return false;
    }

private:
    std::function<std::int64_t()> newest_;
};

// The bare side's UDP socket on the port.
int OpenBareSocket(int port) {
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in local{};
    local.sin_family = AF_INET;
    local.sin_port = htons(static_cast<std::uint16_t>(port));
    local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&local), sizeof local) != 0)
        return -1;
    // As large a buffer as the window asks for: a burst is not lost here either.
    const int size = 4 * 1024 * 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
    return fd;
}

// An environment variable set for the scope of the object, then as it was.
class ScopedEnv {
public:
    // The old value is copied because setenv may invalidate the pointer from getenv. The name is
    // kept as a pointer and must outlive the object, as a literal does. An unset variable and an
    // empty one stay distinct through the optional.
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name))
            old_ = old;
        setenv(name, value.c_str(), 1);
    }
    ~ScopedEnv() {
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }
    ScopedEnv(const ScopedEnv&) = delete;
    ScopedEnv& operator=(const ScopedEnv&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

// The rows are built by position, so the order of these fields is part of their use. The number of
// frames is rate times seconds: 50,000/s for 2 s sends 100,000.
struct Row {
    std::string name;
    double rate = 0; // frames a second
    double seconds = 0;
    bool lone = false; // the lone-frame targets, else the loaded ones
};

// `ok` starts false, so each early return of RunOnce reports a failed run without further marking.
struct Figures {
    bool ok = false;
    double p50Ms = 0;
    double p99Ms = 0;
    double paintsPerSecond = 0;
};

// Nearest rank, without interpolation. With 60 latencies the 0.50 rank is 30, index 29, and the
// 0.99 rank is ceil(59.4) = 60, index 59, so in the lone-frame row the p99 is simply the slowest
// frame. `fraction` must be above 0, or the subtraction wraps round.
double Percentile(std::vector<double> values, double fraction) {
    if (values.empty())
        return 0;
    std::sort(values.begin(), values.end());
    const auto at = static_cast<std::size_t>(std::ceil(fraction * double(values.size()))) - 1;
    return values[std::min(at, values.size() - 1)];
}

// One run: the receiver started, the row's frames sent, every frame's latency
// from the paints it reported.
Figures RunOnce(const Row& row, const std::string& kind, const std::string& display) {
    Figures f;
    const int port = FreeLoopbackPort(false);
    Child probe;
    // The receiver alone runs on the X server.
    bool started = false;
    {
        // The child inherits the environment as it is at Start(), so the two variables need to
        // hold just for this block; afterwards the driver has its own display settings back.
        const ScopedEnv onDisplay("DISPLAY", display);
        const ScopedEnv onXcb("QT_QPA_PLATFORM", "xcb");
        started = probe.Start({"paint-probe", kind, std::to_string(port)});
    }
    if (!started || !probe.Await("ready", ProbeReadyTimeoutMs)) {
        std::fprintf(stderr, "paint %s: %s did not start\n", row.name.c_str(), kind.c_str());
        return f;
    }
    // Indexed by frame number: sentNs[n] is read below as the send time of frame n, so the
    // numbering must start at 0 and have no gaps.
    std::vector<std::int64_t> sentNs;
    const auto count = static_cast<std::uint64_t>(row.rate * row.seconds);
    sentNs.reserve(count);
    const std::int64_t start = NowNs();
    const std::uint64_t sent = SendUdp(port, count, row.rate, &sentNs);
    const double sendSeconds = double(NowNs() - start) / 1e9;
    // Makes the probe wait its settling time and then print its paints; until then it prints
    // nothing after "ready".
    probe.Say("sent " + std::to_string(sent));
    std::vector<PaintLog::Paint> paints;
    for (;;) {
        // The limit applies to each line, not to the whole report. On a timeout or a closed pipe
        // the loop ends, and the checks below judge whatever has arrived.
        const auto line = probe.Await("", ResultTimeoutMs);
        if (!line || *line == "end")
            break;
        std::istringstream words(*line);
        std::string verb;
        PaintLog::Paint p;
        if (words >> verb >> p.newest >> p.ns && verb == "paint")
            paints.push_back(p);
    }
    if (paints.empty() || sent != count) {
        std::fprintf(stderr, "paint %s: %s painted nothing\n", row.name.c_str(), kind.c_str());
        return f;
    }
    // Each frame's first paint: paints come in order, their newest frames
    // never go back.
    std::vector<double> latencies;
    // One index walks the paints while n walks the frames, so the match is linear. With paints
    // whose newest frames are 0, 3 and 5, frame 0 takes the first, frames 1 to 3 the second,
    // frames 4 and 5 the third.
    std::size_t at = 0;
    for (std::uint64_t n = 0; n < sent; ++n) {
        while (at < paints.size() && paints[at].newest < std::int64_t(n))
            ++at;
        if (at == paints.size())
            break; // never shown: counted as missing below
        // The difference of times from two processes is meaningful because CLOCK_MONOTONIC is
        // shared by the whole machine.
        latencies.push_back(double(paints[at].ns - sentNs[n]) / 1e6);
    }
    // Missing frames are those at the end: if 2,000 were sent and the last paint showed 1,989,
    // there are 1,990 latencies and 10 missing. The run then fails, as percentiles over the shown
    // frames alone would hide the loss.
    if (latencies.size() != sent) {
        std::fprintf(stderr, "paint %s: %s never showed %llu frames\n", row.name.c_str(),
                     kind.c_str(), static_cast<unsigned long long>(sent - latencies.size()));
        return f;
    }
    const std::int64_t end = sentNs.back();
    // Counts paints that reached the screen between the first and the last send, so those of the
    // settling time do not raise the rate.
    const auto during = std::count_if(paints.begin(), paints.end(), [&](const PaintLog::Paint& p) {
        return p.ns >= sentNs.front() && p.ns <= end;
    });
    f.ok = true;
    f.p50Ms = Percentile(latencies, 0.50);
    f.p99Ms = Percentile(latencies, 0.99);
    // The floor of 1 ms keeps a very short send from dividing by zero.
    f.paintsPerSecond = double(during) / std::max(sendSeconds, 1e-3);
    return f;
}

} // namespace

// Sets up either receiver behind the same three values, `top`, `watched` and `newest`, and from
// there on treats both alike. The exit status stays 1 until a complete report has been printed.
int RunPaintProbe(int argc, char** argv, bool window, int port) {
    wirelet::UseUnixEventLoop(); // as the program does
    QApplication application(argc, argv);
    QTemporaryDir appDir;
    std::unique_ptr<wirelet::TFormWirelet> form;
    QWidget bare;
    QLabel* label = nullptr;
    std::unique_ptr<QSocketNotifier> reader;
    QWidget* top = nullptr;
    QWidget* watched = nullptr;
    std::function<std::int64_t()> newest;
    if (window) {
        form = std::make_unique<wirelet::TFormWirelet>(appDir.path().toStdString() + "/");
        ShowAsAtStart(*form);
        if (OpenLinkThroughControls(*form, false, port) < 0)
            return 1;
        top = form.get();
        watched = form->MemoReceive->viewport();
        // Reads the frame's number back out of the log's text, so what is timed is the line the
        // log holds, not a datagram that has merely been received.
        newest = [&form] { return FrameNumber(form->MemoReceive->LastLine().toStdString()); };
    } else {
        const int fd = OpenBareSocket(port);
        if (fd < 0)
            return 1;
        bare.resize(400, 60);
        label = new QLabel(&bare);
        label->setGeometry(8, 8, 380, 20);
        reader = std::make_unique<QSocketNotifier>(fd, QSocketNotifier::Read);
        // Every datagram waiting is taken, the newest shown: the least a
        // label can cost at any rate.
        QObject::connect(reader.get(), &QSocketNotifier::activated, [fd, label] {
            std::uint8_t frame[wirelet::FrameSize] = {};
            bool any = false;
            // The socket does not block, so recv fails once the queue is empty and the loop ends;
            // `frame` then still holds the newest datagram. One setText for the whole batch gives
            // at most one repaint.
            while (::recv(fd, frame, sizeof frame, 0) > 0)
                any = true;
            if (any)
                label->setText(
                    QString::fromStdString(wirelet::DataFrame::Decode(frame, sizeof frame).Text()));
        });
        bare.show();
        bare.activateWindow();
        top = &bare;
        watched = label;
        newest = [label] { return FrameNumber(label->text().toStdString()); };
    }
    // Until the window is exposed nothing drawn reaches the screen, and its X window could not be
    // matched with damage.
    if (!WaitFor([top] { return top->windowHandle() && top->windowHandle()->isExposed(); },
                 ExposeTimeoutMs)) {
        std::fprintf(stderr, "paint-probe: the window was never exposed\n");
        return 1;
    }
    // The condition never holds, so this spends its 100 ms. PaintLog and DamageWatch are made
    // afterwards and start without the paints of the window's first appearance.
    WaitFor([] { return false; }, 100); // the first paints over
    PaintLog paints(watched, newest);
    DamageWatch damage;
    // The damage is watched on the top window and its rectangles are relative to that window, so
    // the view's corner is mapped into it.
    const QRect area(watched->mapTo(top, QPoint(0, 0)), watched->size());
    if (!damage.Start(static_cast<std::uint32_t>(top->winId()), area)) {
        std::fprintf(stderr, "paint-probe: no XDamage on this display\n");
        return 1;
    }
    // Printed once both the paint log and the damage watch are running, since the driver starts
    // sending on this word. The flush is needed because stdout is a pipe and would hold the line
    // back.
    std::printf("ready\n");
    std::fflush(stdout);

    int status = 1;
    QSocketNotifier commands(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&commands, &QSocketNotifier::activated, [&] {
        std::vector<std::string> lines;
        const bool open = ReadLines(STDIN_FILENO, lines);
        for (const auto& line : lines) {
            if (line.rfind("sent ", 0) != 0)
                continue;
            // The timer's function refers to locals of RunPaintProbe, which outlive it because it
            // runs inside exec() below. Waiting by timer rather than sleeping lets the last frames
            // still be received and painted.
            QTimer::singleShot(SettleMs, [&] {
                // Stopped first, so that the list of times is final before it is copied.
                damage.Stop();
                // A paint reached the screen with the first damage report
                // after it began.
                const std::vector<std::int64_t> times = damage.Times();
                // Both lists are in time order, so one pass pairs them. Paints begun at 100 and
                // 120 with damage at 110 and 130 give 110 and 130; had the first damage come at
                // 125, both paints would take 125. Paints after the last damage are left out, and
                // the driver finds their frames missing.
                std::size_t at = 0;
                for (const auto& p : paints.paints) {
                    while (at < times.size() && times[at] < p.ns)
                        ++at;
                    if (at == times.size())
                        break;
                    if (p.newest >= 0)
                        std::printf("paint %lld %lld\n", static_cast<long long>(p.newest),
                                    static_cast<long long>(times[at]));
                }
                std::printf("end\n");
                std::fflush(stdout);
                status = 0;
                application.quit();
            });
        }
        if (!open) {
            // A descriptor at its end stays readable and would fire the notifier again and again.
            commands.setEnabled(false);
            application.exit(1); // the driver has gone
        }
    });
    application.exec();
    return status;
}

bool DrivePaintLatency(const std::string& mode, const std::string& only,
                       std::vector<std::string>& targets) {
    const bool smoke = mode == "--smoke";
    std::vector<Row> rows = smoke ? std::vector<Row>{{"paint 1,000/s", 1'000, 1, false}}
                            : mode == "--quick"
                                ? std::vector<Row>{{"paint 10/s", 10, 3, true},
                                                   {"paint 1,000/s", 1'000, 2, false},
                                                   {"paint 50,000/s", 50'000, 2, false}}
                                : std::vector<Row>{{"paint 10/s", 10, 6, true},
                                                   {"paint 1,000/s", 1'000, 3, false},
                                                   {"paint 50,000/s", 50'000, 3, false}};
    // An empty `only` is found in every name and keeps all rows.
    std::erase_if(rows, [&](const Row& row) { return row.name.find(only) == std::string::npos; });
    // Nothing selected counts as success, and no X server is started for it.
    if (rows.empty())
        return true;
    const std::vector<int> cpus = AllowedCpus();
    const Xvfb xvfb(cpus.empty() ? 0 : cpus.back());
    if (xvfb.Display().empty()) {
        std::fprintf(stderr, "paint: Xvfb did not start\n");
        return false;
    }
    const int repeats = mode.empty() ? 3 : 1;
    const std::vector<std::string> kinds{"window", "label"};
    bool ok = true;
    std::printf("\n%-22s %-9s %9s %9s %9s  (send to the pixels of the newest line under Xvfb, "
                "medians of %d)\n",
                "load", "receiver", "p50 ms", "p99 ms", "paints/s", repeats);
    for (const Row& row : rows) {
        std::fprintf(stderr, "load: %s\n", row.name.c_str());
        std::vector<Figures> medians;
        for (const std::string& kind : kinds) {
            std::vector<double> p50, p99, paints;
            for (int i = 0; i < repeats; ++i) {
                const Figures f = RunOnce(row, kind, xvfb.Display());
                ok = ok && f.ok;
                if (f.ok) {
                    p50.push_back(f.p50Ms);
                    p99.push_back(f.p99Ms);
                    paints.push_back(f.paintsPerSecond);
                }
            }
            Figures m;
            // One failed repeat fails the row, though the medians printed beside FAILED still come
            // from the runs that succeeded, or are 0 when none did.
            m.ok = p50.size() == std::size_t(repeats);
            m.p50Ms = Median(p50);
            m.p99Ms = Median(p99);
            m.paintsPerSecond = Median(paints);
            medians.push_back(m);
            std::printf("%-22s %-9s %9.2f %9.2f %9.1f%s\n",
                        kind == kinds[0] ? row.name.c_str() : "",
                        kind == "label" ? "QLabel" : kind.c_str(), m.p50Ms, m.p99Ms,
                        m.paintsPerSecond, m.ok ? "" : "  FAILED");
        }
        // The smoke run checks that the path works and judges no target. Without a good window
        // figure there is nothing to compare either.
        if (smoke || !medians[0].ok)
            continue;
        // The order follows `kinds`: the window first, the label second.
        const Figures& w = medians[0];
        const Figures& b = medians[1];
        char bareText[96];
        std::snprintf(bareText, sizeof bareText, " (QLabel p50 %.2f, p99 %.2f ms)", b.p50Ms,
                      b.p99Ms);
        // Lone frames are judged by p50 and p99. Under load the paint rate has an upper limit
        // instead of the p50: many frames should share one paint. The label's figures are appended
        // for comparison and are not judged.
        if (row.lone)
            targets.push_back(row.name + ": send to pixels p50 ms " +
                              target::AtMost(w.p50Ms, target::LoneP50Ms, "%.2f") + "; p99 ms " +
                              target::AtMost(w.p99Ms, target::LoneP99Ms, "%.2f") + bareText);
        else
            targets.push_back(row.name + ": send to pixels p99 ms " +
                              target::AtMost(w.p99Ms, target::LoadedP99Ms, "%.2f") + "; paints/s " +
                              target::AtMost(w.paintsPerSecond, target::PaintsPerSecond, "%.1f") +
                              bareText);
    }
    std::fflush(stdout);
    return ok;
}

} // namespace bench
