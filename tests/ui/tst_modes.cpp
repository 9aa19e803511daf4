// The transport, role and Bind controls: when their reactions run, the three
// views they produce, the settings keys they write and in which order, and
// what a refused write leaves.

#include "tests/ui/FormFixture.h"

#include <QCheckBox>
#include <QRadioButton>
#include <QSignalSpy>

#include <sys/resource.h>

#include <csignal>

using fixture::Form;
using fixture::View;

class TestModes : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void radioReactsOnlyWhenItBecomesChecked();
    void clickOnCheckedRadioRunsNothing_data();
    void clickOnCheckedRadioRunsNothing();
    void checkBoxReactsOnEveryChange();
    void programSetsDisabledButton();
    void views_data();
    void views();
    void udpServerThenTcpLeavesBindAlone();
    void refusedWriteEndsReaction();
    void refusedBindWriteEndsServerReaction();

private:
    void click(QAbstractButton* button);
    QString appDir() const { return dir_->path() + "/"; }

    std::unique_ptr<QTemporaryDir> dir_;
    std::unique_ptr<Form> form_;
};

void TestModes::init() {
    dir_ = std::make_unique<QTemporaryDir>();
    QVERIFY(dir_->isValid());
    form_ = std::make_unique<Form>(appDir());
}

void TestModes::cleanup() {
    form_.reset();
    dir_.reset();
}

// The operator's click with the mouse.
void TestModes::click(QAbstractButton* button) {
    QTest::mouseClick(button, Qt::LeftButton, {}, QPoint(6, button->height() / 2));
}

void TestModes::radioReactsOnlyWhenItBecomesChecked() {
    Form& f = *form_;
    click(f->RBTCP);
    QVERIFY(f->RBTCP->isChecked());
    QCOMPARE(f.writes, QStringList{"TCPStatus=1"});
    QVERIFY(wirelet::IsTcp);
    QVERIFY(f->RBServer->isEnabled());
    QVERIFY(f->PanelLocal->isHidden()); // Server not checked

    // Checked again, by the operator or the program: nothing runs. Unchecking
    // by the program is ignored.
    click(f->RBTCP);
    f->RBTCP->setChecked(true);
    f->RBTCP->setChecked(false);
    QVERIFY(f->RBTCP->isChecked());
    QCOMPARE(f.writes, QStringList{"TCPStatus=1"});

    // UDP unchecks TCP without running TCP's reaction, and leaves the other
    // group alone.
    click(f->RBUDP);
    QVERIFY(!f->RBTCP->isChecked());
    QCOMPARE(f.writes, (QStringList{"TCPStatus=1", "TCPStatus=0"}));
    QVERIFY(!f->RBClient->isChecked());
    QVERIFY(!f->RBServer->isChecked());
    fixture::VerifyView(f, View::Udp);
    QCOMPARE(f.Setting("TCPStatus"), QString("0"));
    QVERIFY(f.boxes.empty());
}

void TestModes::clickOnCheckedRadioRunsNothing_data() {
    QTest::addColumn<QStringList>("before"); // clicks after the load
    QTest::addColumn<QString>("button");
    // The load without a settings file leaves UDP and Client checked: each
    // pair has a checked button, the state in which the two pairs once
    // counted as one group of four.
    QTest::newRow("RBUDP") << QStringList{} << "RBUDP";
    QTest::newRow("RBTCP") << QStringList{"RBTCP"} << "RBTCP";
    QTest::newRow("RBClient") << QStringList{"RBTCP"} << "RBClient";
    QTest::newRow("RBServer") << QStringList{"RBTCP", "RBServer"} << "RBServer";
}

void TestModes::clickOnCheckedRadioRunsNothing() {
    QFETCH(QStringList, before);
    QFETCH(QString, button);
    Form& f = *form_;
    f->LoadSettings();
    for (const QString& name : before)
        click(f->findChild<QAbstractButton*>(name));
    const QList<QRadioButton*> radios{f->RBTCP, f->RBUDP, f->RBClient, f->RBServer};
    QList<bool> checked;
    for (QRadioButton* radio : radios)
        checked << radio->isChecked();
    QCOMPARE(checked.count(true), 2); // one of each pair
    auto* target = f->findChild<QRadioButton*>(button);
    QVERIFY(target && target->isChecked() && target->isEnabled());

    const QString path = QString::fromStdString(f->SettingsPath());
    const QByteArray file = fixture::ReadFile(path);
    QVERIFY(!file.isEmpty());
    const QStringList writes = f.writes;
    const bool isTcp = wirelet::IsTcp, isServer = wirelet::IsServer;
    std::vector<std::unique_ptr<QSignalSpy>> toggles;
    for (QRadioButton* radio : radios)
        toggles.push_back(std::make_unique<QSignalSpy>(radio, &QRadioButton::toggled));

    click(target);
    QVERIFY(target->isChecked());
    for (int i = 0; i < radios.size(); ++i) {
        QVERIFY2(radios[i]->isChecked() == checked[i], qPrintable(radios[i]->objectName()));
        QVERIFY2(toggles[std::size_t(i)]->isEmpty(), qPrintable(radios[i]->objectName()));
    }
    QCOMPARE(f.writes, writes);
    QCOMPARE(fixture::ReadFile(path), file);
    QCOMPARE(wirelet::IsTcp, isTcp);
    QCOMPARE(wirelet::IsServer, isServer);
    QVERIFY(f.boxes.empty());
}

