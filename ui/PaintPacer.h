#pragma once
// Paces what the window shows of a flood to the screen.
//
// Each handled frame changes status panel 0, the three boxes and the log;
// left alone, Qt would repaint the window after every one, which under a flood
// costs more than the frames themselves. The widgets' models take each frame
// at once (the log's store, the form's last frame); the pacer decides when
// they are brought into the widgets and painted, all of them together, so
// that every paint shows one moment: the panel, the boxes and the log's
// newest line of the same frame.
//
// Leading edge: a change after a quiet interval (IntervalMs since the last
// show) is shown at the next turn of the event loop, so a lone frame reaches
// the screen at once; changes that follow are gathered and shown when the
// interval since the last show is up, at most once per interval. A repaint
// Qt asks for while a show waits (the log's lines leaving, say) is made by
// that show. With no show waiting (an operator's action, Connect's progress
// text), a repaint is never held.

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <functional>

class QWidget;

namespace wirelet {

class PaintPacer : public QObject {
    Q_OBJECT

public:
    static constexpr int IntervalMs = 16;

    // `show` brings the paced widgets up to date with their models; it runs
    // only from the pacer (from a timer: it must not throw), then the window
    // is painted at once.
    PaintPacer(QWidget* window, std::function<void()> show);

    // Something paced changed: a show is scheduled unless one waits.
    void Changed();
    // A waiting show is made now, and painted (before a message box's own
    // event loop, which must not be the first to show it).
    void ShowNow();
    bool ShowWaiting() const { return due_.isActive(); }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void ShowAndPaint();

    QWidget* window_;
    std::function<void()> show_;
    QElapsedTimer sinceShow_;
    bool painting_ = false;
    QTimer due_;
};

} // namespace wirelet
