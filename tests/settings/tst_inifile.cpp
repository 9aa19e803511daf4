// The settings file: reading, writing, what a write keeps, and real refusals.

#include "settings/IniFile.h"

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace wirelet;

namespace {

// The test binary doubles as the other program in the tests below; its first
// argument picks the part it plays:
// --write-setting PATH KEY VALUE [FILE-SIZE-LIMIT]: one write; exits 0 written,
//   1 refused (message on stdout).
// --probe PATH: reads LocalPort and then writes it, printing "read:<value>" and
//   "written" or "refused:<message>", one a line; killed after a few seconds, and
//   its memory bounded, so a read that blocks or never ends fails.
// --rewrite PATH KEY VALUE1 VALUE2 STOP-FILE: writes the two values in turn until
//   STOP-FILE exists (at most MaxRewrites writes); prints "started" after the
//   first write.
// --add-keys PATH COUNT: writes Key0=0 ... Key<COUNT-1>=<COUNT-1>.
// --hold-lock PATH: takes an exclusive flock on PATH (a folder or a file, made
//   when missing), prints "held" and keeps it until its stdin ends (at most
//   HoldSeconds): another user's process on the settings folder, or a live
//   writer on its temporary file.
constexpr const char* ChildFlag = "--write-setting";
constexpr const char* ProbeFlag = "--probe";
constexpr const char* RewriteFlag = "--rewrite";
constexpr const char* AddKeysFlag = "--add-keys";
constexpr const char* HoldLockFlag = "--hold-lock";
// Any exit code other than these two means the child never got to make its write: 2 stands for a
// bad call.
constexpr int ChildWritten = 0;
constexpr int ChildRefused = 1;
// The same number is spelled out in the setpriv arguments of refusedForUser, so the two have to
// change together.
constexpr uid_t Nobody = 65534;
// Longer than both ProbeSeconds and HoldSeconds, so a stuck child ends by its own limit before the
// parent gives up on it.
constexpr int ChildTimeoutMs = 30000;
constexpr unsigned ProbeSeconds = 5;
// A cap for the case that nobody makes the stop file. Tests that rely on a running rewriter check
// that it had not yet reached this cap.
constexpr int MaxRewrites = 10000;
constexpr int HoldSeconds = 20;
// Far above the writer's wait for a held lock, far below HoldSeconds.
constexpr qint64 LockedOutBoundMs = 3000;

// Lowers only the soft limit and keeps the hard one as read from getrlimit, so a test running in
// the main process can raise it again afterwards. The signal has to be ignored first, since
// SIGXFSZ ends the process by default.
void LimitFileSize(rlim_t bytes) {
    std::signal(SIGXFSZ, SIG_IGN); // a write past the limit then fails with EFBIG
    rlimit limit{};
    getrlimit(RLIMIT_FSIZE, &limit);
    limit.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &limit);
}

// The shortest valid call has five arguments: program, flag, path, key and value. A sixth is the
// size limit in bytes, and it is put in place before the write so that the write itself runs into
// it.
int RunChildWrite(int argc, char** argv) {
    if (argc < 5)
        return 2;
    if (argc >= 6)
        LimitFileSize(std::stoul(argv[5]));
    // Only the writer's own refusal becomes an exit code. Any other exception leaves main and ends
    // the child abnormally, which the parent sees as something other than a refusal.
    try {
        WriteSettingString(argv[2], SettingsSection, argv[3], argv[4]);
        return ChildWritten;
    } catch (const EIniFileException& e) {
        // No line break is added, because the parent compares the whole output with the exact
        // message.
        std::fputs(e.what(), stdout);
        return ChildRefused;
    }
}

// Puts the limits in place first, then reads, then writes, so both operations run under them. A
// refusal still returns 0: the parent judges by the printed lines, and the exit code only tells it
// that the probe got to its end.
int RunProbe(const char* path) {
    alarm(ProbeSeconds); // SIGALRM ends a read that blocks
#ifndef __SANITIZE_ADDRESS__
    // A read without end fails here rather than taking the machine's memory
    // (under AddressSanitizer the parent bounds allocations instead).
    const rlimit memory{rlim_t{1} << 30, rlim_t{1} << 30};
    // 1 << 30 is 1 GiB of address space, set as both soft and hard limit.
    setrlimit(RLIMIT_AS, &memory);
#endif
    // A file that cannot be used gives an empty value, so this line is then just "read:".
    std::printf("read:%s\n", ReadSettingString(path, SettingsSection, "LocalPort").c_str());
    try {
        WriteSettingString(path, SettingsSection, "LocalPort", "2");
        std::puts("written");
    } catch (const EIniFileException& e) {
        std::printf("refused:%s\n", e.what());
    }
    return 0;
}

// Even rounds write the first value and odd rounds the second, so after "started" the file holds
// one of the two. With a refused write the exception leaves main and the child ends abnormally.
int RunRewrite(const char* path, const char* key, const char* first, const char* second,
               const char* stopFile) {
    // The stop file is looked for before each write, so once it appears at most the write already
    // under way is still made.
    for (int i = 0; i < MaxRewrites && access(stopFile, F_OK) != 0; ++i) {
        WriteSettingString(path, SettingsSection, key, i % 2 == 0 ? first : second);
        if (i == 0) {
            std::puts("started");
            // Standard output is a pipe here and therefore fully buffered. Without the flush the
            // parent would see "started" only when this process ends.
            std::fflush(stdout);
        }
    }
    return 0;
}

// Each key is a complete write of its own, so with 200 keys the file is read and replaced 200
// times. A key is lost if another writer works from content it read before that key was added.
int RunAddKeys(const char* path, int count) {
    for (int i = 0; i < count; ++i)
        WriteSettingString(path, SettingsSection, "Key" + std::to_string(i), std::to_string(i));
    return 0;
}

