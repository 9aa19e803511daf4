// Start-up to the first paint under Xvfb with the xcb platform. Each run forks,
// starts the process pinned with taskset, and takes the time from just before
// the fork to the first-paint probe's stamp (FirstPaint.cpp, preloaded into
// both processes alike). Xvfb runs on another processor where there is one.

#include "bench/XcbStartup.h"
#include "bench/Child.h"
#include "bench/Probe.h"
#include "ui/WindowLayout.h"

#include <QApplication>
#include <QFile>
#include <QFont>
#include <QFontDatabase>
#include <QLabel>
#include <QLineEdit>
#include <QWidget>

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace bench {

namespace {

constexpr int XvfbTimeoutMs = 20'000;
constexpr int PaintTimeoutMs = 30'000;
constexpr int ExitTimeoutMs = 5'000;

} // namespace

std::vector<int> AllowedCpus() {
    cpu_set_t set;
    CPU_ZERO(&set);
    std::vector<int> cpus;
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu)
            if (CPU_ISSET(static_cast<std::size_t>(cpu), &set))
                cpus.push_back(cpu);
    }
    return cpus;
}

namespace {

// Waits for a child, killing it after timeoutMs.
void Reap(pid_t pid, int timeoutMs) {
    int status = 0;
    for (int waited = 0; waited < timeoutMs; waited += 10) {
        if (waitpid(pid, &status, WNOHANG) == pid)
            return;
        usleep(10'000);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
}

// Forks and execs `taskset -c CPU argv...` with `env` added; the child's
// stdout and stderr go to /dev/null, `keep` stays open in it.
pid_t Spawn(int cpu, const std::vector<std::string>& argv,
            const std::vector<std::pair<std::string, std::string>>& env, int keep,
            const std::string& directory) {
    std::vector<std::string> command{"taskset", "-c", std::to_string(cpu)};
    command.insert(command.end(), argv.begin(), argv.end());
    const pid_t pid = fork();
    if (pid != 0)
        return pid;
    const int null = open("/dev/null", O_RDWR);
    dup2(null, STDIN_FILENO);
    dup2(null, STDOUT_FILENO);
    dup2(null, STDERR_FILENO);
    if (keep >= 0)
        fcntl(keep, F_SETFD, 0);
    for (const auto& [name, value] : env)
        setenv(name.c_str(), value.c_str(), 1);
    if (!directory.empty() && chdir(directory.c_str()) != 0)
        _exit(126);
    std::vector<char*> args;
    args.reserve(command.size() + 1);
    for (auto& word : command)
        args.push_back(const_cast<char*>(word.c_str()));
    args.push_back(nullptr);
    execvp(args.front(), args.data());
    _exit(127);
}

// One start: milliseconds from before the fork to the first paint, or nothing.
std::optional<double> OneStart(int cpu, const std::vector<std::string>& argv,
                               const std::string& display, const std::string& directory) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return std::nullopt;
    const std::string probe =
        std::filesystem::path(SelfPath()).parent_path() / "libwirelet-first-paint.so";
    const std::int64_t start = NowNs();
    const pid_t pid = Spawn(cpu, argv,
                            {{"DISPLAY", display},
                             {"QT_QPA_PLATFORM", "xcb"},
                             {"LD_PRELOAD", probe},
                             {"WIRELET_FIRST_PAINT_FD", std::to_string(fds[1])}},
                            fds[1], directory);
    close(fds[1]);
    std::string line;
    std::optional<double> ms;
    if (pid > 0 && ReadLine(fds[0], line, PaintTimeoutMs) && line.rfind("painted ", 0) == 0)
        ms = double(std::atoll(line.c_str() + 8) - start) / 1e6;
    close(fds[0]);
    if (pid > 0)
        Reap(pid, ExitTimeoutMs);
    return ms;
}

} // namespace

Xvfb::Xvfb(int cpu) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return;
    pid_ = Spawn(cpu,
                 {"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1024x768x24",
                  "-nolisten", "tcp", "-noreset"},
                 {}, fds[1], "");
    close(fds[1]);
    std::string line;
    if (pid_ > 0 && ReadLine(fds[0], line, XvfbTimeoutMs) && !line.empty())
        display_ = ":" + line;
    close(fds[0]);
}

