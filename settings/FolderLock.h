#pragma once
// The settings folder's lock and the writers' temporary files beside the
// file: what the writer in IniFile.cpp takes around each read-modify-write.
// Private to settings/.

#include "core/UniqueFd.h"

#include <string>

namespace wirelet::settings_detail {

// An advisory lock on the directory that holds the file, taken around each
// read-modify-write by every copy of the program: a lock on the file itself
// would stay on the old inode when the new copy is renamed over it. Any process
// that may open the directory can hold the lock for as long as it likes, and
// the caller (the window) must never wait on another process: a holder that
// does nothing is waited for LockWait; one under which the directory changes
// (another copy's renames landing, as it writes again and again) for up to
// MaxLockWait in all, since its writes are short and the lock changes hands
// between them. Without the lock (a holder that does not let go, a directory
// we may not open, a file system without locks) the write goes on unlocked: a
// missing lock never refuses a write. The descriptor also serves to sync the
// directory after a rename and to list it.
class DirectoryLock {
public:
    DirectoryLock(const std::string& directory, int operation);
    bool Held() const { return held_; }
    int Descriptor() const { return fd_.Get(); }
    // Makes a rename or a new name in the directory durable.
    void SyncDirectory() const;

private:
    UniqueFd fd_; // closing it releases the lock
    bool held_ = false;
};

// The name a writer's temporary file beside the file begins with ("." + the
// file's name + "."), before the six characters mkostemp puts in place of
// XXXXXX.
std::string TemporaryPrefix(const std::string& baseName);

// A writer holds an exclusive flock on its temporary file from the moment it
// made it until it has renamed or removed it, so a temporary file that can be
// locked belongs to no live writer: its writer was killed. Called only under
// the directory lock, when no writer that had the lock can be half-way; a
// writer that went on without it takes its file's flock before it writes and
// gives up a file that a cleaner removed or holds (ClaimTemporary), so nothing
// a live writer still needs is removed. Files of another name, of another
// kind, or that we may not open are left alone.
void RemoveStaleTemporaries(const DirectoryLock& directory, const std::string& baseName);

// Takes the flock that marks a new temporary file as a live writer's. False
// when a cleaner holds it or has already removed it: the writer makes another.
// A file system without flock gives no cleaner a lock either, so the file is
// the writer's.
bool ClaimTemporary(int fd);

} // namespace wirelet::settings_detail