void TestModes::checkBoxReactsOnEveryChange() {
    Form& f = *form_;
    QVERIFY(wirelet::IsBind); // true at start while the box shows unchecked
    click(f->ChkBind);
    QVERIFY(f->ChkBind->isChecked());
    QVERIFY(wirelet::IsBind);
    click(f->ChkBind);
    QVERIFY(!f->ChkBind->isChecked());
    QVERIFY(!wirelet::IsBind);
    f->ChkBind->setChecked(false); // no change, no reaction
    QCOMPARE(f.writes, (QStringList{"BindStatus=1", "BindStatus=0"}));
    QCOMPARE(f.Setting("BindStatus"), QString("0"));
}

void TestModes::programSetsDisabledButton() {
    Form& f = *form_;
    QVERIFY(!f->RBServer->isEnabled());
    click(f->RBServer); // the operator cannot check a disabled button
    QVERIFY(!f->RBServer->isChecked());
    QVERIFY(f.writes.isEmpty());

    f->RBServer->setChecked(true); // the program can, and the reaction runs
    QVERIFY(wirelet::IsServer);
    QCOMPARE(f.writes, QStringList{"ServerStatus=1"});
    QVERIFY(f->ChkBind->isEnabled()); // not TCP: the box stays usable
}

void TestModes::views_data() {
    QTest::addColumn<QStringList>("clicks");
    QTest::addColumn<int>("view");
    QTest::addColumn<bool>("bindChecked");
    QTest::addColumn<bool>("isBind");
    QTest::addColumn<QStringList>("writes");

    const int udp = int(View::Udp), client = int(View::TcpClient), server = int(View::TcpServer);
    QTest::newRow("udp") << QStringList{"RBUDP"} << udp << false << true
                         << QStringList{"TCPStatus=0"};
    QTest::newRow("tcp client") << QStringList{"RBTCP", "RBClient"} << client << false << true
                                << QStringList{"TCPStatus=1", "ServerStatus=0"};
    QTest::newRow("client to server checks bind")
        << QStringList{"RBTCP", "RBClient", "RBServer"} << server << true << true
        << QStringList{"TCPStatus=1", "ServerStatus=0", "ServerStatus=1", "BindStatus=1"};
    QTest::newRow("server with bind already checked")
        << QStringList{"ChkBind", "RBTCP", "RBServer"} << server << true << true
        << QStringList{"BindStatus=1", "TCPStatus=1", "ServerStatus=1"};
    QTest::newRow("bind off, then server turns it on")
        << QStringList{"ChkBind", "ChkBind", "RBTCP", "RBServer"} << server << true << true
        << QStringList{"BindStatus=1", "BindStatus=0", "TCPStatus=1", "ServerStatus=1",
                       "BindStatus=1"};
    QTest::newRow("server back to udp keeps bind checked")
        << QStringList{"RBTCP", "RBServer", "RBUDP"} << udp << true << true
        << QStringList{"TCPStatus=1", "ServerStatus=1", "BindStatus=1", "TCPStatus=0"};
    QTest::newRow("udp with server back to tcp")
        << QStringList{"RBTCP", "RBServer", "RBUDP", "RBTCP"} << server << true << true
        << QStringList{"TCPStatus=1", "ServerStatus=1", "BindStatus=1", "TCPStatus=0",
                       "TCPStatus=1"};
    QTest::newRow("server back to client")
        << QStringList{"RBTCP", "RBServer", "RBClient"} << client << true << true
        << QStringList{"TCPStatus=1", "ServerStatus=1", "BindStatus=1", "ServerStatus=0"};
    QTest::newRow("udp bind off") << QStringList{"RBUDP", "ChkBind", "ChkBind"} << udp << false
                                  << false
                                  << QStringList{"TCPStatus=0", "BindStatus=1", "BindStatus=0"};
}

