// The window under load: the real TFormWirelet with its real log, set up the
// way an operator would (mode controls, port fields, Connect), offscreen.

#include "bench/Receivers.h"
#include "bench/Senders.h"
#include "net/Link.h"
#include "ui/EventLoop.h"
#include "ui/FormWirelet.h"
#include "ui/PaintPacer.h"
#include "ui/ReceiveLog.h"
#include "ui/StatusBar.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QSocketNotifier>
#include <QTemporaryDir>
#include <QTimer>

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <map>
#include <string>

namespace bench {

namespace {
constexpr int SetupTimeoutMs = 5000;

void UseOffscreenUnlessSet() {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
}

void Say(const char* text) {
    std::printf("%s\n", text);
    std::fflush(stdout);
}

// Runs the event loop for a while.
void pumpFor(int ms) {
    QElapsedTimer clock;
    clock.start();
    while (clock.elapsed() < ms)
        QApplication::processEvents(QEventLoop::AllEvents, ms);
}

// A message box would wait for a click that never comes: say what it says and
// end the run instead.
void FailOnMessageBox(QObject* owner) {
    auto* watch = new QTimer(owner);
    QObject::connect(watch, &QTimer::timeout, [] {
        if (auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget())) {
            std::fprintf(stderr, "window: message box \"%s\"\n",
                         box->text().toLocal8Bit().constData());
            std::fflush(stderr);
            std::_Exit(1);
        }
    });
    watch->start(TickMs);
}

// The log read back line by line: is every frame there, once, in each
// sender's order? And do the boxes and the status bar show the last one?
std::string CheckUdpLog(const wirelet::TFormWirelet& form, const Record& figures) {
    const auto shown = static_cast<std::uint64_t>(form.MemoReceive->LineCount());
    if (shown != std::stoull(figures.at("positive")))
        return "lines_differ_from_receives";
    if (shown == 0)
        return std::stoull(figures.at("sent_frames")) == 0 ? "ok" : "frames_missing";
    std::map<int, std::int64_t> lastOfSender;
    const QStringList lines = form.MemoReceive->AllText().split(u'\n');
    for (const QString& line : lines) {
        const std::string text = line.toStdString();
        int sender = 0;
        const std::int64_t n = FrameNumber(text);
        if (std::sscanf(text.c_str(), "udp s%d", &sender) != 1 || n < 0)
            return "foreign_line";
        auto [it, first] = lastOfSender.try_emplace(sender, n);
        if (!first && n <= it->second)
            return "out_of_order";
        it->second = n;
    }
    const std::int64_t last = FrameNumber(form.MemoReceive->LastLine().toStdString());
    if (form.STIndex->text().toLongLong() != last % 65536)
        return "index_box_differs";
    if (form.STOpCode->text() != "02" || form.STCommand->text() != "03")
        return "header_boxes_differ";
    if (!form.StatusBar1->PanelText(0).startsWith(
            QString::fromUtf8("收到來自ip地址:127.0.0.1   端口:")))
        return "status_differs";
    if (std::stoll(figures.at("drops")) == 0 && shown != std::stoull(figures.at("sent_frames")))
        return "frames_missing";
    return "ok";
}

// Every connection's stream is cut into whole frames, however it was written:
// one line for each frame sent, each client's frames in order with none
// missing, and the boxes and the status bar showing the last one.
std::string CheckTcpLog(const wirelet::TFormWirelet& form, const Record& figures) {
    if (figures.at("bytes") != figures.at("sent_bytes"))
        return "bytes_missing";
    const std::uint64_t frames = std::stoull(figures.at("bytes")) / wirelet::FrameSize;
    if (static_cast<std::uint64_t>(form.MemoReceive->LineCount()) != frames)
        return "lines_differ_from_frames";
    if (frames == 0)
        return "ok";
    std::map<int, std::int64_t> lastOfClient;
    const QStringList lines = form.MemoReceive->AllText().split(u'\n');
    for (const QString& line : lines) {
        const std::string text = line.toStdString();
        int client = 0;
        const std::int64_t n = FrameNumber(text);
        if (std::sscanf(text.c_str(), "tcp c%d", &client) != 1 || n < 0)
            return "foreign_line";
        auto [it, first] = lastOfClient.try_emplace(client, n);
        if (first ? n != 0 : n != it->second + 1)
            return "frame_out_of_step";
        it->second = n;
    }
    const std::int64_t last = FrameNumber(form.MemoReceive->LastLine().toStdString());
    if (form.STIndex->text().toLongLong() != last % 65536)
        return "index_box_differs";
    if (form.STOpCode->text() != "02" || form.STCommand->text() != "03")
        return "header_boxes_differ";
    if (!form.StatusBar1->PanelText(0).startsWith(
            QString::fromUtf8("收到來自ip地址:127.0.0.1   端口:")))
        return "status_differs";
    return "ok";
}
// Shows the window as the program does at start and waits for its first
// activation (the settings load); any message box fails the run.
} // namespace

