#include "ui/Dialogs.h"

#include "core/Errors.h"

#include <QApplication>
#include <QFileInfo>
#include <QMessageBox>

namespace wirelet {

namespace {
DialogHook& Hook() {
    static DialogHook hook;
    return hook;
}

std::function<void()>& BeforeBox() {
    static std::function<void()> hook;
    return hook;
}

// The conversion failure quotes text from outside (a field, the settings file,
// the target list). Shown in a first-strong isolate, its bidirectional controls
// (an override, an embedding) cannot reorder the words around it. The text's
// own isolates are kept balanced inside ours: a closing one without its opener
// is dropped, one left open is closed, and at a paragraph break (which ends
// every isolate) ours is closed before it and opened again after it.
const QString ConversionTail = QStringLiteral("' is not a valid integer value");
constexpr QChar FirstStrongIsolate(0x2068);
constexpr QChar PopDirectionalIsolate(0x2069);

QString Isolated(const QString& outside) {
    QString shown(FirstStrongIsolate);
    int open = 0;
    for (const QChar c : outside) {
        switch (c.direction()) {
        case QChar::DirLRI:
        case QChar::DirRLI:
        case QChar::DirFSI:
            ++open;
            break;
        case QChar::DirPDI:
            if (open == 0)
                continue;
            --open;
            break;
        case QChar::DirB:
            shown += QString(open + 1, PopDirectionalIsolate) + c + FirstStrongIsolate;
            open = 0;
            continue;
        default:
            break;
        }
        shown += c;
    }
    return shown + QString(open + 1, PopDirectionalIsolate);
}

// The message as the box shows it; the exception's own message is unchanged.
QString DisplayedMessage(const std::exception& failure) {
    QString message = QString::fromUtf8(failure.what());
    if (dynamic_cast<const EConvertError*>(&failure) == nullptr ||
        message.size() < 1 + ConversionTail.size() || !message.startsWith('\'') ||
        !message.endsWith(ConversionTail))
        return message;
    const QString outside = message.mid(1, message.size() - 1 - ConversionTail.size());
    return '\'' + Isolated(outside) + ConversionTail;
}

void Show(QWidget* parent, const DialogRecord& record) {
    if (BeforeBox())
        BeforeBox()();
    if (Hook()) {
        Hook()(record);
        return;
    }
    QMessageBox box(record.icon == DialogRecord::Icon::Stop ? QMessageBox::Critical
                                                            : QMessageBox::NoIcon,
                    record.caption, record.text, QMessageBox::Ok, parent);
    box.setTextFormat(Qt::PlainText); // a message is never markup
    box.setWindowModality(Qt::ApplicationModal);
    box.exec();
}
} // namespace

void SetDialogHook(DialogHook hook) {
    Hook() = std::move(hook);
}

void SetBeforeBoxHook(std::function<void()> hook) {
    BeforeBox() = std::move(hook);
}

void ShowMessageBox(QWidget* parent, const QString& text, const QString& caption) {
    Show(parent, {DialogRecord::Icon::None, caption, text});
}

QString ExceptionDisplayText(const QString& message) {
    if (!message.isEmpty() && message.back() > QChar('.'))
        return message + QChar('.');
    return message;
}

QString ApplicationTitle() {
    return ApplicationTitleOf(QFileInfo(QCoreApplication::applicationFilePath()).fileName());
}

QString ApplicationTitleOf(const QString& fileName) {
    // The first letter keeps its case: "wirelet" stays so, "WIRELET.EXE" is "Wirelet".
    const QString name = fileName.section('.', 0, 0);
    return name.left(1) + name.mid(1).toLower();
}

void ShowException(const std::exception& failure) {
    Show(QApplication::activeWindow(), {DialogRecord::Icon::Stop, ApplicationTitle(),
                                        ExceptionDisplayText(DisplayedMessage(failure))});
}

} // namespace wirelet
