// A fault injector for tests, loaded with LD_PRELOAD: it makes one chosen libc
// call fail, at its Nth use or with a probability under a seed, with a chosen
// errno, for calls made from the program's own code only.
//
// "Own code" is the executable's own text: the caller's return address must lie
// in an executable segment of the main program (wirelet or wirelet-peer, whose
// libraries are linked in statically). Calls that Qt, libxcb, fontconfig, the
// C++ runtime or the allocator make pass through untouched, so a fault lands
// where our code must handle it, never inside a library that was not written
// to survive it.
//
// Configuration, read once at the first interposed call:
//   WIRELET_FAULT_CALL   the call's name as listed in Calls below ("recvmmsg")
//   WIRELET_FAULT_ERRNO  the errno to fail with, by name ("ENOBUFS")
//   WIRELET_FAULT_NTH    fail the Nth use from our code (1 = the first), once;
//                        with WIRELET_FAULT_EVERY=1, that use and every later one
//   WIRELET_FAULT_PROB   instead of NTH: fail each use with this probability,
//   WIRELET_FAULT_SEED   the seed of that draw (default 1)
//   WIRELET_FAULT_REPORT a file to which, at exit, a line per call gives how
//                        often our code used it and how often it was failed:
//                        "name uses failures"
//   WIRELET_FAULT_SITES  a file to which each failed use adds a line "name
//                        0xADDRESS...": the caller's address in the executable
//                        and those of the callers above it (for addr2line)
// With no WIRELET_FAULT_CALL the library only counts (for choosing N).
//
// A failed close still closes the descriptor, as Linux does: the caller must
// never retry a close. Under AddressSanitizer the sanitizer's runtime must be
// loaded first, or its link-order check turned off (verify_asan_link_order=0):
// the sanitizer intercepts many of these calls itself, and RTLD_NEXT then finds
// its interceptor, which goes on to the real call.

#include <dlfcn.h>
#include <errno.h>
#include <execinfo.h>
#include <fcntl.h>
#include <link.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <sys/epoll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Every call that can be failed, in one list: its index is its counter.
// clang-format off
#define WIRELET_FAULT_CALLS(X)                                                                 \
    X(socket) X(bind) X(listen) X(connect) X(accept) X(accept4) X(recvmmsg) X(recv)            \
    X(recvfrom) X(send) X(sendto) X(sendmsg) X(sendmmsg) X(close) X(epoll_ctl) X(epoll_wait)   \
    X(poll) X(ppoll) X(open) X(openat) X(read) X(write) X(fsync) X(rename) X(flock) X(mmap)    \
    X(ioctl) X(pipe2) X(setsockopt) X(fcntl) X(pwrite)
// clang-format on

enum Call : int {
#define WIRELET_FAULT_ENUM(name) Call_##name,
    WIRELET_FAULT_CALLS(WIRELET_FAULT_ENUM)
#undef WIRELET_FAULT_ENUM
        CallCount
};

const char* const CallNames[CallCount] = {
#define WIRELET_FAULT_NAME(name) #name,
    WIRELET_FAULT_CALLS(WIRELET_FAULT_NAME)
#undef WIRELET_FAULT_NAME
};

struct ErrnoName {
    const char* name;
    int value;
};
const ErrnoName Errnos[] = {
    {"EINTR", EINTR},
    {"EAGAIN", EAGAIN},
    {"ENOMEM", ENOMEM},
    {"ENOBUFS", ENOBUFS},
    {"EIO", EIO},
    {"ENOSPC", ENOSPC},
    {"EMFILE", EMFILE},
    {"ENFILE", ENFILE},
    {"ECONNRESET", ECONNRESET},
    {"EPIPE", EPIPE},
    {"EACCES", EACCES},
    {"EADDRINUSE", EADDRINUSE},
    {"ECONNREFUSED", ECONNREFUSED},
    {"ECONNABORTED", ECONNABORTED},
    {"ETIMEDOUT", ETIMEDOUT},
    {"ENOLCK", ENOLCK},
    {"EWOULDBLOCK", EWOULDBLOCK},
    {"EADDRNOTAVAIL", EADDRNOTAVAIL},
};

struct Config {
    int call = -1;           // the call to fail, or -1: count only
    int error = 0;           // its errno
    long nth = 0;            // the use to fail (1-based); 0 with a probability
    bool every = false;      // from the nth use on, every use
    double probability = 0;  // each use's chance, when nth is 0
    std::uint64_t state = 1; // the draw's state (xorshift64*)
    const char* report = nullptr;
};