bool WaitFor(const std::function<bool()>& done, int timeoutMs) {
    QElapsedTimer clock;
    clock.start();
    while (!done() && clock.elapsed() < timeoutMs)
        QApplication::processEvents(QEventLoop::AllEvents, 10);
    return done();
}

void ShowAsAtStart(wirelet::TFormWirelet& form) {
    FailOnMessageBox(&form);
    form.show();
    form.activateWindow();
    if (!WaitFor([&] { return !form.IsFirstActivate(); }, SetupTimeoutMs))
        std::fprintf(stderr, "window: no activation\n");
}

int OpenLinkThroughControls(wirelet::TFormWirelet& form, bool tcp, int port) {
    try {
        if (tcp) {
            form.RBTCP->setChecked(true);
            form.RBServer->setChecked(true);
        } else {
            form.RBUDP->setChecked(true);
            form.ChkBind->setChecked(true);
        }
        // Connect reads all three fields, whatever the mode uses.
        form.EditHostPort->setText(QString::number(port));
        form.EditRemoteHost->setText("127.0.0.1");
        form.EditRemotePort->setText("9");
        form.BtnConnectClick();
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "window: Connect failed: %s\n", failure.what());
        return -1;
    }
    const int fd = FindSocketFd(port, tcp ? SOCK_STREAM : SOCK_DGRAM);
    if (!form.BtnClose->isEnabled() || fd < 0) {
        std::fprintf(stderr, "window: no link on port %d (status: %s)\n", port,
                     form.StatusBar1->PanelText(0).toLocal8Bit().constData());
        return -1;
    }
    return fd;
}

int RunWindow(int argc, char** argv, const ReceiverOptions& options) {
    UseOffscreenUnlessSet();
    wirelet::UseUnixEventLoop(); // as the program does
    QApplication application(argc, argv);
    QTemporaryDir appDir;
    wirelet::TFormWirelet form(appDir.path().toStdString() + "/");
    ShowAsAtStart(form);

    const bool tcp = options.proto == Proto::Tcp;
    const int fd = OpenLinkThroughControls(form, tcp, options.port);
    if (fd < 0)
        return 1;

    CountAtLayer(true);
    LoadMeter meter(options.proto, options.port);
    const long notificationsBefore = wsock::Stats().notifications;
    int connectionsSaid = 0;
    int exitCode = 1;

    QSocketNotifier commands(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&commands, &QSocketNotifier::activated, [&] {
        std::vector<std::string> lines;
        const bool open = ReadLines(STDIN_FILENO, lines);
        for (const auto& line : lines)
            meter.Command(line);
        if (!open) {
            commands.setEnabled(false);
            application.exit(1); // the driver has gone
        }
    });
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    tick.setInterval(TickMs);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        if (tcp && !meter.Running() && wirelet::ConnectionCount != connectionsSaid) {
            connectionsSaid = wirelet::ConnectionCount;
            std::printf("conn %d\n", connectionsSaid);
            std::fflush(stdout);
        }
        if (!meter.Tick())
            return;
        tick.stop();
        Record record = meter.Figures();
        // The boxes and the status bar show the last frame within a paint
        // interval: what they show is read a few intervals after it.
        pumpFor(4 * wirelet::PaintPacer::IntervalMs);
        const long notifications = wsock::Stats().notifications - notificationsBefore;
        record["notifications"] = std::to_string(notifications);
        record["shown"] = std::to_string(form.MemoReceive->LineCount());
        record["rcvbuf"] = std::to_string(ReceiveBufferBytes(fd));
        record["last_index"] = form.STIndex->text().toStdString();
        record["last_number"] =
            std::to_string(FrameNumber(form.MemoReceive->LastLine().toStdString()));
        record["check"] = tcp ? CheckTcpLog(form, record) : CheckUdpLog(form, record);
        std::printf("%s\n", FormatRecord(record).c_str());
        std::fflush(stdout);
        exitCode = 0;
        application.quit();
    });
    tick.start();
    Say("ready");
    application.exec();
    form.BtnCloseClick();
    return exitCode;
}

