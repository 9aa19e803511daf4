// Loaded into a process with LD_PRELOAD, by the start-up benchmark: once the
// first top-level window has been painted (and so flushed to the screen), it
// writes "painted NS" (CLOCK_MONOTONIC nanoseconds) to the descriptor named by
// WIRELET_FIRST_PAINT_FD and quits the event loop. The program it measures is
// the one that ships, unchanged; the same probe goes into the bare window.

#include <QApplication>
#include <QEvent>
#include <QTimer>
#include <QWidget>

#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

namespace {

class FirstPaint : public QObject {
public:
    explicit FirstPaint(int fd) : fd_(fd) {}

    // An application-wide filter sees the paint before any filter of the
    // window's own, so what the program queues after its first paint (the
    // icon) comes after the figure.
    bool eventFilter(QObject* object, QEvent* event) override {
        if (!seen_ && event->type() == QEvent::Paint && object->isWidgetType() &&
            static_cast<QWidget*>(object)->isWindow()) {
            seen_ = true;
            QTimer::singleShot(0, this, [this] {
                timespec now{};
                clock_gettime(CLOCK_MONOTONIC, &now);
                char line[64];
                const int n = std::snprintf(line, sizeof line, "painted %lld\n",
                                            now.tv_sec * 1'000'000'000LL + now.tv_nsec);
                [[maybe_unused]] const ssize_t written = ::write(fd_, line, std::size_t(n));
                QCoreApplication::exit(0);
            });
        }
        return false;
    }

private:
    int fd_;
    bool seen_ = false;
};

void InstallFirstPaint() {
    const char* fd = std::getenv("WIRELET_FIRST_PAINT_FD");
    if (fd == nullptr)
        return;
    QCoreApplication::instance()->installEventFilter(
        new FirstPaint(std::atoi(fd))); // lives as long as the process
}

} // namespace

Q_COREAPP_STARTUP_FUNCTION(InstallFirstPaint)
