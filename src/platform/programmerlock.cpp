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
std::string gPath, gHolder;
ProgrammerWaitObserver gObserver;
std::atomic<int> gStopSignal{0};

constexpr auto kPoll = std::chrono::milliseconds(10);
// How often a waiting request looks at who holds the programmer now.
constexpr int kHolderPolls = 25;
constexpr std::size_t kHolderMax = 200;

// The holder's name in the lock file (empty between holders, or for a
// holder that gave none).
std::string HolderIn(int fd) {
    char buffer[kHolderMax];
    const ssize_t n = ::pread(fd, buffer, sizeof buffer, 0);
    return n > 0 ? std::string(buffer, std::size_t(n)) : std::string();
}

}  // namespace

void SetProgrammerLock(const std::string &path) {
    std::lock_guard lock(gPathMutex);
    gPath = path;
}

void SetProgrammerHolder(const std::string &holder) {
    std::lock_guard lock(gPathMutex);
    gHolder = holder.substr(0, kHolderMax);
}

void SetProgrammerWaitObserver(ProgrammerWaitObserver observer) {
    std::lock_guard lock(gPathMutex);
    gObserver = std::move(observer);
}

void StopWaitsOnSignal(int signo) {
    gStopSignal.store(signo);
}

ProgrammerTurn::~ProgrammerTurn() {
    if (fd_ < 0) return;
    // The name goes before the lock does, so that a waiter does not take it
    // for the next holder's. Left there, it is only shown once more.
    if (named_) (void)!::ftruncate(fd_, 0);
    ::close(fd_);  // closing gives the lock back
}

bool ProgrammerTurn::Take() {
    std::string path, holder;
    ProgrammerWaitObserver observer;
    {
        std::lock_guard lock(gPathMutex);
        path = gPath;
        holder = gHolder;
        observer = gObserver;
    }
    if (path.empty()) return true;
    fd_ = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) {
        const int error = errno;
        SetLastError(ERROR_ACCESS_DENIED, "cannot open the EEPROM programmer's lock " + path +
                                              ": " + std::strerror(error));
        return false;
    }
    bool waited = false;
    std::string told;
    const auto waitEnds = [&] {
        if (waited && observer) observer(false, told);
    };
    for (int polls = 0; ::flock(fd_, LOCK_EX | LOCK_NB) != 0; ++polls) {
        const int error = errno;
        if (error != EWOULDBLOCK && error != EINTR) {
            SetLastError(ERROR_GEN_FAILURE, "cannot lock the EEPROM programmer's lock " + path +
                                                ": " + std::strerror(error));
            waitEnds();
            return false;
        }
        if (const int signo = gStopSignal.load()) {
            const char *name = sigabbrev_np(signo);
            SetLastError(ERROR_OPERATION_ABORTED,
                         std::string("stopped: the tester received ") +
                             (name ? std::string("SIG") + name : "signal " + std::to_string(signo)) +
                             " while waiting for the EEPROM programmer");
            waitEnds();
            return false;
        }
        // The holder is told at the wait's start and then when it changes;
        // an empty name between two holders is not a change worth telling.
        if (observer && polls % kHolderPolls == 0) {
            const std::string now = HolderIn(fd_);
            if (!waited || (!now.empty() && now != told)) {
                waited = true;
                told = now;
                observer(true, now);
            }
        }
        std::this_thread::sleep_for(kPoll);
    }
    waitEnds();
    if (!holder.empty()) {
        named_ = ::ftruncate(fd_, 0) == 0 &&
                 ::pwrite(fd_, holder.data(), holder.size(), 0) == ssize_t(holder.size());
    }
    return true;
}

}  // namespace plat
