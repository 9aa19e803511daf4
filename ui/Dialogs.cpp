#include "Dialogs.h"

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
    box.setWindowModality(Qt::ApplicationModal);
    box.exec();
}
} // namespace

void SetDialogHook(DialogHook hook) { Hook() = std::move(hook); }

void ShowMessageBox(QWidget* parent, const QString& text, const QString& caption) {
    Show(parent, {DialogRecord::Icon::None, caption, text});
}

QString ExceptionDisplayText(const QString& message) {
    if (!message.isEmpty() && message.back() > QChar('.'))
        return message + QChar('.');
    return message;
}

QString ApplicationTitle() {
    const QString name = QFileInfo(QCoreApplication::applicationFilePath()).fileName();
    QString title = name.section('.', 0, 0);
    if (title.size() > 1)
        title = title.left(1) + title.mid(1).toLower();
    return title;
}

void ShowException(const std::exception& failure) {
    Show(QApplication::activeWindow(),
         {DialogRecord::Icon::Stop, ApplicationTitle(),
          ExceptionDisplayText(QString::fromUtf8(failure.what()))});
}

} // namespace wirelet
