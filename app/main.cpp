#include "ui/FormWirelet.h"

#include <QApplication>

int main(int argc, char* argv[]) {
    QApplication application(argc, argv);
    wirelet::TFormWirelet window;
    window.show();
    window.activateWindow();
    return application.exec();
}