Config config;
std::atomic<int> configured{0}; // 2 once Configure has run
std::atomic<long> uses[CallCount];
std::atomic<long> failures[CallCount];

// The executable's own text segments: [begin, end) pairs.
constexpr int MaxSegments = 8;
std::uintptr_t segmentBegin[MaxSegments];
std::uintptr_t segmentEnd[MaxSegments];
int segmentCount = 0;
std::uintptr_t programBase = 0;
const char* sitesPath = nullptr;

int FindMainProgram(dl_phdr_info* info, size_t, void*) {
    // The first object dl_iterate_phdr reports is the main program.
    programBase = info->dlpi_addr;
    for (int i = 0; i < info->dlpi_phnum && segmentCount < MaxSegments; ++i) {
        const ElfW(Phdr)& header = info->dlpi_phdr[i];
        if (header.p_type == PT_LOAD && (header.p_flags & PF_X)) {
            segmentBegin[segmentCount] = info->dlpi_addr + header.p_vaddr;
            segmentEnd[segmentCount] = segmentBegin[segmentCount] + header.p_memsz;
            ++segmentCount;
        }
    }
    return 1; // stop after the first object
}

void WriteReport() {
    if (!config.report)
        return;
    FILE* out = std::fopen(config.report, "a"); // one block per process
    if (!out)
        return;
    for (int i = 0; i < CallCount; ++i)
        std::fprintf(out, "%s %ld %ld\n", CallNames[i], uses[i].load(), failures[i].load());
    std::fclose(out);
}

void Configure() {
    dl_iterate_phdr(FindMainProgram, nullptr);
    if (const char* name = std::getenv("WIRELET_FAULT_CALL")) {
        for (int i = 0; i < CallCount; ++i)
            if (std::strcmp(name, CallNames[i]) == 0)
                config.call = i;
        if (config.call < 0) {
            std::fprintf(stderr, "fault injector: unknown call %s\n", name);
            std::_Exit(99);
        }
    }
    if (const char* name = std::getenv("WIRELET_FAULT_ERRNO")) {
        for (const ErrnoName& e : Errnos)
            if (std::strcmp(name, e.name) == 0)
                config.error = e.value;
        if (config.error == 0) {
            std::fprintf(stderr, "fault injector: unknown errno %s\n", name);
            std::_Exit(99);
        }
    } else if (config.call >= 0) {
        std::fprintf(stderr, "fault injector: WIRELET_FAULT_ERRNO is not set\n");
        std::_Exit(99);
    }
    if (const char* nth = std::getenv("WIRELET_FAULT_NTH"))
        config.nth = std::strtol(nth, nullptr, 10);
    if (const char* every = std::getenv("WIRELET_FAULT_EVERY"))
        config.every = std::strcmp(every, "1") == 0;
    if (const char* probability = std::getenv("WIRELET_FAULT_PROB"))
        config.probability = std::strtod(probability, nullptr);
    if (const char* seed = std::getenv("WIRELET_FAULT_SEED"))
        config.state = std::strtoull(seed, nullptr, 10) | 1;
    config.report = std::getenv("WIRELET_FAULT_REPORT");
    sitesPath = std::getenv("WIRELET_FAULT_SITES");
    if (config.report)
        std::atexit(WriteReport);
    configured.store(2, std::memory_order_release);
}

// Configured when the library is initialised, before the program's own code
// runs: calls made earlier (a sanitizer's runtime setting itself up, when the
// environment and the program's segments may not be known yet) pass through.
__attribute__((constructor)) void Initialise() {
    Configure();
}

bool FromOwnCode(const void* returnAddress) {
    const auto address = reinterpret_cast<std::uintptr_t>(returnAddress);
    for (int i = 0; i < segmentCount; ++i)
        if (address >= segmentBegin[i] && address < segmentEnd[i])
            return true;
    return false;
}

double NextDraw() {
    // xorshift64*: enough for spreading faults, and the same seed gives the
    // same faults in every run.
    std::uint64_t x = config.state;
    x ^= x >> 12;
    x ^= x << 25;
    x ^= x >> 27;
    config.state = x;
    return static_cast<double>((x * 2685821657736338717ULL) >> 11) / 9007199254740992.0;
}

