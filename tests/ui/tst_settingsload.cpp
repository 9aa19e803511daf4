// The settings load at the first activation: what each stored combination
// leaves in the window and writes back, how flag values read, the field
// change reactions, stored bytes that are not UTF-8 written back unchanged,
// and the two cases where every write is refused.

#include "tests/ui/FormFixture.h"

#include <QLineEdit>
#include <QProcess>

#include <unistd.h>

using fixture::Form;
using fixture::View;

namespace {
// Set in the copy of this test that runs as an unprivileged user.
constexpr const char* RefusedDirVariable = "WIRELET_TEST_REFUSED_DIR";
// Serves as both the user and the group id for the child process. It must not be 0, because the
// child checks that it is not running as root.
constexpr int UnprivilegedId = 65534;
} // namespace

// A typical test writes a settings file into a fresh directory, builds a Form on that directory
// and activates it, which triggers the load. It then compares the controls, the global flags, the
// recorded writes and the file itself. The order of the recorded writes matters, since the lists
// are compared as sequences.
class TestSettingsLoad : public QObject {
    Q_OBJECT

private slots:
    // Qt Test runs init and cleanup around each test function, and around each data row, so no row
    // sees a file left by another.
    void init();
    void cleanup();

    void loadTable_data();
    void loadTable();
    void flagValues_data();
    void flagValues();
    void textKeys();
    void longValueCut();
    void storedBytesWrittenBack_data();
    void storedBytesWrittenBack();
    void editingKeepsStoredBytes();
    void typingWritesEveryChange();
    void noFileCreatesIt();
    void laterActivationReadsNothing();
    void refusedWithoutFile();
    void refusedWithFile();
    void refusedWithFileAsUnprivileged(); // the half of refusedWithFile run by a copy

private:
    // The trailing slash is needed: callers append file names directly, and Form is given the
    // directory in the same shape.
    QString appDir() const { return dir_->path() + "/"; }
    QString iniPath() const { return appDir() + wirelet::SettingsFileName; }
    // Static and given its directory, because the unprivileged child must check the directory its
    // parent prepared, not the one its own init made.
    static void VerifyRefusedWithFile(const QString& appDir);

    std::unique_ptr<QTemporaryDir> dir_;
};

void TestSettingsLoad::init() {
    dir_ = std::make_unique<QTemporaryDir>();
    QVERIFY(dir_->isValid());
}

// Destroying the QTemporaryDir also deletes what is in it, which works only while the directory is
// writable. A test that takes that permission away has to give it back first.
void TestSettingsLoad::cleanup() {
    dir_.reset();
}

// flagWrites holds the flag writes in the order they must happen. A stored BindStatus=1 is written
// first. With BindStatus=0 in server mode nothing is written for it at first, and BindStatus=1
// comes last, after the server role has been applied.
void TestSettingsLoad::loadTable_data() {
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<int>("view");
    QTest::addColumn<QString>("checkedRole");
    QTest::addColumn<QStringList>("flagWrites");

    const int udp = int(View::Udp), client = int(View::TcpClient), server = int(View::TcpServer);
    QTest::newRow("udp, client") << QByteArray("[Setting]\nTCPStatus=0\nServerStatus=0\n") << udp
                                 << "RBClient" << QStringList{"TCPStatus=0", "ServerStatus=0"};
    QTest::newRow("tcp client") << QByteArray("[Setting]\nTCPStatus=1\nServerStatus=0\n") << client
                                << "RBClient" << QStringList{"TCPStatus=1", "ServerStatus=0"};
    QTest::newRow("tcp server, bind 0")
        << QByteArray("[Setting]\nBindStatus=0\nTCPStatus=1\nServerStatus=1\n") << server
        << "RBServer" << QStringList{"TCPStatus=1", "ServerStatus=1", "BindStatus=1"};
    QTest::newRow("tcp server, bind 1")
        << QByteArray("[Setting]\nBindStatus=1\nTCPStatus=1\nServerStatus=1\n") << server
        << "RBServer" << QStringList{"BindStatus=1", "TCPStatus=1", "ServerStatus=1"};
    QTest::newRow("udp, server") << QByteArray("[Setting]\nTCPStatus=0\nServerStatus=1\n") << udp
                                 << "RBServer" << QStringList{"TCPStatus=0", "ServerStatus=1"};
}

