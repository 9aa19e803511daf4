/*
 * Filters the window's update requests, passing each on or swallowing it and starting a
 * single-shot timer. When that fires, RepaintNow sends a request of its own. Either way of
 * repainting records the log's line count and restarts the clock, which decide the next request.
 */
#include "ui/PaintPacer.h"

#include "ui/ReceiveLog.h"

#include <QCoreApplication>
#include <QEvent>
#include <QWidget>

namespace wirelet {

PaintPacer::PaintPacer(QWidget* window, const ReceiveLog* log)
    : QObject(window), window_(window), log_(log) {
    heldRepaint_.setSingleShot(true);
    heldRepaint_.setTimerType(Qt::PreciseTimer);
    connect(&heldRepaint_, &QTimer::timeout, this, &PaintPacer::RepaintNow);
    window->installEventFilter(this);
}

bool PaintPacer::eventFilter(QObject* watched, QEvent* event) {
    if (watched != window_ || event->type() != QEvent::UpdateRequest || releasing_)
        return false;
    const qint64 lines = log_->AppendedLines();
    // The clock is invalid until the first repaint, which therefore is not delayed.
    if (lines != linesAtRepaint_ && sinceRepaint_.isValid()) {
        const qint64 left = IntervalMs - sinceRepaint_.elapsed();
        if (left > 0) {
            // Qt sends no further request until this one is handled: the timer
            // hands it on, with every change made in the meantime.
            if (!heldRepaint_.isActive())
                heldRepaint_.start(static_cast<int>(left));
            return true;
        }
    }
    linesAtRepaint_ = lines;
    sinceRepaint_.start();
    return false;
}

void PaintPacer::RepaintNow() {
    linesAtRepaint_ = log_->AppendedLines();
    sinceRepaint_.start();
    // sendEvent runs the filter again before returning; the flag makes it let this request through
    // untouched.
    releasing_ = true;
    QEvent request(QEvent::UpdateRequest);
    QCoreApplication::sendEvent(window_, &request);
    releasing_ = false;
}

} // namespace wirelet