int RunHoldLock(const char* path) {
    // Opening for reading is enough for flock and also works on a folder, which could not be
    // opened for writing. Only when this fails is a file made, with O_EXCL so that it is surely a
    // new one.
    int fd = open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        fd = open(path, O_RDONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    // LOCK_EX without LOCK_NB waits for a present holder, so "held" is printed only once the lock
    // is really owned.
    if (fd < 0 || flock(fd, LOCK_EX) != 0)
        return 2;
    std::puts("held");
    std::fflush(stdout);
    pollfd input{STDIN_FILENO, POLLIN, 0};
    char byte;
    // Ends in two ways: poll returns 0 after HoldSeconds without input, or read returns 0 once the
    // parent closes its end of the pipe. A byte that does arrive is dropped and the wait starts
    // afresh.
    while (poll(&input, 1, HoldSeconds * 1000) > 0 && read(STDIN_FILENO, &byte, 1) > 0) {
    }
    // The descriptor is left to the end of the process, which closes it and so gives up the lock.
    return 0;
}

// Lets main tell a part to play from the ordinary options of QTest, which are passed on untouched.
// A new flag has to be added both here and in RunChild.
bool IsChildRole(const char* arg) {
    for (const char* role : {ChildFlag, ProbeFlag, RewriteFlag, AddKeysFlag, HoldLockFlag}) {
        if (std::strcmp(arg, role) == 0)
            return true;
    }
    return false;
}

// The counts include the program name and the flag: a rewrite has 7 arguments, namely those two,
// path, key, two values and stop file. Only the single write checks its count itself, since its
// last argument is optional.
int RunChild(int argc, char** argv) {
    const std::string role = argv[1];
    if (role == ChildFlag)
        return RunChildWrite(argc, argv);
    if (role == ProbeFlag && argc == 3)
        return RunProbe(argv[2]);
    if (role == RewriteFlag && argc == 7)
        return RunRewrite(argv[2], argv[3], argv[4], argv[5], argv[6]);
    if (role == AddKeysFlag && argc == 4)
        return RunAddKeys(argv[2], std::atoi(argv[3]));
    if (role == HoldLockFlag && argc == 3)
        return RunHoldLock(argv[2]);
    return 2;
}

// Starts this binary in one of the parts above.
void StartChild(QProcess& child, const QStringList& args) {
    // Starts from the parent's environment, since setProcessEnvironment replaces the whole of it.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    const QString asan = env.value("ASAN_OPTIONS");
    // Options already set are kept in front: "a=1" becomes "a=1:max_allocation_size_mb=256". A
    // build without AddressSanitizer takes no notice of the variable.
    env.insert("ASAN_OPTIONS", (asan.isEmpty() ? "" : asan + ":") + "max_allocation_size_mb=256");
    child.setProcessEnvironment(env);
    // Returns before the child has done anything, so callers wait for its output or its end
    // themselves.
    child.start(QCoreApplication::applicationFilePath(), args);
}

// A literal's bytes, NULs included.
template <std::size_t N> QByteArray Bytes(const char (&text)[N]) {
    // N counts the closing NUL of the literal, so "ab" has N = 3 and gives 2 bytes. The plain
    // QByteArray constructor would stop at the first NUL instead.
    return QByteArray(text, N - 1);
}

std::string ToStd(const QString& text) {
    return text.toStdString();
}

// Returns a QByteArray so that QCOMPARE works on bytes and prints them on failure. A null and an
// empty QByteArray compare equal, so QByteArray() serves as the expected result for a missing key.
QByteArray ReadText(const std::string& path, const char* key,
                    const char* section = SettingsSection) {
    return QByteArray::fromStdString(ReadSettingString(path, section, key));
}

// A child holding an flock on path until it is released (or the test ends).
struct LockHolder {
    QProcess process;
    explicit LockHolder(const std::string& path) {
        StartChild(process, {HoldLockFlag, QString::fromStdString(path)});
    }
    // Has to be called before the test goes on: the constructor only starts the child, and the
    // lock is surely taken once "held" has arrived.
    bool Holds() {
        return process.waitForReadyRead(ChildTimeoutMs) &&
               process.readAllStandardOutput() == "held\n";
    }
    ~LockHolder() {
        // Closing the pipe makes the child's read return 0, so it ends and the lock goes with it.
        // The kill below is for a child that does not react to this.
        process.closeWriteChannel();
        if (!process.waitForFinished(ChildTimeoutMs))
            process.kill();
    }
};

// Hidden is needed to see the temporary files, whose names start with a dot, and System to see
// links whose target is missing. The names come back sorted, so lists can be compared directly.
QStringList Entries(const QString& folder) {
    QStringList names = QDir(folder).entryList(
        QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden | QDir::System, QDir::Name);
    return names;
}

// Listing the folder opens a descriptor too, which may be counted. That is the same at each call,
// so only the difference between two counts has a meaning.
int OpenDescriptorCount() {
    return static_cast<int>(
        QDir("/proc/self/fd").entryList(QDir::NoDotAndDotDot | QDir::AllEntries).size());
}

} // namespace

// Each test, and each data row of a test, gets a folder of its own: QTest calls init before it and
// cleanup after it. Nothing on disk passes from one to the next, but limits and signal handlers
// belong to the process and have to be put back by the test that changes them.
class TestIniFile : public QObject {
    Q_OBJECT

private:
    std::unique_ptr<QTemporaryDir> dir_;
    // Only a path: init makes no file there, so a test starts without a settings file unless it
    // stores one.
    std::string iniPath_;