void TestSettingsLoad::loadTable() {
    QFETCH(QByteArray, file);
    QFETCH(int, view);
    QFETCH(QString, checkedRole);
    QFETCH(QStringList, flagWrites);
    QVERIFY(fixture::WriteFile(iniPath(), file));
    Form f(appDir());
    QVERIFY(f.ShowAndActivate());
    QVERIFY(!f->IsFirstActivate());

    fixture::VerifyView(f, View(view));
    // The protocol buttons follow from the expected view, but the role is checked separately: in
    // the "udp, server" row the view is UDP while RBServer is still checked.
    const bool tcp = view != int(View::Udp);
    QCOMPARE(f->RBTCP->isChecked(), tcp);
    QCOMPARE(f->RBUDP->isChecked(), !tcp);
    QCOMPARE(f->RBServer->isChecked(), checkedRole == "RBServer");
    QCOMPARE(f->RBClient->isChecked(), checkedRole == "RBClient");
    QCOMPARE(wirelet::IsServer, checkedRole == "RBServer"); // set under UDP too
    QCOMPARE(f.FlagWrites(), flagWrites);
    QVERIFY(f.boxes.empty());
    // TCP server mode forces binding on whatever was stored, so the "bind 0" row must also end
    // with the box ticked and 1 in the file.
    if (view == int(View::TcpServer)) {
        QVERIFY(f->ChkBind->isChecked());
        QVERIFY(wirelet::IsBind);
        QCOMPARE(f.Setting("BindStatus"), QString("1"));
    }
    // The file now reads back as the controls show.
    QCOMPARE(f.Setting("TCPStatus"), QString(tcp ? "1" : "0"));
    QCOMPARE(f.Setting("ServerStatus"), QString(checkedRole == "RBServer" ? "1" : "0"));
}

// A flag is on when the whole text converts to a nonzero 32-bit integer, in decimal or with a 0x
// or $ prefix. Text that fails to convert counts as off: "1x" has trailing text, "0x" has no
// digits, and 4294967296 is one more than 0xFFFFFFFF, the largest that fits.
void TestSettingsLoad::flagValues_data() {
    QTest::addColumn<QByteArray>("stored");
    QTest::addColumn<bool>("checked");
    QTest::newRow("1") << QByteArray("1") << true;
    QTest::newRow("2") << QByteArray("2") << true;
    QTest::newRow("-1") << QByteArray("-1") << true;
    QTest::newRow("0x10") << QByteArray("0x10") << true;
    QTest::newRow("$A") << QByteArray("$A") << true;
    QTest::newRow("eight F") << QByteArray("0xFFFFFFFF") << true;
    QTest::newRow("0") << QByteArray("0") << false;
    QTest::newRow("00") << QByteArray("00") << false;
    QTest::newRow("0x") << QByteArray("0x") << false;
    QTest::newRow("true") << QByteArray("true") << false;
    QTest::newRow("empty") << QByteArray("") << false;
    QTest::newRow("digits then text") << QByteArray("1x") << false;
    QTest::newRow("beyond 32 bits") << QByteArray("4294967296") << false;
}

void TestSettingsLoad::flagValues() {
    QFETCH(QByteArray, stored);
    QFETCH(bool, checked);
    QVERIFY(fixture::WriteFile(iniPath(), "[Setting]\nBindStatus=" + stored + "\n"));
    Form f(appDir());
    wirelet::IsBind = false; // to see whether the box's reaction ran
    QVERIFY(f.ShowAndActivate());
    QCOMPARE(f->ChkBind->isChecked(), checked);
    QCOMPARE(wirelet::IsBind, checked);
    // The two status keys are written although the file lacks them. BindStatus is written only
    // when the load ticks the box, and then ahead of the others, hence the prepend below.
    QStringList flagWrites{"TCPStatus=0", "ServerStatus=0"};
    if (checked)
        flagWrites.prepend("BindStatus=1");
    QCOMPARE(f.FlagWrites(), flagWrites);
}