// Where a failed use was called from: the call instruction's address within
// the executable's file (one byte before the return address), then those of
// the executable's callers above it, so that a run can tell which of its
// operations met the fault.
void RecordSite(Call call, const void* returnAddress) {
    if (!sitesPath)
        return;
    const int savedErrno = errno;
    void* frames[32];
    const int depth = backtrace(frames, 32);
    if (FILE* out = std::fopen(sitesPath, "a")) {
        const auto offset = [](const void* address) {
            return static_cast<unsigned long>(reinterpret_cast<std::uintptr_t>(address) -
                                              programBase - 1);
        };
        std::fprintf(out, "%s 0x%lx", CallNames[call], offset(returnAddress));
        bool above = false;
        for (int i = 0; i < depth; ++i) {
            if (frames[i] == returnAddress) {
                above = true;
                continue;
            }
            if (above && FromOwnCode(frames[i]))
                std::fprintf(out, " 0x%lx", offset(frames[i]));
        }
        std::fprintf(out, "\n");
        std::fclose(out);
    }
    errno = savedErrno;
}

// Whether this use of the call fails. Counts the use when it is our code's.
bool ShouldFail(Call call, const void* returnAddress) {
    if (configured.load(std::memory_order_acquire) != 2 || !FromOwnCode(returnAddress))
        return false;
    const long use = uses[call].fetch_add(1) + 1;
    if (call != config.call)
        return false;
    bool fail;
    if (config.nth > 0)
        fail = config.every ? use >= config.nth : use == config.nth;
    else
        fail = config.probability > 0 && NextDraw() < config.probability;
    if (fail) {
        failures[call].fetch_add(1);
        RecordSite(call, returnAddress);
    }
    return fail;
}

template <typename Function> Function Real(const char* name) {
    return reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
}

} // namespace

