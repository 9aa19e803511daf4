// The application's default exception display: its text, its caption and the
// kind of box it asks for.

#include "core/Errors.h"
#include "ui/Dialogs.h"

#include <QtTest>

#include <vector>

// Checks how an exception becomes a message box. Two tables test the text and title functions
// directly; the other tests call ShowException() and inspect the DialogRecord that a hook
// receives. The hook is shared state: a test sets it before showing anything, and cleanup()
// removes it afterwards.
class TestDialogs : public QObject {
    Q_OBJECT

private slots:
    // QtTest calls this after each test function and data row, failed ones included. The hooks
    // hold references to local vectors, so one left installed would write to a vector that no
    // longer exists.
    void cleanup() { wirelet::SetDialogHook({}); }

    void fullStopAdded_data();
    void fullStopAdded();
    void title_data();
    void title();
    void exceptionBox();
    void quotedTextIsolated_data();
    void quotedTextIsolated();
};

// The last character decides: a full stop is added when it sorts after the full stop itself. So /
// (0x2F) and 0 (0x30) get one, while - (0x2D), the closing parenthesis (0x29) and the space (0x20)
// do not. An empty message stays empty.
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

// The name is cut at the first dot, then everything after its first character is lowered. That
// character keeps its case, so WIRELET gives Wirelet but wIRE_Let2 gives wire_let2. With the dot
// first nothing is left.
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
    // Tied to the name of the test binary: renaming the build target breaks this line.
    QCOMPARE(shown[0].caption, QString("tst_dialogs")); // this executable's name
}

// The text a conversion failure quotes is shown in an isolate that its own
// bidirectional controls cannot break out of; the exception keeps its message.
void TestDialogs::quotedTextIsolated_data() {
    QTest::addColumn<QString>("quoted");
    QTest::addColumn<QString>("shown"); // between the quotes of the box's text
    const QString fsi(QChar(0x2068)), pdi(QChar(0x2069)), rlo(QChar(0x202E)), rli(QChar(0x2067));
    QTest::newRow("plain") << "12a" << fsi + "12a" + pdi;
    QTest::newRow("empty") << "" << fsi + pdi;
    // The override needs no closing mark of its own, as the end of the surrounding isolate also
    // ends its effect.
    QTest::newRow("right-to-left override") << "5000" + rlo + "x" << fsi + "5000" + rlo + "x" + pdi;
    // Kept, the stray mark would close the surrounding isolate early and let the override after it
    // reorder the rest of the message.
    QTest::newRow("closing isolate without opener dropped")
        << "a" + pdi + rlo + "b" << fsi + "a" + rlo + "b" + pdi;
    // Two closing marks: one for the isolate the text opened, one for the surrounding one.
    QTest::newRow("isolate left open closed") << rli + "a" << fsi + rli + "a" + pdi + pdi;
    QTest::newRow("balanced isolate kept")
        << rli + "a" + pdi + "b" << fsi + rli + "a" + pdi + "b" + pdi;
    // Isolates end at a paragraph break, so each side needs its own pair.
    QTest::newRow("paragraph break: isolated on both sides")
        << rlo + "a\nb" << fsi + rlo + "a" + pdi + "\n" + fsi + "b" + pdi;
    // The quoted part runs past the inner quote to the one that closes the value.
    QTest::newRow("a quote inside") << "a' b" << fsi + "a' b" + pdi;
}

void TestDialogs::quotedTextIsolated() {
    QFETCH(QString, quoted);
    QFETCH(QString, shown);
    std::vector<wirelet::DialogRecord> boxes;
    wirelet::SetDialogHook([&](const wirelet::DialogRecord& r) { boxes.push_back(r); });
    const QByteArray message = "'" + quoted.toUtf8() + "' is not a valid integer value";
    const wirelet::EConvertError failure(message.toStdString());
    wirelet::ShowException(failure);
    // The isolating marks go into the box's text only, not into the exception.
    QCOMPARE(QByteArray(failure.what()), message);
    QCOMPARE(boxes.size(), std::size_t{1});
    QCOMPARE(boxes[0].text, "'" + shown + "' is not a valid integer value.");

    // Only the conversion failure quotes outside text.
    wirelet::ShowException(wirelet::EIniFileException(message.toStdString()));
    // The same words under another exception type get the full stop but no marks: the type
    // decides, not the wording. The count is two because the vector still holds the first box.
    QCOMPARE(boxes.size(), std::size_t{2});
    QCOMPARE(boxes[1].text, QString::fromUtf8(message) + ".");
}

QTEST_MAIN(TestDialogs)
#include "tst_dialogs.moc"
