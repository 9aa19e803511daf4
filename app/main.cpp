#include "ui/FormWirelet.h"

#include <QApplication>
#include <QIcon>

namespace {

// The icon as installed into the hicolor theme, with the same pictures built
// into the program for a desktop without that theme (or a copy run from its
// build tree). Only the PNGs: reading the SVG would need Qt's SVG plugin.
QIcon ApplicationIcon() {
    QIcon builtIn;
    for (const int size : {16, 22, 24, 32, 48, 64, 128, 256})
        builtIn.addFile(QStringLiteral(":/icons/%1x%1/" WIRELET_APP_ID ".png").arg(size),
                        QSize(size, size));
    return QIcon::fromTheme(QStringLiteral(WIRELET_APP_ID), builtIn);
}

} // namespace

int main(int argc, char* argv[]) {
    QApplication application(argc, argv);
    QApplication::setApplicationVersion(QStringLiteral(WIRELET_VERSION));
    // Ties the window to its desktop entry (Wayland matches windows by it).
    QGuiApplication::setDesktopFileName(QStringLiteral(WIRELET_APP_ID));
    QApplication::setWindowIcon(ApplicationIcon());
    wirelet::TFormWirelet window;
    window.setWindowIcon(QApplication::windowIcon());
    window.show();
    window.activateWindow();
    return application.exec();
}
