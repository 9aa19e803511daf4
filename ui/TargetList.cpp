// The target list CmbSendTo: a TCP server's accepted connections, one item
// each. Typed characters never reach its text; keys without a character
// (arrows, Home, End, Delete) and the context menu edit it as usual.

#include "ui/FormWirelet.h"

#include <QComboBox>
#include <QEvent>
#include <QKeyEvent>
#include <QLineEdit>

namespace wirelet {

void TFormWirelet::CmbSendToKeyPress(char& key) {
    key = 0;
}

void TFormWirelet::TargetListAdd(const QString& itemText) {
    // QComboBox makes the first item added to an empty list current and shows
    // its text; the list's text stays as it was until the operator picks.
    const int current = CmbSendTo->currentIndex();
    const QString shown = CmbSendTo->currentText();
    CmbSendTo->addItem(itemText);
    if (CmbSendTo->currentIndex() != current)
        CmbSendTo->setCurrentIndex(current);
    if (CmbSendTo->currentText() != shown)
        CmbSendTo->setEditText(shown);
}

bool TFormWirelet::TargetListDeleteFirst(const QString& itemText) {
    for (int i = 0; i < CmbSendTo->count(); ++i) {
        if (CmbSendTo->itemText(i) != itemText)
            continue;
        // Removing the current item makes the next one current and rewrites the
        // text; here the deleted item's text stays shown, no item picked.
        const bool wasCurrent = i == CmbSendTo->currentIndex();
        const QString shown = CmbSendTo->currentText();
        CmbSendTo->removeItem(i);
        if (wasCurrent)
            CmbSendTo->setCurrentIndex(-1);
        if (CmbSendTo->currentText() != shown)
            CmbSendTo->setEditText(shown);
        return true;
    }
    return false;
}

void TFormWirelet::TargetListClear() {
    CmbSendTo->clear();
    CmbSendTo->clearEditText();
}

QString TFormWirelet::TargetListText() const {
    return CmbSendTo->currentText();
}

// Installed on the target list and its text field only.
bool TFormWirelet::eventFilter(QObject* watched, QEvent* event) {
    if (event->type() == QEvent::InputMethod)
        return true;
    if (event->type() == QEvent::KeyPress) {
        const auto* keyEvent = static_cast<QKeyEvent*>(event);
        // Tab moves the focus, and Delete edits the text as in any combo box:
        // neither carries a character, though X11 gives Delete the text "\x7f".
        const int qtKey = keyEvent->key();
        const bool noCharacter =
            qtKey == Qt::Key_Tab || qtKey == Qt::Key_Backtab || qtKey == Qt::Key_Delete;
        if (!noCharacter && !keyEvent->text().isEmpty()) {
            // The reaction sees one character; any non-zero stand-in will do
            // for text beyond Latin-1, as the reaction only ever clears it.
            const QChar first = keyEvent->text().front();
            char key = first.unicode() < 0x100 ? static_cast<char>(first.unicode()) : '?';
            if (key == 0)
                key = '?';
            CmbSendToKeyPress(key);
            if (key == 0)
                return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

} // namespace wirelet
