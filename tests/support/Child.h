#pragma once
// A program the test runs as a child process: run to its end with an input,
// or left running in the background (a listener, a relay) and killed when
// dropped; the port of its "listening on" line, its exit status and output.

#include <QByteArray>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

#include <cstdint>
#include <functional>

namespace testsupport {

// How long a child is given to start, to say its port, and to end.
constexpr int ChildWaitMs = 10000;

// How a child ended: exitCode -1 when it did not end in time, did not start,
// or was ended by a signal.
struct ChildResult {
    int exitCode = -1;
    QByteArray out;
    QByteArray err;
};

struct ChildOptions {
    // Standard output straight to this file, so that a long output never
    // fills a pipe the test is not reading at that moment.
    QString outFile{};
    QString inFile{};
    // Runs in the child between fork and exec.
    std::function<void()> childSetup{};
    // Empty: the test's own environment.
    QProcessEnvironment environment{};
};

// Runs `program` to its end, `input` on its standard input (then closed).
inline ChildResult RunToEnd(const QString& program, const QStringList& arguments,
                            const QByteArray& input = {}, int waitMs = ChildWaitMs) {
    QProcess process;
    process.start(program, arguments);
    ChildResult result;
    if (!process.waitForStarted(waitMs))
        return result;
    if (!input.isEmpty())
        process.write(input);
    process.closeWriteChannel();
    if (!process.waitForFinished(waitMs)) {
        process.kill();
        process.waitForFinished(waitMs);
        return result;
    }
    result.exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    result.out = process.readAllStandardOutput();
    result.err = process.readAllStandardError();
    return result;
}

// A child left running; killed when dropped. Its standard error is kept as it
// is read, so that what came before the "listening on" line is not lost.
class Child {
public:
    Child(const QString& program, const QStringList& arguments, const ChildOptions& options = {})
        : outFile_(options.outFile) {
        if (!options.environment.isEmpty())
            process_.setProcessEnvironment(options.environment);
        if (!options.outFile.isEmpty())
            process_.setStandardOutputFile(options.outFile);
        if (!options.inFile.isEmpty())
            process_.setStandardInputFile(options.inFile);
        if (options.childSetup)
            process_.setChildProcessModifier(options.childSetup);
        process_.start(program, arguments);
        started_ = process_.waitForStarted(ChildWaitMs);
    }
    ~Child() {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished(ChildWaitMs);
        }
    }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    // The port of the "listening on a.b.c.d:PORT" line, once a character
    // after it shows the port whole (a read may end inside it); 0 if the child
    // ended or the wait ran out before.
    std::uint16_t ListeningPort(int waitMs = ChildWaitMs) {
        static const QRegularExpression line("listening on [0-9.]+:([0-9]+)[^0-9]");
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < waitMs) {
            err_ += process_.readAllStandardError();
            const auto match = line.match(QString::fromUtf8(err_));
            if (match.hasMatch())
                return static_cast<std::uint16_t>(match.captured(1).toUInt());
            if (!process_.waitForReadyRead(50) && process_.state() == QProcess::NotRunning)
                return 0;
        }
        return 0;
    }
    bool Ended() { return process_.state() == QProcess::NotRunning || process_.waitForFinished(0); }
    // Waits for the end. The output is the file's when it went to one.
    ChildResult Finish(int waitMs = ChildWaitMs) {
        ChildResult result;
        // waitForFinished is false for a child found ended before.
        const bool ended =
            process_.state() == QProcess::NotRunning || process_.waitForFinished(waitMs);
        if (started_ && ended && process_.exitStatus() == QProcess::NormalExit)
            result.exitCode = process_.exitCode();
        result.out = outFile_.isEmpty() ? process_.readAllStandardOutput() : OutFile();
        err_ += process_.readAllStandardError();
        result.err = err_;
        return result;
    }
    // Standard error as far as it was read.
    QByteArray Err() const { return err_; }
    // What the child wrote to its output file so far.
    QByteArray OutFile() const {
        QFile file(outFile_);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }
    QProcess& Process() { return process_; }

private:
    QProcess process_;
    QString outFile_;
    QByteArray err_;
    bool started_ = false;
};

} // namespace testsupport