int RunStalledPeerSender(int argc, char** argv, int port, std::uint32_t frames) {
    UseOffscreenUnlessSet();
    wirelet::UseUnixEventLoop();
    QApplication application(argc, argv);
    QTemporaryDir appDir;
    wirelet::TFormWirelet form(appDir.path().toStdString() + "/");
    ShowAsAtStart(form);
    try {
        form.RBTCP->setChecked(true);
        form.RBServer->setChecked(true);
        form.EditHostPort->setText(QString::number(port));
        form.EditRemoteHost->setText("127.0.0.1");
        form.EditRemotePort->setText("9");
        form.BtnConnectClick();
    } catch (const std::exception& failure) {
        std::fprintf(stderr, "window: Connect failed: %s\n", failure.what());
        return 1;
    }
    if (!form.BtnClose->isEnabled()) {
        std::fprintf(stderr, "window: no server on port %d\n", port);
        return 1;
    }
    Say("ready");
    if (!WaitFor([] { return wirelet::ConnectionCount == 1; }, SetupTimeoutMs)) {
        std::fprintf(stderr, "window: the peer did not connect\n");
        return 1;
    }
    Say("conn 1");
    form.CmbSendTo->setCurrentIndex(0);
    std::string line;
    if (!ReadLine(STDIN_FILENO, line, SetupTimeoutMs) || line != "go")
        return 1;

    // Send is pressed in batches, one batch per turn of the event loop, while
    // a 10 ms tick measures how late the event loop gets to it.
    constexpr std::uint32_t PressesPerTurn = 200;
    const long refusedBefore = wsock::Stats().sendsRefused;
    std::uint32_t pressed = 0;
    std::int64_t longestPressNs = 0, maxLateNs = 0;
    std::int64_t lastTickNs = NowNs();
    const std::int64_t startNs = lastTickNs;
    QTimer tick;
    tick.setTimerType(Qt::PreciseTimer);
    tick.setInterval(TickMs);
    QObject::connect(&tick, &QTimer::timeout, [&] {
        const std::int64_t now = NowNs();
        maxLateNs = std::max(maxLateNs, now - lastTickNs - std::int64_t{TickMs} * 1'000'000);
        lastTickNs = now;
    });
    QTimer presser;
    presser.setInterval(0);
    QObject::connect(&presser, &QTimer::timeout, [&] {
        for (std::uint32_t i = 0; i < PressesPerTurn && pressed < frames; ++i, ++pressed) {
            const std::int64_t before = NowNs();
            form.BtnSendClick();
            longestPressNs = std::max(longestPressNs, NowNs() - before);
        }
        if (pressed < frames)
            return;
        presser.stop();
        tick.stop();
        Record record;
        record["attempts"] = std::to_string(pressed);
        record["refused"] = std::to_string(wsock::Stats().sendsRefused - refusedBefore);
        record["waiting_bytes"] = std::to_string(wsock::Stats().waitingBytes);
        record["max_stall_ns"] = std::to_string(std::max<std::int64_t>(maxLateNs, 0));
        record["longest_send_ns"] = std::to_string(longestPressNs);
        record["duration_ns"] = std::to_string(NowNs() - startNs);
        std::printf("%s\n", FormatRecord(record).c_str());
        std::fflush(stdout);
        // Disconnect with a rest possibly still waiting: it goes out while the
        // application quits, as the peer starts reading.
        form.BtnCloseClick();
        application.quit();
    });
    tick.start();
    presser.start();
    application.exec();
    return 0;
}

int RunStartup(int argc, char** argv, bool realWindow) {
    UseOffscreenUnlessSet();
    if (realWindow)
        wirelet::UseUnixEventLoop(); // a bare window keeps Qt's default
    QApplication application(argc, argv);
    // Says "painted" once the first paint of the window has been handled.
    struct FirstPaint : QObject {
        bool eventFilter(QObject*, QEvent* event) override {
            if (event->type() == QEvent::Paint && !seen) {
                seen = true;
                QTimer::singleShot(0, [] {
                    Say("painted");
                    QApplication::quit();
                });
            }
            return false;
        }
        bool seen = false;
    } firstPaint;
    QTemporaryDir appDir;
    std::unique_ptr<QWidget> window;
    if (realWindow)
        window = std::make_unique<wirelet::TFormWirelet>(appDir.path().toStdString() + "/");
    else
        window = std::make_unique<QWidget>();
    window->installEventFilter(&firstPaint);
    window->show();
    window->activateWindow();
    QTimer::singleShot(SetupTimeoutMs, [] { QApplication::exit(1); });
    return application.exec();
}

} // namespace bench