// The remote port value is deliberately not a number and contains a semicolon, showing that the
// load neither validates the text nor treats "; y" as a comment to strip.
void TestSettingsLoad::textKeys() {
    const QByteArray host = "192.168.1.20";
    QVERIFY(fixture::WriteFile(iniPath(), "[Setting]\nLocalPort=8000\nRemotePort=x9; y\n"
                                          "RemoteHost=" +
                                              host + "\n"));
    Form f(appDir());
    QVERIFY(f.ShowAndActivate());
    QCOMPARE(f->EditHostPort->text(), QString("8000"));
    QCOMPARE(f->EditRemotePort->text(), QString("x9; y")); // written back unchecked
    QCOMPARE(f->EditRemoteHost->text(), QString(host));
    // Each field's reaction wrote the same text back, in the load's order.
    QCOMPARE(f.writes,
             (QStringList{"LocalPort=8000", "RemotePort=x9; y", "RemoteHost=" + QString(host),
                          "TCPStatus=0", "ServerStatus=0"}));
    QCOMPARE(f.Setting("RemotePort"), QString("x9; y"));
}

// The reader keeps 2,047 of the 3,000 bytes, and the field's reaction writes that shortened text
// back, so the file loses the rest as well.
void TestSettingsLoad::longValueCut() {
    const QByteArray value(3000, '7');
    QVERIFY(fixture::WriteFile(iniPath(), "[Setting]\nRemoteHost=" + value + "\n"));
    Form f(appDir());
    QVERIFY(f.ShowAndActivate());
    QCOMPARE(f->EditRemoteHost->text(), QString(value.left(2047)));
    QCOMPARE(f.Setting("RemoteHost").size(), 2047);
}

void TestSettingsLoad::storedBytesWrittenBack_data() {
    QTest::addColumn<QByteArray>("stored");
    QTest::addColumn<QByteArray>("written"); // what the start leaves in the file

    QTest::newRow("Latin-1") << QByteArray("M\xFCnchen \xC4\xD6")
                             << QByteArray("M\xFCnchen \xC4\xD6");
    QTest::newRow("lone continuation byte")
        << QByteArray("10.0.0.\x80") << QByteArray("10.0.0.\x80");
    QTest::newRow("overlong sequences")
        << QByteArray("\xC0\xAF.\xE0\x80\xAF") << QByteArray("\xC0\xAF.\xE0\x80\xAF");
    // Valid three-byte characters surround 0xFF, a byte that never occurs in UTF-8, so both kinds
    // must survive within one value.
    QTest::newRow("UTF-8 beside an invalid byte")
        << QByteArray("\xE5\xA5\x97\xFF\xE5\xA5\x97") << QByteArray("\xE5\xA5\x97\xFF\xE5\xA5\x97");
    // The reader cuts at 2,047 bytes, here inside the last character.
    const QByteArray start(2046, 'a');
    // 2,046 letters plus the two bytes of the last character make 2,048. The cut at 2,047 leaves
    // only the lead byte C3, which must be written back as it is.
    QTest::newRow("2,048 bytes, the last character cut at 2,047")
        << start + "\xC3\xA9" << start + "\xC3";
    // 2,045 letters plus 239 characters of four bytes make 3,001 bytes. After the cut two bytes
    // remain of the first of those characters, F0 9F.
    QTest::newRow("a longer value, cut inside a four-byte character")
        << start.left(2045) + QByteArray("\xF0\x9F\x98\x80").repeated(239)
        << start.left(2045) + "\xF0\x9F";
}

