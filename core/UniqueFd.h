#pragma once
// One owned file descriptor: closed when its owner goes, moved but never
// copied, so a descriptor is closed exactly once and never after the kernel
// has given its number to something else.

#include <unistd.h>

#include <utility>

namespace wirelet {

class UniqueFd {
public:
    UniqueFd() noexcept = default;
    // Takes ownership; a negative value is no descriptor.
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
    UniqueFd& operator=(UniqueFd&& other) noexcept {
        if (this != &other)
            Reset(other.Release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { Close(); }

    int Get() const noexcept { return fd_; }
    bool IsOpen() const noexcept { return fd_ >= 0; }
    explicit operator bool() const noexcept { return IsOpen(); }

    // Gives the descriptor up without closing it.
    int Release() noexcept { return std::exchange(fd_, -1); }
    // Closes the owned descriptor (its result unlooked at) and takes fd.
    void Reset(int fd = -1) noexcept {
        Close();
        fd_ = fd;
    }
    // Closes now. False when close reported a failure (errno tells: written
    // data may be lost); the descriptor is gone either way, as POSIX leaves it
    // on Linux, so it is never closed a second time.
    bool Close() noexcept {
        if (fd_ < 0)
            return true;
        return ::close(std::exchange(fd_, -1)) == 0;
    }

private:
    int fd_ = -1;
};

} // namespace wirelet
