#pragma once
// Message boxes: the send refusals (one OK, no icon) and the application's
// default exception display (message with a full stop added when its last
// character sorts after '.', the application title as caption, a stop icon,
// one OK button). Both are modal to the whole application. The text a
// conversion failure quotes comes from outside and is shown isolated
// (U+2068 ... U+2069), so that it cannot reorder the message around it.

#include <QString>

#include <exception>
#include <functional>

class QWidget;

namespace wirelet {

struct DialogRecord {
    enum class Icon { None, Stop };
    Icon icon = Icon::None;
    QString caption;
    QString text;
};

// Tests replace the modal box with a recorder; an empty hook restores the box.
using DialogHook = std::function<void(const DialogRecord&)>;
void SetDialogHook(DialogHook hook);

// What must happen before any box opens, set by whoever owns the window (its
// box's own event loop must not be the first to show what waits to be shown);
// an empty hook: nothing.
void SetBeforeBoxHook(std::function<void()> hook);

void ShowMessageBox(QWidget* parent, const QString& text, const QString& caption);
void ShowException(const std::exception& failure);

// The exception display's parts, for tests.
QString ExceptionDisplayText(const QString& message);
QString ApplicationTitle();
// The title an executable of this file name gets.
QString ApplicationTitleOf(const QString& fileName);

} // namespace wirelet