void TestSettingsLoad::storedBytesWrittenBack() {
    QFETCH(QByteArray, stored);
    QFETCH(QByteArray, written);
    // Builds both the input and the expected file. Both status keys are already present with the
    // values the load writes, so the comparison of the whole file can differ only in the three
    // text values.
    const auto file = [](const QByteArray& value) {
        return "[Setting]\nLocalPort=" + value + "\nRemotePort=" + value + "\nRemoteHost=" + value +
               "\nTCPStatus=0\nServerStatus=0\n";
    };
    QVERIFY(fixture::WriteFile(iniPath(), file(stored)));
    {
        // The inner block closes and destroys the form before the file is read, so the comparison
        // sees what is left once the window is gone.
        Form f(appDir());
        QVERIFY(f.ShowAndActivate());
        // Every field's reaction wrote its key back: none is left as it was.
        QCOMPARE(f.writes.size(), 5);
        QVERIFY(f.boxes.empty());
        f->close();
    }
    QCOMPARE(fixture::ReadFile(iniPath()), file(written));
}

void TestSettingsLoad::editingKeepsStoredBytes() {
    QVERIFY(fixture::WriteFile(iniPath(), "[Setting]\nRemoteHost=caf\xE9\n"));
    Form f(appDir());
    QVERIFY(f.ShowAndActivate());
    // Reads the value as raw bytes through the program's own reader, since decoding it into a
    // QString could hide a changed byte.
    const auto stored = [&f] {
        return QByteArray::fromStdString(
            wirelet::ReadSettingString(f->SettingsPath(), wirelet::SettingsSection, "RemoteHost"));
    };
    f->EditRemoteHost->setFocus();
    // The cursor goes to the end so that the typed character is appended after the stored byte
    // instead of landing before it.
    QTest::keyClick(f->EditRemoteHost, Qt::Key_End);
    // Typed text is written as UTF-8.
    QTest::sendKeyEvent(QTest::Click, f->EditRemoteHost, Qt::Key_Eacute,
                        QString::fromUtf8("\xC3\xA9"), Qt::NoModifier);
    QCOMPARE(stored(), QByteArray("caf\xE9\xC3\xA9"));
    // The stored byte is one character: two Backspaces take it and the typed one.
    QTest::keyClick(f->EditRemoteHost, Qt::Key_Backspace);
    QTest::keyClick(f->EditRemoteHost, Qt::Key_Backspace);
    QCOMPARE(stored(), QByteArray("caf"));
    QCOMPARE(f->EditRemoteHost->text(), QString("caf"));
}

// Every keystroke is a write: four digits give four writes, and four Backspaces give four more,
// the last with an empty value.
void TestSettingsLoad::typingWritesEveryChange() {
    Form f(appDir());
    QVERIFY(f.ShowAndActivate());
    // Drops the writes made by the load, so that the list holds only those caused by typing.
    f.writes.clear();
    f->EditHostPort->setFocus();
    QTest::keyClicks(f->EditHostPort, "8000");
    QCOMPARE(f.writes,
             (QStringList{"LocalPort=8", "LocalPort=80", "LocalPort=800", "LocalPort=8000"}));
    QCOMPARE(f.Setting("LocalPort"), QString("8000"));
    for (int i = 0; i < 4; ++i)
        QTest::keyClick(f->EditHostPort, Qt::Key_Backspace);
    QCOMPARE(f.writes.size(), 8);
    QCOMPARE(f.writes.last(), QString("LocalPort="));
    QVERIFY(fixture::ReadFile(iniPath()).contains("LocalPort=")); // the key stays, empty
    QCOMPARE(f.Setting("LocalPort"), QString());
}

