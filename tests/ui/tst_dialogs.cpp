// The application's default exception display: its text, its caption and the
// kind of box it asks for.

#include "core/Errors.h"
#include "ui/Dialogs.h"

#include <QtTest>

#include <vector>

class TestDialogs : public QObject {
    Q_OBJECT

private slots:
    void cleanup() { wirelet::SetDialogHook({}); }

    void fullStopAdded_data();
    void fullStopAdded();
    void title_data();
    void title();
    void exceptionBox();
};

void TestDialogs::fullStopAdded_data() {
    QTest::addColumn<QString>("message");
    QTest::addColumn<QString>("shown");
    QTest::newRow("letter") << "Unable to write to a/Wirelet.ini"
                            << "Unable to write to a/Wirelet.ini.";
    QTest::newRow("full stop") << "Done."
                               << "Done.";
    QTest::newRow("slash sorts after") << "a/"
                                       << "a/.";
    QTest::newRow("digit") << "port 80"
                           << "port 80.";
    QTest::newRow("hyphen sorts before") << "a-"
                                         << "a-";
    QTest::newRow("closing parenthesis") << "(x)"
                                         << "(x)";
    QTest::newRow("quote") << "'x' is not a valid integer value'"
                           << "'x' is not a valid integer value'";
    QTest::newRow("space") << "a "
                           << "a ";
    QTest::newRow("chinese") << QString::fromUtf8("錯誤") << QString::fromUtf8("錯誤.");
    QTest::newRow("empty") << ""
                           << "";
}

void TestDialogs::fullStopAdded() {
    QFETCH(QString, message);
    QFETCH(QString, shown);
    QCOMPARE(wirelet::ExceptionDisplayText(message), shown);
}

void TestDialogs::title_data() {
    QTest::addColumn<QString>("fileName");
    QTest::addColumn<QString>("title");
    QTest::newRow("plain") << "wirelet"
                           << "wirelet";
    QTest::newRow("upper case with extension") << "WIRELET.EXE"
                                               << "Wirelet";
    QTest::newRow("up to the first dot") << "Wire.Let.bin"
                                         << "Wire";
    QTest::newRow("mixed case") << "wIRE_Let2"
                                << "wire_let2";
    QTest::newRow("one letter") << "w"
                                << "w";
    QTest::newRow("dot first") << ".wirelet"
                               << "";
}

void TestDialogs::title() {
    QFETCH(QString, fileName);
    QFETCH(QString, title);
    QCOMPARE(wirelet::ApplicationTitleOf(fileName), title);
}

void TestDialogs::exceptionBox() {
    std::vector<wirelet::DialogRecord> shown;
    wirelet::SetDialogHook([&](const wirelet::DialogRecord& r) { shown.push_back(r); });
    wirelet::ShowException(wirelet::Exception("Unable to write to x"));
    QCOMPARE(shown.size(), std::size_t{1});
    QCOMPARE(shown[0].icon, wirelet::DialogRecord::Icon::Stop);
    QCOMPARE(shown[0].text, QString("Unable to write to x."));
    QCOMPARE(shown[0].caption, QString("tst_dialogs")); // this executable's name
}

QTEST_MAIN(TestDialogs)
#include "tst_dialogs.moc"