void TestModes::views() {
    QFETCH(QStringList, clicks);
    QFETCH(int, view);
    QFETCH(bool, bindChecked);
    QFETCH(bool, isBind);
    QFETCH(QStringList, writes);
    Form& f = *form_;
    for (const QString& name : clicks) {
        auto* button = f->findChild<QAbstractButton*>(name);
        QVERIFY2(button && button->isEnabled(), qPrintable(name));
        click(button);
    }
    fixture::VerifyView(f, View(view));
    QCOMPARE(f->ChkBind->isChecked(), bindChecked);
    QCOMPARE(wirelet::IsBind, isBind);
    QCOMPARE(f.writes, writes);
    QVERIFY(f.boxes.empty());
    // The file holds the last value written of each key.
    for (const QString& w : writes) {
        const QString key = w.section('=', 0, 0);
        const QString last = writes.filter(QRegularExpression("^" + key + "=")).last();
        QCOMPARE(key + "=" + f.Setting(qPrintable(key)), last);
    }
}

void TestModes::udpServerThenTcpLeavesBindAlone() {
    QVERIFY(fixture::WriteFile(appDir() + wirelet::SettingsFileName,
                               "[Setting]\nTCPStatus=0\nServerStatus=1\n"));
    Form& f = *form_;
    f->LoadSettings();
    fixture::VerifyView(f, View::Udp);
    QVERIFY(f->RBServer->isChecked());
    wirelet::IsBind = false; // as after the operator turned Bind off earlier
    f.writes.clear();

    click(f->RBTCP);
    fixture::VerifyView(f, View::TcpServer);
    QVERIFY(!f->ChkBind->isChecked());
    QVERIFY(!wirelet::IsBind);
    QCOMPARE(f.writes, QStringList{"TCPStatus=1"});
}

void TestModes::refusedWriteEndsReaction() {
    // A settings directory below a regular file: every write is refused.
    QVERIFY(fixture::WriteFile(appDir() + "file", "x"));
    form_.reset();
    form_ = std::make_unique<Form>(appDir() + "file/");
    Form& f = *form_;
    const QString message = "Unable to write to " + QString::fromStdString(f->SettingsPath()) + ".";

    click(f->RBTCP);
    QVERIFY(f->RBTCP->isChecked()); // the button keeps its new state
    QVERIFY(!wirelet::IsTcp);       // nothing after the write ran
    QVERIFY(f->ChkBind->isEnabled());
    fixture::VerifyStartState(f, f->RBTCP);
    QCOMPARE(f.boxes.size(), std::size_t{1});
    QCOMPARE(f.boxes[0].text, message);
    QCOMPARE(f.boxes[0].icon, wirelet::DialogRecord::Icon::Stop);

    wirelet::IsBind = false;
    click(f->ChkBind);
    QVERIFY(f->ChkBind->isChecked());
    QVERIFY(!wirelet::IsBind); // keeps its previous value
    QCOMPARE(f.boxes.size(), std::size_t{2});
    QCOMPARE(f.boxes[1].text, message);
    QVERIFY(f.writes.isEmpty());
}

void TestModes::refusedBindWriteEndsServerReaction() {
    Form& f = *form_;
    click(f->RBTCP);
    click(f->RBClient);
    QCOMPARE(f.writes, (QStringList{"TCPStatus=1", "ServerStatus=0"}));
    const QString path = QString::fromStdString(f->SettingsPath());
    wirelet::IsBind = false; // to see that the Bind reaction never got past its write

    // No file may grow beyond its present size: "ServerStatus" changes in
    // place, a new "BindStatus" line cannot be added.
    const auto size = static_cast<rlim_t>(QFileInfo(path).size());
    rlimit old{};
    QCOMPARE(getrlimit(RLIMIT_FSIZE, &old), 0);
    const auto oldHandler = std::signal(SIGXFSZ, SIG_IGN);
    rlimit capped = old;
    capped.rlim_cur = size;
    QCOMPARE(setrlimit(RLIMIT_FSIZE, &capped), 0);
    click(f->RBServer);
    setrlimit(RLIMIT_FSIZE, &old);
    std::signal(SIGXFSZ, oldHandler);

    QCOMPARE(f.writes, (QStringList{"TCPStatus=1", "ServerStatus=0", "ServerStatus=1"}));
    QCOMPARE(f.Setting("ServerStatus"), QString("1"));
    QCOMPARE(f.Setting("BindStatus"), QString());
    QCOMPARE(f.boxes.size(), std::size_t{1}); // shown once
    QCOMPARE(f.boxes[0].text, "Unable to write to " + path + ".");
    // Server's reaction ended inside its Bind step: the box is checked, IsBind
    // and the local panel are as they were.
    QVERIFY(f->ChkBind->isChecked());
    QVERIFY(!wirelet::IsBind);
    QVERIFY(!f->ChkBind->isEnabled());
    QVERIFY(wirelet::IsServer);
    QVERIFY(f->PanelDest->isHidden());
    QVERIFY(f->PanelLocal->isHidden());
}

QTEST_MAIN(TestModes)
#include "tst_modes.moc"