// Each wrapper: decide with the caller's return address, fail with the
// configured errno, or call the next definition (libc's, or a sanitizer's).
#define WIRELET_FAULT_BODY(call, fallback, ...)                                                    \
    static auto real = Real<decltype(&::call)>(#call);                                             \
    if (ShouldFail(Call_##call, __builtin_return_address(0))) {                                    \
        fallback;                                                                                  \
        errno = config.error;                                                                      \
        return -1;                                                                                 \
    }                                                                                              \
    return real(__VA_ARGS__)

extern "C" {

int socket(int domain, int type, int protocol) {
    WIRELET_FAULT_BODY(socket, , domain, type, protocol);
}
int bind(int fd, const sockaddr* address, socklen_t length) {
    WIRELET_FAULT_BODY(bind, , fd, address, length);
}
int listen(int fd, int backlog) {
    WIRELET_FAULT_BODY(listen, , fd, backlog);
}
int connect(int fd, const sockaddr* address, socklen_t length) {
    WIRELET_FAULT_BODY(connect, , fd, address, length);
}
int accept(int fd, sockaddr* address, socklen_t* length) {
    WIRELET_FAULT_BODY(accept, , fd, address, length);
}
int accept4(int fd, sockaddr* address, socklen_t* length, int flags) {
    WIRELET_FAULT_BODY(accept4, , fd, address, length, flags);
}
int recvmmsg(int fd, mmsghdr* messages, unsigned int count, int flags, timespec* timeout) {
    WIRELET_FAULT_BODY(recvmmsg, , fd, messages, count, flags, timeout);
}
ssize_t recv(int fd, void* buffer, size_t length, int flags) {
    WIRELET_FAULT_BODY(recv, , fd, buffer, length, flags);
}
ssize_t recvfrom(int fd, void* buffer, size_t length, int flags, sockaddr* from,
                 socklen_t* fromLength) {
    WIRELET_FAULT_BODY(recvfrom, , fd, buffer, length, flags, from, fromLength);
}
ssize_t send(int fd, const void* data, size_t length, int flags) {
    WIRELET_FAULT_BODY(send, , fd, data, length, flags);
}
ssize_t sendto(int fd, const void* data, size_t length, int flags, const sockaddr* to,
               socklen_t toLength) {
    WIRELET_FAULT_BODY(sendto, , fd, data, length, flags, to, toLength);
}
ssize_t sendmsg(int fd, const msghdr* message, int flags) {
    WIRELET_FAULT_BODY(sendmsg, , fd, message, flags);
}
int sendmmsg(int fd, mmsghdr* messages, unsigned int count, int flags) {
    WIRELET_FAULT_BODY(sendmmsg, , fd, messages, count, flags);
}
int close(int fd) {
    WIRELET_FAULT_BODY(close, real(fd), fd);
}
int epoll_ctl(int epfd, int op, int fd, epoll_event* event) {
    WIRELET_FAULT_BODY(epoll_ctl, , epfd, op, fd, event);
}
int epoll_wait(int epfd, epoll_event* events, int count, int timeout) {
    WIRELET_FAULT_BODY(epoll_wait, , epfd, events, count, timeout);
}
int poll(pollfd* fds, nfds_t count, int timeout) {
    WIRELET_FAULT_BODY(poll, , fds, count, timeout);
}
int ppoll(pollfd* fds, nfds_t count, const timespec* timeout, const sigset_t* mask) {
    WIRELET_FAULT_BODY(ppoll, , fds, count, timeout, mask);
}
int open(const char* path, int flags, ...) {
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list arguments;
        va_start(arguments, flags);
        mode = static_cast<mode_t>(va_arg(arguments, int));
        va_end(arguments);
    }
    WIRELET_FAULT_BODY(open, , path, flags, mode);
}
int open64(const char* path, int flags, ...) {
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list arguments;
        va_start(arguments, flags);
        mode = static_cast<mode_t>(va_arg(arguments, int));
        va_end(arguments);
    }
    static auto real = Real<int (*)(const char*, int, ...)>("open64");
    if (ShouldFail(Call_open, __builtin_return_address(0))) {
        errno = config.error;
        return -1;
    }
    return real(path, flags, mode);
}
int openat(int dirfd, const char* path, int flags, ...) {
    mode_t mode = 0;
    if (flags & (O_CREAT | O_TMPFILE)) {
        va_list arguments;
        va_start(arguments, flags);
        mode = static_cast<mode_t>(va_arg(arguments, int));
        va_end(arguments);
    }
    WIRELET_FAULT_BODY(openat, , dirfd, path, flags, mode);
}
ssize_t read(int fd, void* buffer, size_t length) {
    WIRELET_FAULT_BODY(read, , fd, buffer, length);
}
ssize_t write(int fd, const void* data, size_t length) {
    WIRELET_FAULT_BODY(write, , fd, data, length);
}
ssize_t pwrite(int fd, const void* data, size_t length, off_t offset) {
    WIRELET_FAULT_BODY(pwrite, , fd, data, length, offset);
}
int fsync(int fd) {
    WIRELET_FAULT_BODY(fsync, , fd);
}
int rename(const char* from, const char* to) {
    WIRELET_FAULT_BODY(rename, , from, to);
}
int flock(int fd, int operation) {
    WIRELET_FAULT_BODY(flock, , fd, operation);
}
int pipe2(int fds[2], int flags) {
    WIRELET_FAULT_BODY(pipe2, , fds, flags);
}
int setsockopt(int fd, int level, int name, const void* value, socklen_t length) {
    WIRELET_FAULT_BODY(setsockopt, , fd, level, name, value, length);
}

void* mmap(void* address, size_t length, int protection, int flags, int fd, off_t offset) {
    static auto real = Real<decltype(&::mmap)>("mmap");
    if (ShouldFail(Call_mmap, __builtin_return_address(0))) {
        errno = config.error;
        return MAP_FAILED;
    }
    return real(address, length, protection, flags, fd, offset);
}

// ioctl and fcntl take one optional argument; every request our code makes
// passes a pointer or an int in it, which travel alike in the same register.
int ioctl(int fd, unsigned long request, ...) {
    va_list arguments;
    va_start(arguments, request);
    void* argument = va_arg(arguments, void*);
    va_end(arguments);
    static auto real = Real<int (*)(int, unsigned long, ...)>("ioctl");
    if (ShouldFail(Call_ioctl, __builtin_return_address(0))) {
        errno = config.error;
        return -1;
    }
    return real(fd, request, argument);
}
int fcntl(int fd, int command, ...) {
    va_list arguments;
    va_start(arguments, command);
    void* argument = va_arg(arguments, void*);
    va_end(arguments);
    static auto real = Real<int (*)(int, int, ...)>("fcntl");
    if (ShouldFail(Call_fcntl, __builtin_return_address(0))) {
        errno = config.error;
        return -1;
    }
    return real(fd, command, argument);
}

} // extern "C"
