#include "ui/PaintPacer.h"

#include <QCoreApplication>
#include <QEvent>
#include <QWidget>

#include <algorithm>
#include <utility>

namespace wirelet {

PaintPacer::PaintPacer(QWidget* window, std::function<void()> show)
    : QObject(window), window_(window), show_(std::move(show)) {
    due_.setSingleShot(true);
    due_.setTimerType(Qt::PreciseTimer);
    connect(&due_, &QTimer::timeout, this, &PaintPacer::ShowAndPaint);
    window->installEventFilter(this);
}

void PaintPacer::Changed() {
    if (due_.isActive())
        return;
    // A zero interval runs at the next turn of the event loop: after the
    // reports of this one, which a serving pass delivers in one go.
    const qint64 left = sinceShow_.isValid() ? IntervalMs - sinceShow_.elapsed() : 0;
    due_.start(static_cast<int>(std::clamp<qint64>(left, 0, IntervalMs)));
}

void PaintPacer::ShowNow() {
    if (due_.isActive())
        ShowAndPaint();
}

bool PaintPacer::eventFilter(QObject* watched, QEvent* event) {
    // Qt sends no further request until this one is handled: the show that
    // waits makes it, with every change made in the meantime.
    return watched == window_ && event->type() == QEvent::UpdateRequest && !painting_ &&
           due_.isActive();
}

void PaintPacer::ShowAndPaint() {
    due_.stop();
    sinceShow_.start();
    show_();
    painting_ = true;
    QEvent request(QEvent::UpdateRequest);
    QCoreApplication::sendEvent(window_, &request);
    painting_ = false;
}

} // namespace wirelet
