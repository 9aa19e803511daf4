// What assistive technology is told of the log's text as it changes: lines
// appended (at the flush pace), the oldest lines leaving and the note line
// changing. It sees the newest AccessibleLimit() characters only, so every
// change is told as it shows in that window: when the window moves on, what
// leaves its start is told as removed.

#include "ui/ReceiveLog.h"

#include <QAccessible>

#include <algorithm>

namespace wirelet {

namespace {

// The first character assistive technology sees of a text of `length`.
qint64 WindowStart(qint64 length, int limit) {
    return std::max<qint64>(length - limit, 0);
}

} // namespace

void ReceiveLog::SetAccessibilityHook(std::function<void(QAccessibleEvent&)> hook) {
    accessibilityHook_ = std::move(hook);
}

bool ReceiveLog::Announcing() const {
    return accessibilityHook_ || QAccessible::isActive();
}

void ReceiveLog::Tell(QAccessibleEvent& event) {
    if (accessibilityHook_)
        accessibilityHook_(event);
    else
        QAccessible::updateAccessibility(&event);
}

void ReceiveLog::TellRemoved(qint64 at, const QString& text) {
    if (text.isEmpty())
        return;
    QAccessibleTextRemoveEvent event(this, static_cast<int>(at), text);
    Tell(event);
}

void ReceiveLog::TellInserted(qint64 at, const QString& text) {
    if (text.isEmpty())
        return;
    QAccessibleTextInsertEvent event(this, static_cast<int>(at), text);
    Tell(event);
}

void ReceiveLog::SetAccessibleLimit(int characters) {
    accessibleLimit_ = std::max(characters, 1);
}

qint64 ReceiveLog::AccessibleStart() const {
    return WindowStart(CharacterCount(), accessibleLimit_);
}

int ReceiveLog::AccessibleOffset(qint64 offset) const {
    return static_cast<int>(std::clamp<qint64>(offset - AccessibleStart(), 0, accessibleLimit_));
}

void ReceiveLog::AnnounceInserted() {
    const qint64 before = announcedChars_;
    const qint64 now = CharacterCount();
    announcedChars_ = now;
    if (!Announcing() || now == before)
        return;
    const qint64 startBefore = WindowStart(before, accessibleLimit_);
    const qint64 startNow = WindowStart(now, accessibleLimit_);
    // The window's start moves on first, then the new text shows at its end.
    if (startNow > startBefore)
        TellRemoved(0, Text(startBefore, std::min(startNow, before)));
    const qint64 from = std::max(before, startNow);
    TellInserted(from - startNow, Text(from, now));
}

void ReceiveLog::AnnounceLeaving(qint64 lines) {
    // The lines appended so far are told first, so that what leaves is told
    // in the text assistive technology knows.
    AnnounceInserted();
    const qint64 length = CharacterCount();
    const qint64 kept = LineCount() - lines_.NoteLines() - lines;
    // The text is the note (and its separator), the lines that leave (D), and
    // the lines that stay (T); afterwards the new note, then T.
    const qint64 noteEnd = lines_.HasNote() ? lines_.LineEndOffset(0) + (kept > 0 ? 1 : 0) : 0;
    const qint64 keptFrom = kept > 0 ? LineStartOffset(LineCount() - kept) : length;
    LineStore::Losses after = lines_.Lost();
    after.overBudget += lines;
    const QString oldNote = lines_.HasNote() ? Text(0, noteEnd) : QString();
    QString newNote = LineStore::NoteText(after);
    if (kept > 0)
        newNote += u'\n';
    const qint64 newLength = length - keptFrom + newNote.size();
    announcedChars_ = newLength;
    if (!Announcing())
        return;

    const int limit = accessibleLimit_;
    const qint64 start = WindowStart(length, limit);
    const qint64 newStart = WindowStart(newLength, limit);
    // D, as far as it shows.
    const qint64 shownFrom = std::max(noteEnd, start);
    if (shownFrom < keptFrom)
        TellRemoved(shownFrom - start, Text(shownFrom, keptFrom));
    // T shows from a later or an earlier character as the window moves.
    const qint64 keptAt = std::max<qint64>(noteEnd - start, 0);
    const qint64 tBefore = std::max<qint64>(start - keptFrom, 0);
    const qint64 tNow = std::max<qint64>(newStart - newNote.size(), 0);
    if (tNow > tBefore)
        TellRemoved(keptAt, Text(keptFrom + tBefore, keptFrom + tNow));
    else if (tNow < tBefore)
        TellInserted(keptAt, Text(keptFrom + tNow, keptFrom + tBefore));
    // Then the note, as far as it shows, then and now.
    QString shownOld = oldNote.mid(std::min<qint64>(start, oldNote.size()));
    QString shownNew = newNote.mid(std::min<qint64>(newStart, newNote.size()));
    if (shownOld.endsWith(u'\n') && shownNew.endsWith(u'\n')) {
        shownOld.chop(1);
        shownNew.chop(1);
    }
    if (shownOld.isEmpty()) {
        TellInserted(0, shownNew);
    } else if (shownNew.isEmpty()) {
        TellRemoved(0, shownOld);
    } else if (shownOld != shownNew) {
        QAccessibleTextUpdateEvent event(this, 0, shownOld, shownNew);
        Tell(event);
    }
}

} // namespace wirelet
