// The child-process wrapper the tests of the peer and the relay run it by:
// the port of a "listening on" line however the line is cut into reads, and
// how a child ended, whenever the test comes to ask.

#include "tests/support/Child.h"

#include <QTest>

using testsupport::Child;

class TestChild : public QObject {
    Q_OBJECT

private slots:
    void listeningPortWaitsForTheWholePort_data();
    void listeningPortWaitsForTheWholePort();
    void finishTellsHowItEnded_data();
    void finishTellsHowItEnded();
};

void TestChild::listeningPortWaitsForTheWholePort_data() {
    QTest::addColumn<QString>("script");
    QTest::addColumn<int>("port");
    // A listener's line ends the line; the relay's goes on after the port.
    QTest::newRow("line end") << R"(printf 'peer: listening on 127.0.0.1:40001\n')" << 40001;
    QTest::newRow("relay's line")
        << R"(printf 'peer: listening on 127.0.0.1:40002, relaying to 127.0.0.1:9\n')" << 40002;
    // The port cut between two writes, well apart: the first read ends inside it.
    QTest::newRow("cut inside the port")
        << R"(printf 'peer: listening on 127.0.0.1:40'; sleep 0.5; printf '003, relaying\n')"
        << 40003;
    QTest::newRow("ends without the line") << R"(printf 'peer: cannot bind\n'; exit 1)" << 0;
}

void TestChild::listeningPortWaitsForTheWholePort() {
    QFETCH(QString, script);
    QFETCH(int, port);
    // On standard error, as the peer says it; then it stays, as a listener
    // does, until dropping it ends it.
    Child child("/bin/sh", {"-c", "exec >&2; " + script + "; exec sleep 10"});
    QCOMPARE(int(child.ListeningPort()), port);
}

void TestChild::finishTellsHowItEnded_data() {
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::newRow("exit status") << "/bin/sh" << QStringList{"-c", "echo gone >&2; exit 3"} << 3;
    QTest::newRow("a signal") << "/bin/sh" << QStringList{"-c", "kill -KILL $$"} << -1;
    QTest::newRow("never started") << "/nonexistent/program" << QStringList{} << -1;
}

void TestChild::finishTellsHowItEnded() {
    QFETCH(QString, program);
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    Child child(program, arguments);
    // The wait for a port sees the child end first: Finish comes after it.
    QCOMPARE(int(child.ListeningPort()), 0);
    QVERIFY(child.Ended());
    const testsupport::ChildResult result = child.Finish();
    QCOMPARE(result.exitCode, exitCode);
    if (exitCode == 3)
        QCOMPARE(result.err, QByteArray("gone\n"));
}

QTEST_GUILESS_MAIN(TestChild)
#include "tst_child.moc"
