/*
 * Serialises EEPROM requests through an exclusive flock on a shared file. Take copies the
 * configured path, opens the file and polls for the lock; the destructor closes the descriptor,
 * which also cleans up after a failed Take. A stop signal reaches the waiting loop through an
 * atomic flag.
 */
#include "programmerlock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <thread>

#include "serialapi.h"
#include "signalsafe.h"

namespace plat {
namespace {

std::mutex gPathMutex;
std::string gPath;
std::atomic<int> gStopSignal{0};

constexpr auto kPoll = std::chrono::milliseconds(10);

}  // namespace

void SetProgrammerLock(const std::string &path) {
    std::lock_guard lock(gPathMutex);
    gPath = path;
}

void StopWaitsOnSignal(int signo) {
    gStopSignal.store(signo);
}

ProgrammerTurn::~ProgrammerTurn() {
    if (fd_ >= 0) ::close(fd_);  // closing gives the lock back
}

bool ProgrammerTurn::Take() {
    std::string path;
    {
        // The mutex covers only the copy, so a long wait for the lock never blocks
        // SetProgrammerLock.
        std::lock_guard lock(gPathMutex);
        path = gPath;
    }
    if (path.empty()) return true;
    // Close-on-exec keeps a program started during the turn from inheriting the descriptor, which
    // would hold the lock beyond our close.
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) {
        const int error = errno;
        SetLastError(ERROR_ACCESS_DENIED, "cannot open the EEPROM programmer's lock " + path +
                                              ": " + std::strerror(error));
        return false;
    }
    // Non-blocking, so that the loop gets to look at the stop flag between attempts.
    while (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
        const int error = errno;
        if (error != EWOULDBLOCK && error != EINTR) {
            SetLastError(ERROR_GEN_FAILURE, "cannot lock the EEPROM programmer's lock " + path +
                                                ": " + std::strerror(error));
            return false;
        }
        // Checked only after a failed attempt: a free lock is taken even when a stop signal has
        // already come.
        if (const int signo = gStopSignal.load()) {
            const char *name = sigabbrev_np(signo);
            SetLastError(ERROR_OPERATION_ABORTED,
                         std::string("stopped: the tester received ") +
                             (name ? std::string("SIG") + name : "signal " + std::to_string(signo)) +
                             " while waiting for the EEPROM programmer");
            return false;
        }
        std::this_thread::sleep_for(kPoll);
    }
    return true;
}

}  // namespace plat
