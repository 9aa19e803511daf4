// The settings folder's lock, waited for within bounds, and the writers'
// temporary files: marked while a writer lives, removed once none does.

#include "settings/FolderLock.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>
#include <utility>

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

namespace wirelet::settings_detail {

namespace {

// How long a lock is waited for (see DirectoryLock): a holder that does
// nothing, one under which the directory keeps changing, and how often the
// wait looks.
constexpr auto LockWait = std::chrono::milliseconds(300);
constexpr auto MaxLockWait = std::chrono::milliseconds(2000);
constexpr auto ProgressCheck = std::chrono::milliseconds(25);

// Waiters that gave up while their flock was still pending. While one is left
// (a holder that does not let go), later locks are tried once, not waited for,
// so a stuck holder costs one waiting thread at most.
std::atomic<int> LateWaiters{0};

struct LockWaitState {
    std::mutex mutex;
    std::condition_variable changed;
    bool done = false;
    bool locked = false;
    bool abandoned = false;
};

// The directory's change time when it differs from seen (or seen is none).
std::optional<struct timespec> DirectoryChanged(int fd,
                                                const std::optional<struct timespec>& seen) {
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return std::nullopt;
    if (seen && seen->tv_sec == st.st_ctim.tv_sec && seen->tv_nsec == st.st_ctim.tv_nsec)
        return std::nullopt;
    return st.st_ctim;
}

// Takes flock(operation) on fd within the waits above. The wait is a blocking
// flock on a thread of its own, given a duplicate of fd (the same open file, so
// a lock it takes is fd's): the kernel wakes a blocked waiter the moment the
// lock is released, where a loop of non-blocking tries misses the short gaps
// between the writes of a copy that writes again and again (measured: keys
// lost in 3 of 10 runs of two copies at once). A waiter whose caller has gone
// on without it lets the lock go as soon as it gets it. The thread blocks
// every signal, so none is delivered to it.
bool LockWithin(int fd, int operation) {
    int result;
    do {
        result = ::flock(fd, operation | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result == 0)
        return true;
    if (errno != EWOULDBLOCK || LateWaiters.load() > 0)
        return false;
    UniqueFd waiterFd(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!waiterFd.IsOpen())
        return false;
    auto state = std::make_shared<LockWaitState>();
    sigset_t all, saved;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &saved);
    try {
        std::thread([state, descriptor = UniqueFd(waiterFd.Release()), operation]() mutable {
            int locked;
            do {
                locked = ::flock(descriptor.Get(), operation);
            } while (locked != 0 && errno == EINTR);
            const std::lock_guard guard(state->mutex);
            state->done = true;
            state->locked = locked == 0;
            if (state->abandoned) {
                if (locked == 0)
                    (void)::flock(descriptor.Get(), LOCK_UN);
                LateWaiters.fetch_sub(1);
            }
            descriptor.Close();
            state->changed.notify_one();
        }).detach();
    } catch (const std::system_error&) {
        ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
        return false;
    }
    ::pthread_sigmask(SIG_SETMASK, &saved, nullptr);
    const auto start = std::chrono::steady_clock::now();
    auto deadline = start + LockWait;
    std::optional<struct timespec> seen = DirectoryChanged(fd, std::nullopt);
    std::unique_lock lock(state->mutex);
    for (;;) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline)
            break;
        if (state->changed.wait_for(
                lock, std::min<std::chrono::steady_clock::duration>(ProgressCheck, deadline - now),
                [&] { return state->done; }))
            return state->locked;
        if (const auto changed = DirectoryChanged(fd, seen)) {
            seen = changed;
            deadline = std::min(std::chrono::steady_clock::now() + LockWait, start + MaxLockWait);
        }
    }
    state->abandoned = true;
    LateWaiters.fetch_add(1);
    return false;
}

} // namespace

DirectoryLock::DirectoryLock(const std::string& directory, int operation)
    : fd_(::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    held_ = fd_.IsOpen() && LockWithin(fd_.Get(), operation);
}

void DirectoryLock::SyncDirectory() const {
    if (fd_.IsOpen())
        (void)::fsync(fd_.Get());
}

namespace {
// The name of a temporary file a writer makes beside the file: "." + name +
// "." + the six characters mkostemp puts in place of XXXXXX.
constexpr std::size_t TemporarySuffixLength = 6;

bool IsTemporaryName(std::string_view name, const std::string& prefix) {
    if (name.size() != prefix.size() + TemporarySuffixLength || !name.starts_with(prefix))
        return false;
    for (const char c : name.substr(prefix.size())) {
        const bool alphanumeric =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alphanumeric)
            return false;
    }
    return true;
}

} // namespace

std::string TemporaryPrefix(const std::string& baseName) {
    return "." + baseName + ".";
}

void RemoveStaleTemporaries(const DirectoryLock& directory, const std::string& baseName) {
    if (!directory.Held())
        return;
    UniqueFd listing(::openat(directory.Descriptor(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!listing.IsOpen())
        return;
    DIR* entries = ::fdopendir(listing.Get());
    if (entries == nullptr)
        return;
    (void)listing.Release(); // closedir closes it
    const std::string prefix = TemporaryPrefix(baseName);
    while (const dirent* entry = ::readdir(entries)) {
        const std::string_view name = entry->d_name;
        if (!IsTemporaryName(name, prefix))
            continue;
        UniqueFd temp(::openat(directory.Descriptor(), entry->d_name,
                               O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        struct stat opened {};
        if (!temp.IsOpen() || ::fstat(temp.Get(), &opened) != 0 || !S_ISREG(opened.st_mode) ||
            ::flock(temp.Get(), LOCK_EX | LOCK_NB) != 0)
            continue;
        // The name still being the file we locked: a writer that renamed it
        // away meanwhile has left the name free.
        struct stat named {};
        if (::fstatat(directory.Descriptor(), entry->d_name, &named, AT_SYMLINK_NOFOLLOW) == 0 &&
            named.st_dev == opened.st_dev && named.st_ino == opened.st_ino)
            (void)::unlinkat(directory.Descriptor(), entry->d_name, 0);
    }
    ::closedir(entries);
}

bool ClaimTemporary(int fd) {
    int result;
    do {
        result = ::flock(fd, LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    if (result != 0)
        return errno != EWOULDBLOCK;
    struct stat st {};
    return ::fstat(fd, &st) == 0 && st.st_nlink > 0;
}

} // namespace wirelet::settings_detail
