#include "ui/EventLoop.h"
#include "ui/FormWirelet.h"

#include <QApplication>
#include <QEvent>
#include <QIcon>
#include <QSocketNotifier>
#include <QTimer>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace {

// SIGTERM, SIGINT and SIGHUP (the terminal that started the program closing)
// end the program the way its close button does: the window's close path runs
// (an open link is closed, every connection ends in order) and the event loop
// returns 0. The handler only writes a byte into a pipe, the one thing it may
// safely do; the event loop reads it. A SIGHUP the program was started to
// ignore (nohup) stays ignored. SIGPIPE is ignored: a write to a peer that has
// gone fails with EPIPE instead of ending the program.
int SignalPipe[2] = {-1, -1};

extern "C" void OnTerminationSignal(int) {
    const int saved = errno;
    const char byte = 1;
    [[maybe_unused]] const ssize_t written = ::write(SignalPipe[1], &byte, 1);
    errno = saved;
}

void CloseOnTerminationSignals(QObject* owner) {
    ::signal(SIGPIPE, SIG_IGN);
    if (::pipe2(SignalPipe, O_CLOEXEC | O_NONBLOCK) != 0)
        return; // the signals keep their default action
    auto* notifier = new QSocketNotifier(SignalPipe[0], QSocketNotifier::Read, owner);
    QObject::connect(notifier, &QSocketNotifier::activated, owner, [] {
        char bytes[16];
        while (::read(SignalPipe[0], bytes, sizeof bytes) > 0) {
        }
        // A message box that stands open is closed too, or its own event loop
        // would keep the program running behind a closed window.
        QApplication::closeAllWindows();
    });
    struct sigaction action {};
    action.sa_handler = OnTerminationSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGTERM, &action, nullptr);
    ::sigaction(SIGINT, &action, nullptr);
    struct sigaction hangUp {};
    if (::sigaction(SIGHUP, nullptr, &hangUp) == 0 && hangUp.sa_handler != SIG_IGN)
        ::sigaction(SIGHUP, &action, nullptr);
}

// The icon as installed into the hicolor theme, with the same pictures built
// into the program for a desktop without that theme (or a copy run from its
// build tree). Only the PNGs: reading the SVG would need Qt's SVG plugin.
QIcon ApplicationIcon() {
    QIcon builtIn;
    for (const int size : {16, 22, 24, 32, 48, 64, 128, 256})
        builtIn.addFile(QStringLiteral(":/icons/%1x%1/" WIRELET_APP_ID ".png").arg(size),
                        QSize(size, size));
    return QIcon::fromTheme(QStringLiteral(WIRELET_APP_ID), builtIn);
}

// Gives the application and the window their icon once the window has been
// painted for the first time. Finding the icon (the icon themes searched, their
// index files parsed) and decoding its pictures took about as long as the
// rest of the start beyond a bare window in the same fonts, and the icon shows
// nowhere inside the window: the window manager takes it from a property.
class IconAfterFirstPaint : public QObject {
public:
    explicit IconAfterFirstPaint(QWidget* window) : QObject(window), window_(window) {
        window->installEventFilter(this);
    }

    bool eventFilter(QObject*, QEvent* event) override {
        if (event->type() == QEvent::Paint) {
            window_->removeEventFilter(this);
            // Queued: the painted window reaches the screen first.
            QTimer::singleShot(0, this, [this] {
                QApplication::setWindowIcon(ApplicationIcon());
                window_->setWindowIcon(QApplication::windowIcon());
                deleteLater();
            });
        }
        return false;
    }

private:
    QWidget* window_;
};

} // namespace

int main(int argc, char* argv[]) {
    wirelet::UseUnixEventLoop();
    QApplication application(argc, argv);
    QApplication::setApplicationVersion(QStringLiteral(WIRELET_VERSION));
    // Ties the window to its desktop entry (Wayland matches windows by it).
    QGuiApplication::setDesktopFileName(QStringLiteral(WIRELET_APP_ID));
    wirelet::TFormWirelet window;
    new IconAfterFirstPaint(&window);
    CloseOnTerminationSignals(&window);
    window.show();
    window.activateWindow();
    return application.exec();
}