    std::string Path(const char* name) const { return ToStd(dir_->filePath(name)); }
    // Writes the bytes directly, without the code under test, so a file can hold things the writer
    // would not produce. A failing QVERIFY here returns from this helper only: the failure is
    // recorded, but the calling test runs on.
    static void Store(const std::string& path, const QByteArray& bytes) {
        QFile file(QString::fromStdString(path));
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QCOMPARE(file.write(bytes), bytes.size());
    }
    // A missing file and an empty one both compare equal to QByteArray(). Tests for which the
    // difference matters check with QFile::exists as well.
    static QByteArray Load(const std::string& path) {
        QFile file(QString::fromStdString(path));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

private slots:
    void cleanup() {
        // Let the temporary directory go even where a test made it read-only.
        chmod(Path("data").c_str(), 0755);
        // Deletes the folder with its content. Here the folder has to be writable again, or its
        // files could not be removed by an ordinary user.
        dir_.reset();
    }

    void init() {
        dir_ = std::make_unique<QTemporaryDir>();
        QVERIFY(dir_->isValid());
        iniPath_ = Path(SettingsFileName);
    }

    void roundTrip_data() {
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<QByteArray>("expected");
        // For values expected back unchanged. Rows in which the value is cut give both columns
        // themselves.
        auto same = [](const char* name, const QByteArray& v) { QTest::newRow(name) << v << v; };
        same("empty", "");
        same("plain", "8000");
        same("leading blanks", "  8000");
        same("trailing blanks", "8000  ");
        same("only blanks", "   ");
        same("tabs outside", "\tx\t");
        same("commas", "a,b,c");
        same("semicolons", "a;b ; c");
        same("starts with semicolon", ";x");
        same("starts with hash", "#x");
        // Backslashes are plain bytes and not the start of an escape, also at the end of the
        // value.
        same("backslashes", "C:\\temp\\new\\");
        same("equals signs", "a=b=c");
        same("section header", "[Setting]");
        same("double-quoted", "\"quoted\"");
        same("single-quoted", "'quoted'");
        same("lone quote", "\"");
        same("two quotes", "\"\"");
        same("quote and blank", "\"x ");
        same("mismatched quotes", "\"a'");
        same("inner quotes", "a \"b\" c");
        same("UTF-8", "主機名稱 測試 ü");
        // 0x5C is the backslash. As the second byte of a double-byte character it must pass
        // through as it is, which holds only while values are handled as bytes.
        same("byte 0x5C inside a double-byte character", "\xA5\x5C\xA5\x5C");
        same("2047 bytes", QByteArray(2047, 'x'));
        QTest::newRow("2048 bytes cut") << QByteArray(2048, 'x') << QByteArray(2047, 'x');
        // The limit applies to the value itself: one blank and 2046 letters make 2047 bytes, and
        // the quotes that protect the leading blank in the file do not count.
        QTest::newRow("quoted 3000 bytes cut")
            << (" " + QByteArray(2999, 'y')) << (" " + QByteArray(2046, 'y'));
        QTest::newRow("line feed ends the value")
            << QByteArray("first\nsecond") << QByteArray("first");
        QTest::newRow("CRLF ends the value") << QByteArray("a\r\nb") << QByteArray("a");
        // The length is given because the constructor would otherwise stop at the NUL and the row
        // would test a plain "a".
        QTest::newRow("NUL ends the value") << QByteArray("a\0b", 3) << QByteArray("a");
    }
    // Written beside other keys, over an older value, and read back.
    void roundTrip() {
        QFETCH(QByteArray, value);
        QFETCH(QByteArray, expected);
        // One neighbour is written before the value and one after it, so damage on either side of
        // the line would show when they are read back.
        WriteSettingString(iniPath_, SettingsSection, "LocalPort", "1");
        WriteSettingString(iniPath_, SettingsSection, "RemoteHost", "old");
        // Replaces the line holding "old" rather than adding one. A second RemoteHost line would
        // show as well, because the first of two keys is the one that is read.
        WriteSettingString(iniPath_, SettingsSection, "RemoteHost", value.toStdString());
        WriteSettingString(iniPath_, SettingsSection, "RemotePort", "2");
        QCOMPARE(ReadText(iniPath_, "RemoteHost"), expected);
        QCOMPARE(ReadText(iniPath_, "LocalPort"), QByteArray("1"));
        QCOMPARE(ReadText(iniPath_, "RemotePort"), QByteArray("2"));
    }

    // Random one-line values, rich in blanks, quotes and separators, written
    // over each other between two other keys; each reads back as written.
    void roundTripRandomValues() {
        // The fixed seed gives the same values on each run, so a failure can be repeated.
        QRandomGenerator random(20240601);
        const QByteArray alphabet(" \t\"'=;#[]\\,a\x80\xFF");
        WriteSettingString(iniPath_, SettingsSection, "LocalPort", "1");
        for (int i = 0; i < 500; ++i) {
            QByteArray value;
            // Lengths run from 0 to 7. Such short values often consist of nothing but blanks and
            // quotes, where trimming and unquoting matter most.
            const int length = random.bounded(8);
            for (int j = 0; j < length; ++j) {
                // About half the bytes come from the special characters and the rest from 1 to
                // 255. NUL is left out by the lower bound, since it would end the value.
                value += random.bounded(2) ? alphabet[random.bounded(alphabet.size())]
                                           : static_cast<char>(random.bounded(1, 256));
            }
            // CR and LF would cut the value too, so they are exchanged for letters. After this the
            // value is expected back unchanged.
            value.replace('\r', 'r').replace('\n', 'n');
            WriteSettingString(iniPath_, SettingsSection, "RemoteHost", value.toStdString());
            QCOMPARE(ReadText(iniPath_, "RemoteHost"), value);
        }
        // Added only after the 500 rewrites, so reading it back shows that the section still
        // accepts a new key.
        WriteSettingString(iniPath_, SettingsSection, "RemotePort", "2");
        QCOMPARE(ReadText(iniPath_, "LocalPort"), QByteArray("1"));
        QCOMPARE(ReadText(iniPath_, "RemotePort"), QByteArray("2"));
    }

    void lineBreakCannotAddLines() {
        // The value ends at the first line feed, so only "x" is stored. The section and key that
        // follow in the string must not turn up in the file as lines of their own.
        WriteSettingString(iniPath_, SettingsSection, "RemoteHost", "x\n[Other]\nKey=1\r[Setting]");
        QCOMPARE(ReadText(iniPath_, "Key", "Other"), QByteArray());
        QCOMPARE(Load(iniPath_), QByteArray("[Setting]\nRemoteHost=x\n"));
    }

    // An empty expected value stands both for a key that is not found and for one that is there
    // with nothing after the equals sign, since the reader returns the same for both.
    void read_data() {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QByteArray>("expected");
        QTest::newRow("empty file") << QByteArray("") << QByteArray("");
        QTest::newRow("other section only")
            << QByteArray("[Other]\nLocalPort=1\n") << QByteArray("");
        QTest::newRow("missing key") << QByteArray("[Setting]\nRemotePort=1\n") << QByteArray("");
        QTest::newRow("key before any section")
            << QByteArray("LocalPort=1\n[Setting]\n") << QByteArray("");
        QTest::newRow("key of the next section")
            << QByteArray("[Setting]\nA=1\n[Other]\nLocalPort=1\n") << QByteArray("");
        QTest::newRow("names in any case")
            << QByteArray("[sETTING]\nlocalPORT=8000\n") << QByteArray("8000");
        // Blanks are dropped inside the brackets, around the key and around the value, tabs
        // included.
        QTest::newRow("blanks around names and value")
            << QByteArray(" [ Setting ] \n\t LocalPort \t= \t8000 \t\n") << QByteArray("8000");
        QTest::newRow("first of two keys")
            << QByteArray("[Setting]\nLocalPort=1\nLocalPort=2\n") << QByteArray("1");
        QTest::newRow("CRLF lines")
            << QByteArray("[Setting]\r\nLocalPort=8000\r\n") << QByteArray("8000");
        QTest::newRow("no final line break")
            << QByteArray("[Setting]\nLocalPort=8000") << QByteArray("8000");
        QTest::newRow("byte order mark")
            << QByteArray("\xEF\xBB\xBF[Setting]\nLocalPort=8000\n") << QByteArray("8000");
        QTest::newRow("comment lines skipped")
            << QByteArray("[Setting]\n;LocalPort=1\n#LocalPort=2\nLocalPort=3\n")
            << QByteArray("3");
        QTest::newRow("empty value") << QByteArray("[Setting]\nLocalPort=\n") << QByteArray("");
        // The blanks inside the quotes survive because trimming comes before unquoting: \" 80 \"
        // keeps its inner blanks and loses only the quotes.
        QTest::newRow("double quotes removed")
            << QByteArray("[Setting]\nLocalPort=\" 80 \"\n") << QByteArray(" 80 ");
        QTest::newRow("single quotes removed")
            << QByteArray("[Setting]\nLocalPort='80'\n") << QByteArray("80");
        // Only the outermost pair goes: two quotes on each side of 80 leave one on each side.
        QTest::newRow("one pair removed")
            << QByteArray("[Setting]\nLocalPort=\"\"80\"\"\n") << QByteArray("\"80\"");
        QTest::newRow("unmatched quote kept")
            << QByteArray("[Setting]\nLocalPort=\"80\n") << QByteArray("\"80");
        QTest::newRow("semicolon is no comment")
            << QByteArray("[Setting]\nLocalPort=80 ;x\n") << QByteArray("80 ;x");
        QTest::newRow("NUL ends the value")
            << Bytes("[Setting]\nLocalPort=12\0 34\n") << QByteArray("12");
        // The value is cut at the NUL first, which leaves a quote, 12 and a blank. The blank is
        // then trimmed, and the opening quote stays because it no longer has a partner.
        QTest::newRow("NUL inside quotes: the value ends there")
            << Bytes("[Setting]\nLocalPort=\"12 \0\"\n") << QByteArray("\"12");
        // A carriage return at the very end counts as part of the line break and not of the value,
        // even though no line feed follows.
        QTest::newRow("lone CR ends the file")
            << QByteArray("[Setting]\r\nLocalPort=5000\r") << QByteArray("5000");
        QTest::newRow("longer than 2047 cut")
            << ("[Setting]\nLocalPort=" + QByteArray(5000, 'z') + "\n") << QByteArray(2047, 'z');
    }
    void read() {
        QFETCH(QByteArray, file);
        QFETCH(QByteArray, expected);
        Store(iniPath_, file);
        QCOMPARE(ReadText(iniPath_, "LocalPort"), expected);
    }

    void readWithoutFile() {
        Store(Path("plain"), "[Setting]\nLocalPort=1\n");
        // Three ways to have no readable file: nothing at the path, a regular file where a folder
        // is needed, and a folder at the path itself. The file "plain" does hold LocalPort=1, so a
        // reader that fell back to it would be noticed.
        const std::string paths[] = {iniPath_, Path("plain") + "/Wirelet.ini", ToStd(dir_->path())};
        for (const std::string& path : paths) {
            QCOMPARE(ReadText(path, "LocalPort"), QByteArray());
            QCOMPARE(ReadSettingBool(path, SettingsSection, "LocalPort"), false);
        }
    }

    // True means a whole number other than 0 that fits in 32 bits. Text that is not such a number
    // counts as false, and so does a missing key.
    void readBool_data() {
        QTest::addColumn<QByteArray>("stored");
        QTest::addColumn<bool>("expected");
        QTest::newRow("1") << QByteArray("1") << true;
        QTest::newRow("0") << QByteArray("0") << false;
        QTest::newRow("00") << QByteArray("00") << false;
        QTest::newRow("2") << QByteArray("2") << true;
        QTest::newRow("-1") << QByteArray("-1") << true;
        QTest::newRow("0x10") << QByteArray("0x10") << true;
        QTest::newRow("$A") << QByteArray("$A") << true;
        // Read as a signed 32-bit number this is -1, which is not 0. One digit more, as in
        // $100000000 below, is out of range and gives false.
        QTest::newRow("$FFFFFFFF is -1") << QByteArray("$FFFFFFFF") << true;
        QTest::newRow("-2147483648") << QByteArray("-2147483648") << true;
        QTest::newRow("word true") << QByteArray("true") << false;
        QTest::newRow("0x alone") << QByteArray("0x") << false;
        QTest::newRow("empty") << QByteArray("") << false;
        QTest::newRow("digits then text") << QByteArray("12abc") << false;
        // One above the largest signed 32-bit number, 2147483647, so it is not taken as a number
        // at all. The lowest one, -2147483648, still is.
        QTest::newRow("2147483648 out of range") << QByteArray("2147483648") << false;
        QTest::newRow("hex wider than 32 bits") << QByteArray("$100000000") << false;
        QTest::newRow("hex without prefix") << QByteArray("FF") << false;
        QTest::newRow("quoted 1") << QByteArray("\"1\"") << true;
    }
    void readBool() {
        QFETCH(QByteArray, stored);
        QFETCH(bool, expected);
        Store(iniPath_, "[Setting]\nBindStatus=" + stored + "\n");
        QCOMPARE(ReadSettingBool(iniPath_, SettingsSection, "BindStatus"), expected);
        // The section exists but this key does not, which has to read as false whatever BindStatus
        // holds.
        QCOMPARE(ReadSettingBool(iniPath_, SettingsSection, "TCPStatus"), false);
    }

    void writeBool() {
        WriteSettingBool(iniPath_, SettingsSection, "TCPStatus", false);
        WriteSettingBool(iniPath_, SettingsSection, "ServerStatus", true);
        // The exact bytes show that booleans are stored as 0 and 1 and that a new key goes below
        // the one already there.
        QCOMPARE(Load(iniPath_), QByteArray("[Setting]\nTCPStatus=0\nServerStatus=1\n"));
        QCOMPARE(ReadSettingBool(iniPath_, SettingsSection, "ServerStatus"), true);
    }

    void writeKeepsTheRest_data() {
        QTest::addColumn<QByteArray>("before"); // null: no file
        QTest::addColumn<QByteArray>("key");
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<QByteArray>("after");
        QTest::newRow("creates the file")
            << QByteArray() << QByteArray("TCPStatus") << QByteArray("0")
            << QByteArray("[Setting]\nTCPStatus=0\n");
        // QByteArray("") is empty but not null, so this row does store a file of 0 bytes, unlike
        // the row above.
        QTest::newRow("empty file") << QByteArray("") << QByteArray("TCPStatus") << QByteArray("0")
                                    << QByteArray("[Setting]\nTCPStatus=0\n");
        QTest::newRow("section appended")
            << QByteArray("; comment\n[Other]\nA=1\n") << QByteArray("TCPStatus") << QByteArray("0")
            << QByteArray("; comment\n[Other]\nA=1\n[Setting]\nTCPStatus=0\n");
        // The open last line gets its line break first. Otherwise the header would end up in the
        // value, as in A=1[Setting].
        QTest::newRow("section appended after unterminated line")
            << QByteArray("[Other]\nA=1") << QByteArray("TCPStatus") << QByteArray("0")
            << QByteArray("[Other]\nA=1\n[Setting]\nTCPStatus=0\n");
        QTest::newRow("value replaced in its line")
            << QByteArray(
                   "; top\n[Setting]\nLocalPort=1\nTCPStatus=1\n; tail\n[Other]\nTCPStatus=5\n")
            << QByteArray("TCPStatus") << QByteArray("0")
            << QByteArray(
                   "; top\n[Setting]\nLocalPort=1\nTCPStatus=0\n; tail\n[Other]\nTCPStatus=5\n");
        // The new key goes right below LocalPort=1 and not at the end of the section. So the blank
        // line and the comment stay next to the section they lead up to.
        QTest::newRow("key added after the section's last key")
            << QByteArray("[Setting]\nLocalPort=1\n\n; next\n[Other]\nX=1\n")
            << QByteArray("TCPStatus") << QByteArray("0")
            << QByteArray("[Setting]\nLocalPort=1\nTCPStatus=0\n\n; next\n[Other]\nX=1\n");
        QTest::newRow("key added to a section without keys")
            << QByteArray("[Setting]\n[Other]\n") << QByteArray("TCPStatus") << QByteArray("0")
            << QByteArray("[Setting]\nTCPStatus=0\n[Other]\n");
        QTest::newRow("key added after unterminated last line")
            << QByteArray("[Setting]\nA=1") << QByteArray("TCPStatus") << QByteArray("0")
            << QByteArray("[Setting]\nA=1\nTCPStatus=0\n");
        // The key keeps its spelling from the file, while the blanks around the equals sign are
        // not written again.
        QTest::newRow("names matched in any case")
            << QByteArray("[setting]\ntcpstatus = 1\n") << QByteArray("TCPStatus")
            << QByteArray("0") << QByteArray("[setting]\ntcpstatus=0\n");
        QTest::newRow("other lines kept")
            << QByteArray("junk\n[Setting]\nno equals sign\n=no name\nTCPStatus=1\n")
            << QByteArray("TCPStatus") << QByteArray("0")
            << QByteArray("junk\n[Setting]\nno equals sign\n=no name\nTCPStatus=0\n");
        QTest::newRow("CRLF kept on replace")
            << QByteArray("[Setting]\r\nTCPStatus=1\r\nA=2\r\n") << QByteArray("TCPStatus")
            << QByteArray("0") << QByteArray("[Setting]\r\nTCPStatus=0\r\nA=2\r\n");
        // The new lines follow the line breaks already in the file, so a CRLF file does not become
        // a mixed one.
        QTest::newRow("CRLF used for new lines")
            << QByteArray("[Other]\r\n") << QByteArray("TCPStatus") << QByteArray("0")
            << QByteArray("[Other]\r\n[Setting]\r\nTCPStatus=0\r\n");
        // Only the missing LF is added to the last line: 5000 and CR become 5000 and CRLF, without
        // a second CR.
        QTest::newRow("key added after a last line cut before its LF")
            << QByteArray("[Setting]\r\nLocalPort=5000\r") << QByteArray("TCPStatus")
            << QByteArray("0") << QByteArray("[Setting]\r\nLocalPort=5000\r\nTCPStatus=0\r\n");
        QTest::newRow("section appended after a last line cut before its LF")
            << QByteArray("[Other]\r\nA=1\r") << QByteArray("TCPStatus") << QByteArray("0")
            << QByteArray("[Other]\r\nA=1\r\n[Setting]\r\nTCPStatus=0\r\n");
        // Adding LF completes the cut line to CRLF, while the new line ends in plain LF like the
        // file's first line.
        QTest::newRow("lone CR at the end of an LF file")
            << QByteArray("[Setting]\nA=1\r") << QByteArray("TCPStatus") << QByteArray("0")
            << QByteArray("[Setting]\nA=1\r\nTCPStatus=0\n");
        // Without the quotes the reader would trim both blanks and return just "a".
        QTest::newRow("outer blanks quoted")
            << QByteArray() << QByteArray("RemoteHost") << QByteArray(" a ")
            << QByteArray("[Setting]\nRemoteHost=\" a \"\n");
        // The reader removes one pair of quotes. The value 'a' therefore needs an outer pair, or
        // it would come back without its own.
        QTest::newRow("quoted text quoted again")
            << QByteArray() << QByteArray("RemoteHost") << QByteArray("'a'")
            << QByteArray("[Setting]\nRemoteHost=\"'a'\"\n");
        QTest::newRow("empty value")
            << QByteArray("[Setting]\nLocalPort=8000\n") << QByteArray("LocalPort")
            << QByteArray("") << QByteArray("[Setting]\nLocalPort=\n");
    }
    void writeKeepsTheRest() {
        QFETCH(QByteArray, before);
        QFETCH(QByteArray, key);
        QFETCH(QByteArray, value);
        QFETCH(QByteArray, after);
        // Checks for null and not for empty, since an empty array asks for an empty file to be
        // there.
        if (!before.isNull())
            Store(iniPath_, before);
        WriteSettingString(iniPath_, SettingsSection, key.toStdString(), value.toStdString());
        QCOMPARE(Load(iniPath_), after);
        // The settings file has to be the only entry, so a temporary file left behind fails the
        // row even when the content is right.
        QCOMPARE(
            QDir(dir_->path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden),
            QStringList{SettingsFileName});
    }

    // A replacement keeps the file's permissions, and a link stays a link.
    void writeKeepsFileIdentity() {
        const std::string real = Path("real.ini");
        Store(real, "[Setting]\nA=1\n");
        QCOMPARE(chmod(real.c_str(), 0640), 0);
        // The target is relative and is looked up from the folder of the link, not from the
        // working directory of the test.
        QCOMPARE(symlink("real.ini", iniPath_.c_str()), 0);
        WriteSettingString(iniPath_, SettingsSection, "A", "2");
        struct stat link {};
        // lstat describes the link itself. A plain stat would follow it and could not tell whether
        // the link had been replaced by a regular file.
        QCOMPARE(lstat(iniPath_.c_str(), &link), 0);
        QVERIFY(S_ISLNK(link.st_mode));
        QCOMPARE(Load(real), QByteArray("[Setting]\nA=2\n"));
        struct stat file {};
        QCOMPARE(stat(real.c_str(), &file), 0);
        // The mask drops the file type bits and leaves the permissions, including the set-id and
        // sticky bits.
        QCOMPARE(file.st_mode & 07777, 0640u);
    }

    // Another process holding the folder's lock (any user who may open the
    // folder can) delays a read or a write by a fraction of a second at most;
    // the write still lands. Without the lock nothing else is touched: a stale
    // temporary file stays, since a writer that lost the lock may own it.
    void lockHeldElsewhere_data() {
        QTest::addColumn<bool>("write");
        QTest::newRow("write") << true;
        QTest::newRow("read") << false;
    }
    void lockHeldElsewhere() {
        QFETCH(bool, write);
        Store(iniPath_, "[Setting]\nLocalPort=1\n");
        const std::string stale = Path(".Wirelet.ini.Ab12Cd");
        // Has the shape of a writer's temporary file: a dot, the name of the settings file, a dot
        // and six characters.
        Store(stale, "[Setting]\nLocalPort=half");
        LockHolder holder(ToStd(dir_->path()));
        QVERIFY2(holder.Holds(), "the other process did not take the lock");
        QElapsedTimer took;
        // Started only once the lock is known to be held, so the start-up of the child does not
        // count towards the time.
        took.start();
        if (write)
            WriteSettingString(iniPath_, SettingsSection, "LocalPort", "2");
        const QByteArray read = ReadText(iniPath_, "LocalPort");
        const qint64 ms = took.elapsed();
        // The holder keeps the lock for up to 20 seconds and is still alive here. Finishing within
        // 3 seconds therefore means that the lock was given up on, not that it was released.
        QVERIFY2(ms < LockedOutBoundMs, qPrintable(QString("took %1 ms").arg(ms)));
        QCOMPARE(read, QByteArray(write ? "2" : "1"));
        QVERIFY(QFile::exists(QString::fromStdString(stale)));
    }

    // A writer killed between making its temporary file and the rename leaves
    // the file behind; the next write removes every such file that no live
    // writer holds, and nothing else.
    void staleTemporariesRemoved_data() {
        QTest::addColumn<bool>("fileExists");
        QTest::newRow("over an existing file") << true;
        QTest::newRow("creating the file") << false;
    }
    void staleTemporariesRemoved() {
        QFETCH(bool, fileExists);
        if (fileExists)
            Store(iniPath_, "[Setting]\nLocalPort=1\n");
        // Each ending has exactly six characters, which is what marks these as temporary files of
        // this settings file.
        for (const char* name :
             {".Wirelet.ini.Ab12Cd", ".Wirelet.ini.zzzzzz", ".Wirelet.ini.000000"})
            Store(Path(name), "[Setting]\nLocalPort=half");
        // Near misses, each wrong in one way: another file's name, an ending of five, three or
        // seven characters, or no leading dot.
        const QStringList kept{".Other.ini.Ab12Cd", ".Wirelet.ini.Ab12C", ".Wirelet.ini.bak",
                               ".Wirelet.ini.Ab12Cde", "Wirelet.ini.Ab12Cd"};
        for (const QString& name : kept)
            Store(ToStd(dir_->filePath(name)), "other");
        // These two names do have six characters at the end, but one is a folder and the other a
        // link. Only regular files may be removed.
        QVERIFY(QDir(dir_->path()).mkdir(".Wirelet.ini.folder"));
        QCOMPARE(symlink("Wirelet.ini", Path(".Wirelet.ini.linked").c_str()), 0);
        // The file does not exist yet, so the child makes it and locks it. Its name matches as
        // well, and the lock alone keeps it from being removed.
        LockHolder liveWriter(Path(".Wirelet.ini.LiVe99"));
        QVERIFY2(liveWriter.Holds(), "the live writer did not lock its file");

        WriteSettingString(iniPath_, SettingsSection, "RemoteHost", "x");
        QStringList expected = kept;
        expected << ".Wirelet.ini.folder"
                 << ".Wirelet.ini.linked"
                 << ".Wirelet.ini.LiVe99" << SettingsFileName;
        // Entries returns sorted names, so the expected list has to be in order too.
        expected.sort();
        QCOMPARE(Entries(dir_->path()), expected);
        QCOMPARE(ReadText(iniPath_, "RemoteHost"), QByteArray("x"));
        for (const QString& name : kept)
            QCOMPARE(Load(ToStd(dir_->filePath(name))), QByteArray("other"));
    }

    // The file never grows past what the reader reads: a write that would make
    // it larger is refused and the file stays as it was, readable.
    void writeWithinReadBound_data() {
        QTest::addColumn<int>("over");
        QTest::addColumn<bool>("written");
        QTest::newRow("at the bound exactly") << 0 << true;
        QTest::newRow("one byte over") << 1 << false;
    }
    void writeWithinReadBound() {
        QFETCH(int, over);
        QFETCH(bool, written);
        const QByteArray head("[Setting]\nLocalPort=1\n");
        const QByteArray value(100, 'v');
        const QByteArray added = "RemoteHost=" + value + "\n";
        const auto bound = static_cast<qsizetype>(MaxSettingsFileSize);
        // The write adds 11 + 100 + 1 = 112 bytes to a head of 22. With the final line break
        // subtracted as well, the stored file has bound + over - 112 bytes, so the write would
        // bring it to exactly bound + over.
        const qsizetype padding = bound + over - head.size() - added.size() - 1;
        // The padding is a single long comment line, which the reader skips, so LocalPort stays
        // readable in front of it.
        const QByteArray before = head + QByteArray(padding, ';') + "\n";
        Store(iniPath_, before);
        try {
            WriteSettingString(iniPath_, SettingsSection, "RemoteHost", value.toStdString());
            QVERIFY2(written, "a write past the bound was taken");
            QCOMPARE(Load(iniPath_).size(), bound);
            QCOMPARE(ReadText(iniPath_, "RemoteHost"), value);
        } catch (const EIniFileException& e) {
            QVERIFY2(!written, e.what());
            QCOMPARE(QByteArray(e.what()),
                     QByteArray::fromStdString("Unable to write to " + iniPath_));
            QVERIFY(Load(iniPath_) == before);
        }
        // Holds on both paths: a file at the bound still reads, and so does one whose write was
        // refused.
        QCOMPARE(ReadText(iniPath_, "LocalPort"), QByteArray("1"));
        QCOMPARE(Entries(dir_->path()), QStringList{SettingsFileName});
    }

    // A link whose file is missing is written through, as an open for writing
    // would: the file it names is made and the link stays a link.
    void danglingLink_data() {
        QTest::addColumn<QByteArray>("link"); // what Wirelet.ini points to
        QTest::addColumn<QString>("created"); // the file made, "" when refused
        QTest::newRow("relative, into a folder") << QByteArray("sub/real.ini") << "sub/real.ini";
        // A null link stands for the absolute path. QTest calls this function before init, when
        // there is no folder yet to build the path from.
        QTest::newRow("absolute") << QByteArray() << "sub/real.ini";
        QTest::newRow("through another link") << QByteArray("second") << "sub/real.ini";
        QTest::newRow("up and down again") << QByteArray("sub/../sub/real.ini") << "sub/real.ini";
        // The missing file is made but not a missing folder, so this link leads nowhere the writer
        // may go.
        QTest::newRow("missing folder: refused") << QByteArray("missing/real.ini") << "";
        QTest::newRow("link to itself: refused") << QByteArray("Wirelet.ini") << "";
    }
    void danglingLink() {
        QFETCH(QByteArray, link);
        QFETCH(QString, created);
        QVERIFY(QDir(dir_->path()).mkdir("sub"));
        if (link.isEmpty())
            link = QFile::encodeName(dir_->filePath("sub/real.ini"));
        // Makes the chain Wirelet.ini, second, sub/real.ini, so the writer has to follow two links
        // to find the place for the new file.
        if (link == "second")
            QCOMPARE(symlink("sub/real.ini", Path("second").c_str()), 0);
        QCOMPARE(symlink(link.constData(), iniPath_.c_str()), 0);
        try {
            WriteSettingString(iniPath_, SettingsSection, "LocalPort", "7");
            QVERIFY2(!created.isEmpty(), "the write was taken");
        } catch (const EIniFileException& e) {
            QVERIFY2(created.isEmpty(), e.what());
            QCOMPARE(QByteArray(e.what()),
                     QByteArray::fromStdString("Unable to write to " + iniPath_));
            // A refused write must not leave anything in the neighbouring folder either.
            QCOMPARE(Entries(dir_->filePath("sub")), QStringList{});
            return;
        }
        struct stat st {};
        QCOMPARE(lstat(iniPath_.c_str(), &st), 0);
        QVERIFY(S_ISLNK(st.st_mode));
        QCOMPARE(Load(ToStd(dir_->filePath(created))), QByteArray("[Setting]\nLocalPort=7\n"));
        // Only the new file may be there: a temporary file made beside it has to be gone after the
        // rename.
        QCOMPARE(Entries(dir_->filePath("sub")), QStringList{"real.ini"});
        // Later writes replace the file the link names, not the link.
        WriteSettingString(iniPath_, SettingsSection, "LocalPort", "8");
        QCOMPARE(lstat(iniPath_.c_str(), &st), 0);
        QVERIFY(S_ISLNK(st.st_mode));
        QCOMPARE(ReadText(iniPath_, "LocalPort"), QByteArray("8"));
    }

    void refusedWrite_data() {
        QTest::addColumn<QString>("path");
        QTest::newRow("parent is a regular file") << QString("plain/Wirelet.ini");
        QTest::newRow("path is a directory") << QString("folder");
        QTest::newRow("missing parent") << QString("missing/Wirelet.ini");
    }
    void refusedWrite() {
        QFETCH(QString, path);
        Store(Path("plain"), "keep");
        QVERIFY(QDir(dir_->path()).mkdir("folder"));
        const std::string full = ToStd(dir_->filePath(path));
        // NOLINTNEXTLINE(clang-analyzer-deadcode.DeadStores): read after the throw, unseen
        const int descriptors = OpenDescriptorCount();
        try {
            WriteSettingBool(full, SettingsSection, "TCPStatus", false);
            // QFAIL records the failure and returns from the test. It throws nothing, so the catch
            // below does not swallow it.
            QFAIL("the write was not refused");
        } catch (const EIniFileException& e) {
            QCOMPARE(QByteArray(e.what()), QByteArray::fromStdString("Unable to write to " + full));
        }
        QCOMPARE(OpenDescriptorCount(), descriptors);
        QCOMPARE(Load(Path("plain")), QByteArray("keep"));
        // Covers the row in which the path is this folder: no temporary file may be left inside
        // it.
        QCOMPARE(QDir(dir_->filePath("folder")).isEmpty(), true);
    }

    // Refusals that only an ordinary user meets: the write runs in a copy of
    // this binary as that user (when the tests run as root, as "nobody").
    void refusedForUser_data() {
        QTest::addColumn<bool>("directoryWritable");
        QTest::addColumn<QByteArray>("before"); // null: no file
        QTest::addColumn<int>("fileMode");
        QTest::addColumn<int>("sizeLimit"); // 0: none
        QTest::addColumn<bool>("written");
        const QByteArray old("[Setting]\nLocalPort=1\n");
        const QByteArray longer =
            "[Setting]\nLocalPort=1\nRemoteHost=" + QByteArray(400, 'w') + "\n";
        // The folder would allow a new file to be renamed over this one. The write is refused all
        // the same, so a file marked read-only keeps its content.
        QTest::newRow("read-only file") << true << old << 0444 << 0 << false;
        QTest::newRow("read-only file, unwritable directory") << false << old << 0444 << 0 << false;
        QTest::newRow("unwritable directory, no file") << false << QByteArray() << 0 << 0 << false;
        // Mode 0200 lets the owner write but not read. The writer cannot learn the old content and
        // would lose it, so it has to refuse.
        QTest::newRow("unreadable file") << true << old << 0200 << 0 << false;
        QTest::newRow("unwritable directory, writable file: in place")
            << false << old << 0644 << 0 << true;
        // The file shrinks from 434 to 234 bytes, as 400 letters give way to 200. Written in
        // place, the 200 bytes left over at the end have to be cut off.
        QTest::newRow("in place, shorter text") << false << longer << 0644 << 0 << true;
        // The new content needs 234 bytes and the limit is 100. The old 22 bytes have to be whole
        // afterwards, although there is no temporary file to fall back on.
        QTest::newRow("in place, past the file size limit") << false << old << 0644 << 100 << false;
    }
    void refusedForUser() {
        QFETCH(bool, directoryWritable);
        QFETCH(QByteArray, before);
        QFETCH(int, fileMode);
        QFETCH(int, sizeLimit);
        QFETCH(bool, written);
        // Permission bits do not stop root, so as root the refusals can only be seen in a child
        // that has given up its rights.
        const bool root = geteuid() == 0;
        const QString setpriv = QStandardPaths::findExecutable("setpriv");
        if (root && setpriv.isEmpty())
            QSKIP("running as root and setpriv(1) is missing: cannot act as an ordinary user");

        // Everything the child touches lies in 0755 directories it can reach.
        QVERIFY(chmod(dir_->path().toLocal8Bit().constData(), 0755) == 0);
        // The build folder may be closed to the other user, so the binary is copied to a place
        // where it can be run.
        const std::string binary = Path("child");
        QVERIFY(
            QFile::copy(QCoreApplication::applicationFilePath(), QString::fromStdString(binary)));
        QVERIFY(chmod(binary.c_str(), 0755) == 0);
        const std::string data = Path("data");
        QVERIFY(mkdir(data.c_str(), directoryWritable ? 0755 : 0555) == 0);
        const std::string ini = data + "/" + SettingsFileName;
        if (!before.isNull()) {
            Store(ini, before);
            QVERIFY(chmod(ini.c_str(), static_cast<mode_t>(fileMode)) == 0);
        }
        if (root) {
            // A folder meant to be unwritable stays with root, and as nobody's it could be
            // reopened by its owner. The file goes to nobody in each case, so that the owner bits
            // of its mode are the ones that apply.
            QVERIFY(!directoryWritable || chown(data.c_str(), Nobody, Nobody) == 0);
            QVERIFY(before.isNull() || chown(ini.c_str(), Nobody, Nobody) == 0);
        }

        const QByteArray value(200, 'v');
        QStringList args{ChildFlag, QString::fromStdString(ini), "RemoteHost",
                         QString::fromLatin1(value)};
        if (sizeLimit > 0)
            args << QString::number(sizeLimit);
        QProcess child;
        if (root) {
            args.prepend(QString::fromStdString(binary));
            // setpriv takes its own options first, then the program and its arguments. The
            // supplementary groups are cleared as well, since one of them might still give access.
            args = QStringList{"--reuid=65534", "--regid=65534", "--clear-groups"} + args;
            child.start(setpriv, args);
        } else {
            child.start(QString::fromStdString(binary), args);
        }
        QVERIFY2(child.waitForFinished(ChildTimeoutMs), "the child did not finish");
        // Tells a crash apart from a refusal before the exit code is looked at.
        QCOMPARE(child.exitStatus(), QProcess::NormalExit);
        const QByteArray output = child.readAllStandardOutput();
        if (written) {
            QVERIFY2(child.exitCode() == ChildWritten, output.constData());
            // Holds for both starting texts: RemoteHost is either added below LocalPort or
            // replaced in its line.
            QCOMPARE(Load(ini), "[Setting]\nLocalPort=1\nRemoteHost=" + value + "\n");
        } else {
            QCOMPARE(child.exitCode(), ChildRefused);
            QCOMPARE(output, QByteArray::fromStdString("Unable to write to " + ini));
            QCOMPARE(Load(ini), before);
            QCOMPARE(QFile::exists(QString::fromStdString(ini)), !before.isNull());
        }
        const QStringList left =
            QDir(QString::fromStdString(data))
                .entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden);
        QCOMPARE(left, before.isNull() ? QStringList{} : QStringList{SettingsFileName});
    }

