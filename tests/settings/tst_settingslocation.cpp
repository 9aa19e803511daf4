// Where the settings file lives: beside the executable for a portable copy,
// in the user's configuration folder for the installed one, decided over real
// folders and links; and the making of that folder.

#include "settings/SettingsLocation.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <optional>
#include <string>

#include <sys/stat.h>

using namespace wirelet;

namespace {
// A table cell: "-" is an unset variable; "@" stands for the fixture's root.
constexpr const char* Unset = "-";
} // namespace

// Checks SettingsFolder and MakeSettingsFolder against a real folder tree that init() builds in a
// fresh temporary folder and cleanup() deletes, around every test function and every data row. The
// rows of folder_data() name paths relative to that tree; folder() expands them through At() and
// Variable() just before the call, so the table needs no knowledge of the random temporary path.
// The two makeFolder tests call the other function and look at the file system afterwards.
class TestSettingsLocation : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void folder_data();
    void folder();
    void makeFolderCreatesParentsForTheUserOnly();
    void makeFolderFails();

private:
    // Expands a cell to a real path: with the root at /tmp/t, "@/copy/" becomes "/tmp/t/copy/".
    // Text without "@" passes unchanged, which the rows "/" and "xdg" rely on. The copy is needed
    // because replace() edits in place.
    std::string At(const QString& cell) const {
        QString text = cell;
        return text.replace("@", dir_->path()).toStdString();
    }
    // Keeps unset and empty apart: "-" gives nullopt, while "" gives a string that is present but
    // empty. Only the two variable columns go through here; in a path column "-" would be taken
    // literally.
    std::optional<std::string> Variable(const QString& cell) const {
        if (cell == Unset)
            return std::nullopt;
        return At(cell);
    }

    std::unique_ptr<QTemporaryDir> dir_;
};

void TestSettingsLocation::init() {
    // A prefix laid out as Debian 12's: bin -> usr/bin; a build tree; a copy.
    dir_ = std::make_unique<QTemporaryDir>();
    QVERIFY(dir_->isValid());
    QDir root(dir_->path());
    for (const char* folder : {"usr/bin", "usr/lib", "build/app", "copy", "home", "xdg"})
        QVERIFY(root.mkpath(folder));
    // The target is relative, so it resolves from the folder that holds the link, the fixture's
    // root.
    QVERIFY(QFile::link("usr/bin", root.filePath("bin")));
    QVERIFY(QFile::link(root.filePath("usr"), root.filePath("usr-link")));
}

void TestSettingsLocation::cleanup() {
    dir_.reset();
}

