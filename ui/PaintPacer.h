#pragma once
// Paces the repaints of a window to the screen while its receive log grows.
//
// Each handled frame changes the boxes, the status bar and the log; left alone,
// Qt repaints the window after every one, which under a flood costs more than
// the frames themselves. While lines keep arriving, a repaint that comes sooner
// than IntervalMs after the last one is held back and made when the interval
// is up. The widgets' texts change at once; only their painting waits. With no
// new line since the last repaint (an operator's action, Connect's progress
// text), a repaint is never held.

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

class QWidget;

namespace wirelet {

class ReceiveLog;

class PaintPacer : public QObject {
    Q_OBJECT

public:
    static constexpr int IntervalMs = 16;

    PaintPacer(QWidget* window, const ReceiveLog* log);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void RepaintNow();

    QWidget* window_;
    const ReceiveLog* log_;
    QElapsedTimer sinceRepaint_;
    qint64 linesAtRepaint_ = 0; // lines ever appended to the log, at the last repaint
    bool releasing_ = false;
    QTimer heldRepaint_;
};

} // namespace wirelet
