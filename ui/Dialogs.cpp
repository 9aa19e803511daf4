#include "ui/Dialogs.h"

#include <QApplication>
#include <QFileInfo>
#include <QMessageBox>

namespace wirelet {

namespace {
DialogHook& Hook() {
    static DialogHook hook;
    return hook;
}

void Show(QWidget* parent, const DialogRecord& record) {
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
                                        ExceptionDisplayText(QString::fromUtf8(failure.what()))});
}

} // namespace wirelet