void TestSettingsLocation::folder_data() {
    QTest::addColumn<QString>("exeDir");
    QTest::addColumn<QString>("binDir"); // the bin folder of the configured prefix
    QTest::addColumn<QString>("xdgConfigHome");
    QTest::addColumn<QString>("home");
    QTest::addColumn<QString>("expected");

    // What an installed copy gets when only HOME decides: .config/wirelet below it, with a closing
    // separator.
    const QString installed = "@/home/.config/wirelet/";
    QTest::newRow("build tree") << "@/build/app"
                                << "@/usr/bin" << Unset << "@/home"
                                << "@/build/app/";
    // XDG_CONFIG_HOME is set here, yet the result stays beside the executable: the variables count
    // only for the installed copy.
    QTest::newRow("copied elsewhere") << "@/copy"
                                      << "@/usr/bin"
                                      << "@/xdg"
                                      << "@/home"
                                      << "@/copy/";
    QTest::newRow("installed") << "@/usr/bin"
                               << "@/usr/bin" << Unset << "@/home" << installed;
    QTest::newRow("run through the bin link") << "@/bin"
                                              << "@/usr/bin" << Unset << "@/home" << installed;
    QTest::newRow("configured as the link") << "@/usr/bin"
                                            << "@/bin" << Unset << "@/home" << installed;
    QTest::newRow("prefix behind a link") << "@/usr-link/bin"
                                          << "@/usr/bin" << Unset << "@/home" << installed;
    // Resolving "lib/.." on disk needs usr/lib to exist, which is why init() makes it.
    QTest::newRow("dot-dot and trailing separator")
        << "@/usr/lib/../bin/"
        << "@/usr/bin/" << Unset << "@/home" << installed;
    // init() makes no opt folder, so the configured path cannot be resolved and the copy counts as
    // portable.
    QTest::newRow("configured prefix not there") << "@/usr/bin"
                                                 << "@/opt/bin" << Unset << "@/home"
                                                 << "@/usr/bin/";
    QTest::newRow("XDG_CONFIG_HOME") << "@/usr/bin"
                                     << "@/usr/bin"
                                     << "@/xdg"
                                     << "@/home"
                                     << "@/xdg/wirelet/";
    QTest::newRow("XDG_CONFIG_HOME with separator") << "@/usr/bin"
                                                    << "@/usr/bin"
                                                    << "@/xdg/"
                                                    << "@/home"
                                                    << "@/xdg/wirelet/";
    // Set but empty acts like unset, so HOME decides.
    QTest::newRow("XDG_CONFIG_HOME empty") << "@/usr/bin"
                                           << "@/usr/bin"
                                           << ""
                                           << "@/home" << installed;
    QTest::newRow("XDG_CONFIG_HOME relative is ignored") << "@/usr/bin"
                                                         << "@/usr/bin"
                                                         << "xdg"
                                                         << "@/home" << installed;
    QTest::newRow("HOME with separator") << "@/usr/bin"
                                         << "@/usr/bin" << Unset << "@/home/" << installed;
    // An installed copy with neither variable falls back to the executable's own folder.
    QTest::newRow("no configuration folder at all")
        << "@/usr/bin"
        << "@/usr/bin" << Unset << Unset << "@/usr/bin/";
    // The separator must not be doubled: "/" stays "/", not "//".
    QTest::newRow("portable in the root folder") << "/"
                                                 << "@/usr/bin" << Unset << "@/home"
                                                 << "/";
}

void TestSettingsLocation::folder() {
    QFETCH(QString, exeDir);
    QFETCH(QString, binDir);
    QFETCH(QString, xdgConfigHome);
    QFETCH(QString, home);
    QFETCH(QString, expected);
    // Compared as QString so that a failing row prints both paths.
    QCOMPARE(QString::fromStdString(
                 SettingsFolder(At(exeDir), At(binDir), Variable(xdgConfigHome), Variable(home))),
             QString::fromStdString(At(expected)));
}

void TestSettingsLocation::makeFolderCreatesParentsForTheUserOnly() {
    // init() makes nothing named fresh, so all three levels have to come from this one call.
    const std::string folder = At("@/fresh/.config/wirelet/");
    QVERIFY(MakeSettingsFolder(folder));
    for (const char* made : {"@/fresh", "@/fresh/.config", "@/fresh/.config/wirelet"}) {
        struct stat info {};
        QCOMPARE(::stat(At(made).c_str(), &info), 0);
        QVERIFY2(S_ISDIR(info.st_mode), made);
        // Masks the group and other bits: 0700 leaves 0, whereas 0755 would leave 055.
        QCOMPARE(info.st_mode & 077, 0u);
    }
    QVERIFY(MakeSettingsFolder(folder)); // already there
}

void TestSettingsLocation::makeFolderFails() {
    // A regular file stands where the parent folder should be. This fails even for root, which a
    // test based on permissions would not.
    QFile file(QString::fromStdString(At("@/a-file")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    QVERIFY(!MakeSettingsFolder(At("@/a-file/wirelet/")));
    QVERIFY(!QFileInfo::exists(QString::fromStdString(At("@/a-file/wirelet"))));
}

QTEST_GUILESS_MAIN(TestSettingsLocation)
#include "tst_settingslocation.moc"