    // A write that fails half-way (the file size limit) leaves the old
    // content whole and no temporary file behind.
    void failureHalfWay_data() {
        QTest::addColumn<QByteArray>("before"); // null: no file
        QTest::newRow("existing file") << QByteArray("[Setting]\nLocalPort=1\n; keep me\n");
        QTest::newRow("new file") << QByteArray();
    }
    void failureHalfWay() {
        QFETCH(QByteArray, before);
        if (!before.isNull())
            Store(iniPath_, before);
        rlimit saved{};
        QVERIFY(getrlimit(RLIMIT_FSIZE, &saved) == 0);
        // The old handler is kept because LimitFileSize sets the signal to ignored for the whole
        // process.
        const auto previous = std::signal(SIGXFSZ, SIG_IGN);
        // The value alone has 1000 bytes, so the write fails after the first 100 at the latest.
        LimitFileSize(100);
        // The outcome is only noted here and checked further down. A QVERIFY at this point could
        // return with the limit still in force, and later tests would fail for it.
        bool refused = false;
        try {
            WriteSettingString(iniPath_, SettingsSection, "RemoteHost", std::string(1000, 'v'));
        } catch (const EIniFileException&) {
            refused = true;
        }
        setrlimit(RLIMIT_FSIZE, &saved);
        std::signal(SIGXFSZ, previous);
        QVERIFY(refused);
        QCOMPARE(Load(iniPath_), before);
        // Needed beside the comparison above, since for the "new file" row an empty file left
        // behind would compare equal to none.
        QCOMPARE(QFile::exists(QString::fromStdString(iniPath_)), !before.isNull());
        QCOMPARE(QDir(dir_->path())
                     .entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden)
                     .size(),
                 before.isNull() ? 0 : 1);
    }

    // What is not a regular file of a sane size reads as no file, and a write to
    // it is refused; nothing blocks, nothing reads without end, nothing changes.
    void unusableFile_data() {
        QTest::addColumn<QString>("kind");
        QTest::newRow("directory") << "directory";
        QTest::newRow("FIFO") << "fifo";
        QTest::newRow("link to /dev/zero") << "zero";
        QTest::newRow("link to /dev/null") << "null";
        QTest::newRow("10 MB of garbage behind a valid section") << "garbage";
        // This row has (1 << 20) + 1 = 1048577 bytes, which is just past what the reader takes.
        QTest::newRow("one byte over 1 MiB") << "over";
    }
    void unusableFile() {
        QFETCH(QString, kind);
        const QByteArray valid("[Setting]\nLocalPort=1\n");
        QByteArray content;
        if (kind == "directory") {
            QCOMPARE(mkdir(iniPath_.c_str(), 0755), 0);
        } else if (kind == "fifo") {
            // Opening a FIFO for reading normally waits for a writer, and none comes here. This is
            // why the probe runs in a child with an alarm.
            QCOMPARE(mkfifo(iniPath_.c_str(), 0644), 0);
        } else if (kind == "zero" || kind == "null") {
            QCOMPARE(symlink(kind == "zero" ? "/dev/zero" : "/dev/null", iniPath_.c_str()), 0);
        } else {
            const qsizetype size = kind == "garbage" ? 10'000'000 : (1 << 20) + 1;
            // The file starts with a valid LocalPort=1. A reader that took just the beginning of a
            // file too large would print 1 instead of nothing.
            content = valid + QByteArray(size - valid.size(), '\0');
            QRandomGenerator random(7);
            for (qsizetype i = valid.size(); i < content.size(); ++i)
                content[i] = static_cast<char>(random.bounded(256));
            Store(iniPath_, content);
        }
        QProcess child;
        StartChild(child, {ProbeFlag, QString::fromStdString(iniPath_)});
        QVERIFY2(child.waitForFinished(ChildTimeoutMs), "the child did not finish");
        // An alarm ends the probe by a signal, which is no normal exit, so a blocked read fails
        // here.
        QVERIFY2(child.exitStatus() == QProcess::NormalExit && child.exitCode() == 0,
                 child.readAllStandardError().constData());
        // Both results in one comparison: nothing was read, and the write was refused with the
        // path in its message.
        QCOMPARE(child.readAllStandardOutput(),
                 QByteArray::fromStdString("read:\nrefused:Unable to write to " + iniPath_ + "\n"));
        struct stat st {};
        // lstat again, so that a link to a device is seen as a link and not as the device behind
        // it.
        QCOMPARE(lstat(iniPath_.c_str(), &st), 0);
        if (kind == "directory")
            QVERIFY(S_ISDIR(st.st_mode) && QDir(dir_->filePath(SettingsFileName)).isEmpty());
        else if (kind == "fifo")
            QVERIFY(S_ISFIFO(st.st_mode));
        else if (kind == "zero" || kind == "null")
            QVERIFY(S_ISLNK(st.st_mode));
        else
            QVERIFY(Load(iniPath_) == content);
    }

    // The bound is on the file's size alone: a file of exactly 1 MiB reads.
    void largestFileReads() {
        const QByteArray valid("[Setting]\nLocalPort=1\n");
        // 22 bytes of settings and 1048554 semicolons make exactly 1048576 bytes.
        Store(iniPath_, valid + QByteArray((1 << 20) - valid.size(), ';'));
        QCOMPARE(ReadText(iniPath_, "LocalPort"), QByteArray("1"));
        // One digit replaces another, so the file stays at the limit and the write has to be
        // accepted.
        WriteSettingString(iniPath_, SettingsSection, "LocalPort", "2");
        QCOMPARE(ReadText(iniPath_, "LocalPort"), QByteArray("2"));
    }

    // A full file system (a small tmpfs, where this process may mount one)
    // refuses the write and keeps the old file whole.
    void fullFileSystem() {
        const std::string mountPoint = Path("small");
        QCOMPARE(mkdir(mountPoint.c_str(), 0755), 0);
        if (mount("tmpfs", mountPoint.c_str(), "tmpfs", 0, "size=64k") != 0)
            QSKIP("cannot mount a tmpfs here; the file size limit stands in (failureHalfWay)");
        // Unmounts on each way out of the test, including the early returns of the QTest macros.
        // It has to happen before cleanup, which could not remove a folder that is still a mount
        // point.
        struct Unmount {
            std::string at;
            ~Unmount() { umount(at.c_str()); }
        } unmount{mountPoint};
        const std::string ini = mountPoint + "/" + SettingsFileName;
        const QByteArray before("[Setting]\nLocalPort=1\n");
        // Stored while there is still room. The filler takes up the rest afterwards.
        Store(ini, before);
        {
            QFile filler(QString::fromStdString(mountPoint + "/filler"));
            QVERIFY(filler.open(QIODevice::WriteOnly));
            const QByteArray block(4096, 'f');
            // Up to 64 blocks of 4096 bytes are 256 KiB, four times the size of the file system,
            // so the loop ends on a failed write. The flush brings that failure out at once
            // instead of leaving it in the buffer.
            for (int i = 0; i < 64 && filler.write(block) == block.size() && filler.flush(); ++i) {
            }
        }
        try {
            // Larger than one block of 4096 bytes, so it cannot fit into space that is already
            // taken up by the old file.
            WriteSettingString(ini, SettingsSection, "RemoteHost", std::string(5000, 'v'));
            QFAIL("the write was not refused");
        } catch (const EIniFileException& e) {
            QCOMPARE(QByteArray(e.what()), QByteArray::fromStdString("Unable to write to " + ini));
        }
        QCOMPARE(Load(ini), before);
        QCOMPARE(QDir(QString::fromStdString(mountPoint))
                     .entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden),
                 (QStringList{"filler", SettingsFileName}));
    }

    // Two copies of the program on one file: while one rewrites a key as fast
    // as it can, every key the other adds survives.
    void twoCopiesAtOnce() {
        WriteSettingString(iniPath_, SettingsSection, "LocalPort", "1");
        const QString stop = dir_->filePath("stop");
        QProcess rewriter;
        StartChild(rewriter,
                   {RewriteFlag, QString::fromStdString(iniPath_), "RemotePort", "7", "8", stop});
        // Waits for "started", so the rewriter is already at work when the first key is added.
        QVERIFY(rewriter.waitForReadyRead(ChildTimeoutMs));
        constexpr int Keys = 200;
        QProcess adder;
        StartChild(adder, {AddKeysFlag, QString::fromStdString(iniPath_), QString::number(Keys)});
        QVERIFY2(adder.waitForFinished(ChildTimeoutMs), "the adder did not finish");
        // Noted before the stop file is made, because afterwards the rewriter ends in any case. If
        // it had already used up its writes, the two did not overlap and the test would prove
        // nothing.
        const bool rewriterRunning = rewriter.state() == QProcess::Running;
        // Opening for writing creates the file, and the temporary object closes it at the end of
        // the statement.
        QFile(stop).open(QIODevice::WriteOnly);
        QVERIFY2(rewriter.waitForFinished(ChildTimeoutMs), "the rewriter did not finish");
        QCOMPARE(adder.exitCode(), 0);
        QCOMPARE(rewriter.exitCode(), 0);
        QVERIFY2(rewriterRunning, "the rewriter ended before the adder: no overlap");
        int kept = 0;
        for (int i = 0; i < Keys; ++i) {
            const std::string key = "Key" + std::to_string(i);
            // Adds 1 for a key that reads back right, so a failure shows how many keys were lost
            // and not just the first.
            kept += ReadText(iniPath_, key.c_str()) == QByteArray::number(i);
        }
        QCOMPARE(kept, Keys);
        QCOMPARE(ReadText(iniPath_, "LocalPort"), QByteArray("1"));
        // Which value came last depends on the timing, so either is accepted, but nothing else.
        const QByteArray port = ReadText(iniPath_, "RemotePort");
        QVERIFY(port == "7" || port == "8");
    }

    // Killed at any moment of a run of writes, the program leaves the old file
    // or the new one: never a torn, emptied or missing one.
    void killedMidWrite() {
        // The two values differ in length, 3000 and 1000 bytes. A mixture, or a long file only
        // partly overwritten, can therefore match neither of the two expected texts.
        const QByteArray head("; kept\n[Setting]\nLocalPort=1\nRemoteHost=");
        const QByteArray first(3000, 'a');
        const QByteArray second(1000, 'b');
        const QByteArray tail("\nTCPStatus=1\n");
        Store(iniPath_, head + first + tail);
        QRandomGenerator random(42);
        // Each round goes on with whatever the last one left, including its temporary files.
        for (int round = 0; round < 5; ++round) {
            QProcess writer;
            // Nothing creates the file "never", so the writer ends only by the kill or on reaching
            // its cap.
            StartChild(writer, {RewriteFlag, QString::fromStdString(iniPath_), "RemoteHost",
                                QString::fromLatin1(first), QString::fromLatin1(second),
                                dir_->filePath("never")});
            QVERIFY(writer.waitForReadyRead(ChildTimeoutMs));
            // Between 1 and 199 ms, so that the kills fall at different points of a write.
            QTest::qWait(random.bounded(1, 200));
            // Read before the kill, as a writer that had already finished would make the round
            // meaningless.
            const bool killed = writer.state() == QProcess::Running;
            ::kill(static_cast<pid_t>(writer.processId()), SIGKILL);
            QVERIFY(writer.waitForFinished(ChildTimeoutMs));
            QVERIFY2(killed, "the writer finished before it was killed");
            const QByteArray now = Load(iniPath_);
            // The whole file is compared, so the comment and the neighbouring keys have to survive
            // too. On failure only the first 200 bytes are printed.
            QVERIFY2(now == head + first + tail || now == head + second + tail,
                     now.left(200).constData());
        }
        // Whatever temporary files the killed writers left, the next write
        // removes them.
        WriteSettingString(iniPath_, SettingsSection, "LocalPort", "2");
        QCOMPARE(Entries(dir_->path()), QStringList{SettingsFileName});
    }

    // Goes through a write, a read that finds its key and one that does not, since each of them
    // may leave by a different path.
    void descriptorsReleased() {
        const int descriptors = OpenDescriptorCount();
        WriteSettingString(iniPath_, SettingsSection, "LocalPort", "8000");
        (void)ReadSettingString(iniPath_, SettingsSection, "LocalPort");
        (void)ReadSettingBool(iniPath_, SettingsSection, "Missing");
        QCOMPARE(OpenDescriptorCount(), descriptors);
    }
};

int main(int argc, char** argv) {
    // Decided before Qt or QTest see the arguments, because QTest would reject the flags as
    // unknown options. A child therefore runs without an application object.
    if (argc >= 2 && IsChildRole(argv[1]))
        return RunChild(argc, argv);
    // Has to exist before the tests run: applicationFilePath, from which the children are started,
    // depends on it.
    QCoreApplication app(argc, argv);
    TestIniFile test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_inifile.moc"
