// UUCP lock files: the convention by which terminal programs (minicom,
// picocom, cu, Qt Serial Port) mark a serial port as theirs. A port's lock
// file is LCK.. plus its device node's path below /dev with '/' written as
// '_' (/dev/ttyUSB0 -> LCK..ttyUSB0, /dev/pts/3 -> LCK..pts_3), and holds the
// owner's PID as ten ASCII characters and a newline; the old 4-byte binary
// form is read too.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <sys/types.h>

namespace plat::real {

// The folder whose lock files count: `lockDir` when given, else
// $CABLETEST_LOCK_DIR when set, else /run/lock, else /var/lock.
std::string LockFolder(const std::string &lockDir);

// The device node `path` leads to, following symbolic links with readlink()
// (never realpath(), which fails on some mocked and vanished nodes), made
// absolute and free of "." and "..".
std::string ResolveNode(const std::string &path);

// "LCK..ttyUSB0" for "/dev/ttyUSB0"; a node outside /dev keeps its whole path.
std::string LockFileName(const std::string &node);

// The PID in a lock file's content: ASCII digits with optional blanks and
// newline, or exactly 4 bytes of a binary PID. Nullopt when it is neither.
std::optional<pid_t> ParseLockPid(std::string_view content);

// The lock this process holds on one port while it is open. Destroying it
// removes the lock file.
class PortLock {
  public:
    // Takes the lock of `node` in LockFolder(lockDir). A live owner's lock
    // makes it fail: null, with ERROR_SHARING_VIOLATION and "locked by PID
    // 4711 (minicom)" as the thread's last error. A stale lock (its process
    // is gone) is removed. Our own lock file is written atomically; where the
    // folder cannot be written, none is written and the lock is still given.
    static std::unique_ptr<PortLock> Acquire(const std::string &node, const std::string &lockDir);

    ~PortLock();
    PortLock(const PortLock &) = delete;
    PortLock &operator=(const PortLock &) = delete;

    // The lock file written, or empty when the folder was not writable.
    const std::string &path() const { return path_; }

  private:
    PortLock(std::string path, int slot) : path_(std::move(path)), slot_(slot) {}
    std::string path_;
    int slot_;  // entry in the table ReleaseAllLocks() reads, or -1
};

// Removes every lock file this process holds, for a program that is about to
// end at once. Async-signal-safe: it only reads a table filled beforehand
// and calls unlink().
void ReleaseAllLocks();

}  // namespace plat::real