Xvfb::~Xvfb() {
    if (pid_ > 0) {
        kill(pid_, SIGTERM);
        Reap(pid_, ExitTimeoutMs);
    }
}

XcbStartupFigures MeasureXcbStartup(const std::string& program, int runs, int warmups) {
    XcbStartupFigures figures;
    const std::vector<int> cpus = AllowedCpus();
    if (cpus.empty())
        return figures;
    figures.cpu = cpus.back();
    const Xvfb xvfb(cpus.size() > 1 ? cpus[cpus.size() - 2] : cpus.back());
    if (xvfb.Display().empty()) {
        std::fprintf(stderr, "start-up (xcb): Xvfb did not start\n");
        return figures;
    }
    // A copy of the program in a folder of its own: it writes its settings
    // file beside itself.
    std::error_code error;
    const auto folder = std::filesystem::temp_directory_path() /
                        ("wirelet-bench-startup-" + std::to_string(getpid()));
    std::filesystem::create_directories(folder, error);
    const auto copy = folder / "wirelet";
    if (error || !std::filesystem::copy_file(program, copy, error)) {
        std::fprintf(stderr, "start-up (xcb): cannot copy %s\n", program.c_str());
        std::filesystem::remove_all(folder, error);
        return figures;
    }
    const std::vector<std::string> window{copy.string()};
    const std::vector<std::string> bare{SelfPath(), "label-window"};
    std::vector<double> windowMs, bareMs;
    bool ok = true;
    for (int i = 0; i < warmups + runs && ok; ++i) {
        // The settings file as at a first start, every time.
        std::filesystem::remove(folder / "Wirelet.ini", error);
        const auto w = OneStart(figures.cpu, window, xvfb.Display(), folder.string());
        const auto b = OneStart(figures.cpu, bare, xvfb.Display(), folder.string());
        ok = w && b;
        if (ok && i >= warmups) {
            windowMs.push_back(*w);
            bareMs.push_back(*b);
        }
    }
    std::filesystem::remove_all(folder, error);
    if (!ok) {
        std::fprintf(stderr, "start-up (xcb): a process did not paint\n");
        return figures;
    }
    figures.ok = true;
    figures.windowMs = Median(windowMs);
    figures.bareMs = Median(bareMs);
    return figures;
}

int RunBareLabelWindow(int argc, char** argv) {
    QApplication application(argc, argv);
    // The window's fonts (ui/FormLayout.cpp): the bitmap face loaded by path,
    // the CJK face behind it for the Chinese texts, at the window's size.
    const QString bitmapPath = "/usr/share/wine/fonts/ms_sans_serif.ttf";
    QString family = "Liberation Sans";
    if (QFile::exists(bitmapPath)) {
        const QStringList families =
            QFontDatabase::applicationFontFamilies(QFontDatabase::addApplicationFont(bitmapPath));
        if (families.contains("MS Sans Serif"))
            family = "MS Sans Serif";
    }
    QFont font;
    font.setFamilies({family, "WenQuanYi Micro Hei"});
    font.setPixelSize(wirelet::layout::MainWindow.fontPixelSize);
    font.setStyleHint(QFont::SansSerif);
    QWidget window;
    window.setFont(font);
    window.setFixedSize(wirelet::layout::MainWindow.clientWidth,
                        wirelet::layout::MainWindow.clientHeight);
    auto* label = new QLabel(QString::fromUtf8("共有：0個連接"), &window);
    label->move(8, 8);
    auto* field = new QLineEdit(QStringLiteral("127.0.0.1"), &window);
    field->setGeometry(8, 32, 200, 21);
    window.show();
    return application.exec();
}

} // namespace bench