void TestSettingsLoad::noFileCreatesIt() {
    Form f(appDir());
    // Building the form must not create the file; only the load at activation does.
    QVERIFY(!QFile::exists(iniPath()));
    QVERIFY(f.ShowAndActivate());
    for (QLineEdit* field : {f->EditHostPort, f->EditRemoteHost, f->EditRemotePort})
        QCOMPARE(field->text(), QString());
    fixture::VerifyView(f, View::Udp);
    QVERIFY(f->RBClient->isChecked());
    QVERIFY(!f->ChkBind->isChecked());
    // The flag stays true beside an unticked box, because the box never changed and its reaction
    // did not run. For the same reason BindStatus is missing from the file below.
    QVERIFY(wirelet::IsBind);
    QCOMPARE(f.writes, (QStringList{"TCPStatus=0", "ServerStatus=0"}));
    QCOMPARE(f.Setting("TCPStatus"), QString("0"));
    QCOMPARE(f.Setting("ServerStatus"), QString("0"));
    const QByteArray written = fixture::ReadFile(iniPath());
    QVERIFY2(written.contains("[Setting]"), written.constData());
    QVERIFY(!written.contains("LocalPort") && !written.contains("BindStatus"));
}

void TestSettingsLoad::laterActivationReadsNothing() {
    Form f(appDir());
    QVERIFY(f.ShowAndActivate());
    // Both values differ from what the window shows, so a second read would be visible as a
    // checked TCP button or a 9 in the port field.
    QVERIFY(fixture::WriteFile(iniPath(), "[Setting]\nTCPStatus=1\nLocalPort=9\n"));
    f.writes.clear();

    // Another window has to take the activation first; otherwise activating the form again would
    // cause no new activation event.
    QWidget other;
    other.show();
    other.activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(&other));
    f->activateWindow();
    QVERIFY(QTest::qWaitForWindowActive(f.window.get()));
    QVERIFY(f->RBUDP->isChecked());
    QCOMPARE(f->EditHostPort->text(), QString());
    QVERIFY(f.writes.isEmpty());
}

void TestSettingsLoad::refusedWithoutFile() {
    // A settings directory below a regular file: no file, and none can be made.
    QVERIFY(fixture::WriteFile(appDir() + "file", "x"));
    // A path that runs through a regular file cannot be opened even by root, so this case needs no
    // change of user, unlike refusedWithFile.
    Form f(appDir() + "file/");
    QVERIFY(f.ShowAndActivate());

    QCOMPARE(f.boxes.size(), std::size_t{1}); // from RBUDPClick; the load ended there
    QCOMPARE(f.boxes[0].text,
             "Unable to write to " + QString::fromStdString(f->SettingsPath()) + ".");
    QCOMPARE(f.boxes[0].caption, QString("tst_settingsload"));
    fixture::VerifyStartState(f, f->RBUDP);
    QVERIFY(!wirelet::IsTcp);
    QVERIFY(!wirelet::IsServer);
    QVERIFY(wirelet::IsBind);
    QVERIFY(f.writes.isEmpty());

    // A load that was cut short still counts as the first activation, so a direct call must add no
    // second box.
    f->FormActivate(); // not tried again
    QCOMPARE(f.boxes.size(), std::size_t{1});
}

// Expects a directory ending in a slash, holding an unwritable file with LocalPort=8000,
// BindStatus=0 and TCPStatus=1. BindStatus=0 leaves the box unchanged and so causes no refused
// write, which is why two boxes appear and not three.
void TestSettingsLoad::VerifyRefusedWithFile(const QString& appDir) {
    const QString ini = appDir + wirelet::SettingsFileName;
    const QByteArray before = fixture::ReadFile(ini);
    Form f(appDir);
    QVERIFY(f.ShowAndActivate());

    const QString message = "Unable to write to " + ini + ".";
    // Once for the local port field, whose text stays, and once from TCP's
    // reaction, which ends the load.
    QCOMPARE(f.boxes.size(), std::size_t{2});
    QCOMPARE(f.boxes[0].text, message);
    QCOMPARE(f.boxes[1].text, message);
    QCOMPARE(f->EditHostPort->text(), QString("8000"));
    fixture::VerifyStartState(f, f->RBTCP);
    // The flag stays false although the file says TCPStatus=1.
    QVERIFY(!wirelet::IsTcp);
    QVERIFY(!wirelet::IsServer);
    QVERIFY(wirelet::IsBind);
    QVERIFY(f.writes.isEmpty());
    QCOMPARE(fixture::ReadFile(ini), before);
}

void TestSettingsLoad::refusedWithFile() {
    const QByteArray content = "[Setting]\nLocalPort=8000\nBindStatus=0\nTCPStatus=1\n"
                               "ServerStatus=0\n";
    if (geteuid() != 0) {
        // An ordinary user cannot write a read-only file in a read-only directory.
        QVERIFY(fixture::WriteFile(iniPath(), content));
        QFile::setPermissions(iniPath(), QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther);
        // The owner keeps execute permission to reach the file, but without write permission no
        // replacement file can be created in the directory either.
        QFile::setPermissions(dir_->path(), QFile::ReadOwner | QFile::ExeOwner);
        VerifyRefusedWithFile(appDir());
        // Restores write permission so that cleanup can delete the directory. This runs even after
        // a failed check, because a failing QVERIFY returns only from the helper.
        QFile::setPermissions(dir_->path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        return;
    }
    // Root writes anything: run the check as an unprivileged user, from a copy
    // of this program that user can reach, over a file root owns.
    const QString setpriv = QStandardPaths::findExecutable("setpriv");
    if (setpriv.isEmpty())
        QSKIP("setpriv is missing");
    // Others may read and enter but not write. QTemporaryDir gives access to its owner alone, so
    // without this the child could not reach the program copy or the settings file.
    const auto open = QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup |
                      QFile::ExeGroup | QFile::ReadOther | QFile::ExeOther;
    QVERIFY(QFile::setPermissions(dir_->path(), open));
    QVERIFY(QDir(dir_->path()).mkdir("app"));
    QVERIFY(QFile::setPermissions(appDir() + "app", open));
    const QString ini = appDir() + "app/" + wirelet::SettingsFileName;
    QVERIFY(fixture::WriteFile(ini, content));
    const QString copy = appDir() + "tst_settingsload";
    QVERIFY(QFile::copy(QCoreApplication::applicationFilePath(), copy));
    QVERIFY(QFile::setPermissions(copy, open));

    QProcess child;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // The variable tells the copy which directory to check, and its presence is what keeps the
    // child's test from skipping itself.
    env.insert(RefusedDirVariable, appDir() + "app/");
    // The offscreen platform lets the child show and activate windows without access to a display.
    env.insert("QT_QPA_PLATFORM", "offscreen");
    child.setProcessEnvironment(env);
    child.setProcessChannelMode(QProcess::MergedChannels);
    // Supplementary groups are cleared so that none inherited from root grants access. The last
    // argument is a test function name, which limits the copy to that one test and keeps it from
    // starting another child.
    child.start(setpriv, {"--reuid=" + QString::number(UnprivilegedId),
                          "--regid=" + QString::number(UnprivilegedId), "--clear-groups", copy,
                          "refusedWithFileAsUnprivileged"});
    QVERIFY(child.waitForFinished(120000));
    const QByteArray output = child.readAll();
    QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0,
             output.constData());
    // A skipped test also exits with 0, so the exit code alone would not prove that the check ran;
    // the PASS line does.
    QVERIFY2(output.contains("PASS   : TestSettingsLoad::refusedWithFileAsUnprivileged()"),
             output.constData());
    QCOMPARE(fixture::ReadFile(ini), content);
}

// In an ordinary run of the whole program the variable is unset and this test skips. Under
// refusedWithFile it runs in the child process.
void TestSettingsLoad::refusedWithFileAsUnprivileged() {
    const QString dir = qEnvironmentVariable(RefusedDirVariable);
    if (dir.isEmpty())
        QSKIP("runs inside refusedWithFile only");
    QVERIFY(geteuid() != 0);
    VerifyRefusedWithFile(dir);
}

// The generated main accepts test function names on the command line, which refusedWithFile relies
// on to run a single test in the copy.
QTEST_MAIN(TestSettingsLoad)
#include "tst_settingsload.moc"
