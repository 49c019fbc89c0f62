// One real serial port: a tty device driven through termios. The port is
// held exclusively, kept in raw mode, and transfers are bounded by deadlines
// with poll(), since VMIN/VTIME cannot express "N bytes or T ms in total".
#include "termiosline.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/serial.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>

#include "linesettings.h"
#include "lockfile.h"

namespace plat::real {
namespace {

using namespace std::chrono_literals;

// Time left until `deadline` for ppoll(): null for no limit, zero once passed.
const timespec *TimeLeft(const Deadline &deadline, timespec &storage,
                         Clock::duration cap = Clock::duration::max()) {
    if (!deadline && cap == Clock::duration::max()) return nullptr;
    auto left = deadline ? std::max(*deadline - Clock::now(), Clock::duration::zero()) : cap;
    left = std::min(left, cap);
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(left).count();
    storage.tv_sec = static_cast<time_t>(ns / 1'000'000'000);
    storage.tv_nsec = static_cast<long>(ns % 1'000'000'000);
    return &storage;
}

// Keeps the thread's last error through clean-up steps that may fail too.
class KeepLastError {
  public:
    KeepLastError() : code_(GetLastError()), text_(GetLastErrorText()) {}
    ~KeepLastError() { SetLastError(code_, text_); }
    KeepLastError(const KeepLastError &) = delete;
    KeepLastError &operator=(const KeepLastError &) = delete;

  private:
    DWORD code_;
    std::string text_;
};

// Reasons of a failed transfer or a call on a closed port.
void SetHungUp() {
    SetLastError(ERROR_DEVICE_NOT_CONNECTED, "the device hung up");
}

// The reason of a failed call on an open port. Once its device is gone the
// kernel hangs the tty up, and every write and ioctl on it fails with EIO
// (ENXIO or ENODEV from some drivers while they let go): the operator is
// told the device hung up, whichever call noticed first.
void SetPortError(int error) {
    if (error == EIO || error == ENXIO || error == ENODEV) {
        SetHungUp();
    } else {
        SetLastErrorFromErrno(error);
    }
}

// The same for a call whose reason was already set (by linesettings.cpp).
bool PortCallFailed() {
    if (GetLastError() == ERROR_DEVICE_NOT_CONNECTED) SetHungUp();
    return false;
}
bool PortClosed() {
    SetLastError(ERROR_OPERATION_ABORTED, "the port was closed");
    return false;
}

bool Passed(const Deadline &deadline) {
    return deadline && Clock::now() >= *deadline;
}

// No modem lines to drive or read: a pseudo-terminal, or a driver without them.
bool NoModemLines(int error) {
    return error == ENOTTY || error == EINVAL;
}

// What the modem inputs looked like at the previous look.
struct ModemSnapshot {
    bool haveCounts = false;  // TIOCGICOUNT worked
    serial_icounter_struct counts{};
    bool haveLevels = false;  // TIOCMGET worked
    int levels = 0;

    static ModemSnapshot take(int fd) {
        ModemSnapshot s;
        s.haveCounts = ioctl(fd, TIOCGICOUNT, &s.counts) == 0;
        s.haveLevels = ioctl(fd, TIOCMGET, &s.levels) == 0;
        return s;
    }
};

// Events for the inputs that changed between two snapshots. The interrupt
// counters see every edge, also a pulse that came and went between two
// looks; the levels cover drivers whose counters stay at zero.
DWORD ChangesBetween(const ModemSnapshot &before, const ModemSnapshot &now) {
    DWORD events = 0;
    if (before.haveCounts && now.haveCounts) {
        if (now.counts.cts != before.counts.cts) events |= EV_CTS;
        if (now.counts.dsr != before.counts.dsr) events |= EV_DSR;
        if (now.counts.dcd != before.counts.dcd) events |= EV_RLSD;
        if (now.counts.rng != before.counts.rng) events |= EV_RING;
    }
    if (before.haveLevels && now.haveLevels) {
        const int changed = before.levels ^ now.levels;
        if (changed & TIOCM_CTS) events |= EV_CTS;
        if (changed & TIOCM_DSR) events |= EV_DSR;
        if (changed & TIOCM_CAR) events |= EV_RLSD;
        if (changed & TIOCM_RNG) events |= EV_RING;
    }
    return events;
}

class TermiosLine final : public SerialLine {
  public:
    TermiosLine(int fd, int wakeFd, const SavedSettings &found, std::unique_ptr<PortLock> lock)
        : fd_(fd),
          wakeFd_(wakeFd),
          found_(found),
          lock_(std::move(lock)),
          modem_(ModemSnapshot::take(fd)) {}

    ~TermiosLine() override { close(); }

    bool getState(DCB &dcb) override {
        std::lock_guard lock(m_);
        if (closed_) return PortClosed();
        LineFormat format;
        if (!ReadFormat(fd_, format)) return PortCallFailed();
        int levels = 0;
        if (ioctl(fd_, TIOCMGET, &levels) != 0) levels = 0;  // no modem lines: both low
        dcb.BaudRate = format.rate;
        dcb.fBinary = true;
        dcb.fParity = format.parityCheck;
        dcb.fOutxCtsFlow = format.ctsFlow;
        dcb.fOutxDsrFlow = false;
        dcb.fDtrControl = (levels & TIOCM_DTR) ? DTR_CONTROL_ENABLE : DTR_CONTROL_DISABLE;
        dcb.fRtsControl = (levels & TIOCM_RTS) ? RTS_CONTROL_ENABLE : RTS_CONTROL_DISABLE;
        dcb.ByteSize = format.byteSize;
        dcb.Parity = format.parity;
        dcb.StopBits = format.stopBits;
        return true;
    }

    bool setState(const DCB &dcb) override {
        if (dcb.fOutxDsrFlow) {
            SetLastError(ERROR_NOT_SUPPORTED, "DSR output flow control is not supported");
            return false;
        }

        LineFormat format;
        format.rate = dcb.BaudRate;
        format.byteSize = dcb.ByteSize;
        format.parity = dcb.Parity;
        format.stopBits = dcb.StopBits;
        format.parityCheck = dcb.fParity;
        format.ctsFlow = dcb.fOutxCtsFlow;

        std::lock_guard lock(m_);
        if (closed_) return PortClosed();
        SavedSettings previous;
        if (!SaveSettings(fd_, previous)) return PortCallFailed();
        int previousLevels = 0;
        const bool haveLines = ioctl(fd_, TIOCMGET, &previousLevels) == 0;

        // The lines are set after the format: leaving a zero rate raises them.
        const bool ok = WriteFormat(fd_, format) &&
                        setLine(TIOCM_DTR, dcb.fDtrControl == DTR_CONTROL_ENABLE) &&
                        setLine(TIOCM_RTS, dcb.fRtsControl == RTS_CONTROL_ENABLE);
        if (ok) return true;
        PortCallFailed();
        const KeepLastError reason;
        RestoreSettings(fd_, previous);
        if (haveLines) {
            setLine(TIOCM_DTR, previousLevels & TIOCM_DTR);
            setLine(TIOCM_RTS, previousLevels & TIOCM_RTS);
        }
        return false;
    }

    bool escape(DWORD func) override {
        const bool rts = func == SETRTS || func == CLRRTS;
        const bool dtr = func == SETDTR || func == CLRDTR;
        if (!rts && !dtr) return false;
        int line = rts ? TIOCM_RTS : TIOCM_DTR;
        const unsigned long request = (func == SETRTS || func == SETDTR) ? TIOCMBIS : TIOCMBIC;
        std::lock_guard lock(m_);
        if (closed_) return PortClosed();
        if (ioctl(fd_, request, &line) == 0) return true;
        const int error = errno;
        if (NoModemLines(error)) {
            SetLastError(ERROR_NOT_SUPPORTED,
                         std::string("no modem lines: ") + std::strerror(error));
        } else {
            SetPortError(error);
        }
        return false;
    }

    Transfer read(BYTE *buffer, std::size_t count, Deadline deadline) override {
        Transfer result;
        const auto fds = beginTransfer();
        if (!fds) return {0, PortClosed()};
        bool hungUp = false;  // the last poll reported an error or hang-up
        while (result.done < count) {
            const ssize_t n = ::read(fds->fd, buffer + result.done, count - result.done);
            if (n > 0) {
                result.done += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            // 0 is end of file: the device hung up (VMIN 1 makes "no data" EAGAIN).
            if (n == 0 || (n < 0 && errno == EAGAIN && hungUp)) {
                SetHungUp();
                result.ok = false;
                break;
            }
            if (errno != EAGAIN) {
                SetPortError(errno);
                result.ok = false;
                break;
            }
            if (Passed(deadline)) break;
            if (!waitFor(*fds, POLLIN, deadline, Clock::duration::max(), hungUp)) {
                result.ok = false;
                break;
            }
        }
        endTransfer();
        return result;
    }

    Transfer write(const BYTE *buffer, std::size_t count, Deadline deadline) override {
        Transfer result;
        const auto fds = beginTransfer();
        if (!fds) return {0, PortClosed()};
        bool hungUp = false;
        while (result.done < count) {
            const ssize_t n = ::write(fds->fd, buffer + result.done, count - result.done);
            if (n > 0) {
                result.done += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && errno != EAGAIN) {
                SetPortError(errno);
                result.ok = false;
                break;
            }
            if (hungUp) {
                SetHungUp();
                result.ok = false;
                break;
            }
            if (Passed(deadline)) break;
            if (!waitFor(*fds, POLLOUT, deadline, Clock::duration::max(), hungUp)) {
                result.ok = false;
                break;
            }
        }
        // Accepted is not sent: wait until the driver's output queue is empty.
        // A device without an output count (a pseudo-terminal) counts as
        // drained; one that hung up meanwhile has failed.
        if (result.ok && result.done == count) {
            for (;;) {
                int queued = 0;
                if (ioctl(fds->fd, TIOCOUTQ, &queued) != 0) {
                    const int error = errno;
                    if (error == EIO || error == ENXIO || error == ENODEV) {
                        SetPortError(error);
                        result.ok = false;
                    }
                    break;
                }
                if (queued <= 0) break;
                if (Passed(deadline)) {
                    // Time is up with bytes still in the driver: they were not
                    // sent in time. They are dropped, so that they do not
                    // arrive later in the middle of the next transfer, and
                    // not counted.
                    DropOutput(fds->fd);
                    result.done -= std::min(result.done, std::size_t(queued));
                    break;
                }
                if (!waitFor(*fds, 0, deadline, 1ms, hungUp)) {
                    result.ok = false;
                    break;
                }
                if (hungUp) {
                    SetHungUp();
                    result.ok = false;
                    break;
                }
            }
        }
        endTransfer();
        return result;
    }

    DWORD takeModemChanges() override {
        std::lock_guard lock(m_);
        if (closed_) return 0;
        const ModemSnapshot now = ModemSnapshot::take(fd_);
        const DWORD events = ChangesBetween(modem_, now);
        modem_ = now;
        return events;
    }

    bool modemStatus(DWORD *status) override {
        std::lock_guard lock(m_);
        if (closed_) return PortClosed();
        int levels = 0;
        if (ioctl(fd_, TIOCMGET, &levels) != 0) {
            SetPortError(errno);
            return false;
        }
        *status = ((levels & TIOCM_CTS) ? MS_CTS_ON : 0) | ((levels & TIOCM_DSR) ? MS_DSR_ON : 0) |
                  ((levels & TIOCM_RI) ? MS_RING_ON : 0) | ((levels & TIOCM_CD) ? MS_RLSD_ON : 0);
        return true;
    }

    bool close() override {
        std::lock_guard lock(m_);
        if (closed_) return false;
        closed_ = true;
        // A transfer still running on another thread is woken and gives the
        // descriptors back itself, so that it never touches a reused number.
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto ignored = ::write(wakeFd_, &one, sizeof one);
        if (transfers_ == 0) releaseLocked();
        return true;
    }

  private:
    struct Fds {
        int fd;
        int wakeFd;
    };

    std::optional<Fds> beginTransfer() {
        std::lock_guard lock(m_);
        if (closed_) return std::nullopt;
        ++transfers_;
        return Fds{fd_, wakeFd_};
    }

    void endTransfer() {
        std::lock_guard lock(m_);
        if (--transfers_ == 0 && closed_) releaseLocked();
    }

    // Waits for `events` on the port (none: only for time to pass), up to the
    // deadline and at most `cap`. True when it is worth trying again; false,
    // with the reason, when the port was closed or the wait failed. Sets
    // `hungUp` when the device reported an error or a hang-up.
    static bool waitFor(const Fds &fds, short events, const Deadline &deadline,
                        Clock::duration cap, bool &hungUp) {
        pollfd p[2] = {{fds.fd, events, 0}, {fds.wakeFd, POLLIN, 0}};
        timespec storage{};
        const int r = ppoll(p, 2, TimeLeft(deadline, storage, cap), nullptr);
        if (r < 0) {
            if (errno == EINTR) return true;
            SetLastErrorFromErrno(errno);
            return false;
        }
        if (p[1].revents) return PortClosed();
        if (p[0].revents & (POLLERR | POLLHUP | POLLNVAL)) hungUp = true;
        return true;
    }

    // Raises or lowers one output line; a device without modem lines takes it
    // as done. m_ is held.
    bool setLine(int line, bool high) {
        if (ioctl(fd_, high ? TIOCMBIS : TIOCMBIC, &line) == 0 || NoModemLines(errno)) return true;
        SetPortError(errno);
        return false;
    }

    // Gives the port free for the next open, with the settings it had before.
    // Neither step can be helped when it fails (the device may be gone), and
    // the close goes ahead either way. m_ is held.
    void releaseLocked() {
        const KeepLastError reason;
        RestoreSettings(fd_, found_);
        ioctl(fd_, TIOCNXCL);  // a pseudo-terminal keeps the flag while its master lives
        ::close(fd_);          // the flock goes with the last descriptor
        ::close(wakeFd_);
        fd_ = -1;
        wakeFd_ = -1;
        lock_.reset();  // the lock file goes last, once the port is free
    }

    std::mutex m_;
    int fd_;      // guarded by m_; -1 once released
    int wakeFd_;  // eventfd that close() signals to end a running transfer
    const SavedSettings found_;  // the terminal settings at open
    std::unique_ptr<PortLock> lock_;
    bool closed_ = false;
    int transfers_ = 0;  // read() and write() calls that hold copies of the descriptors
    ModemSnapshot modem_;
};

}  // namespace

std::unique_ptr<SerialLine> OpenTermiosLine(const std::string &path,
                                            const std::string &lockDir) {
    // A missing node gets its own reason, and no lock file of ours.
    struct stat st {};
    if (stat(path.c_str(), &st) != 0) {
        SetLastErrorFromErrno(errno);
        return nullptr;
    }
    // Another program's lock is honoured before the port is opened, since
    // opening a tty may already move its modem lines.
    auto lock = PortLock::Acquire(ResolveNode(path), lockDir);
    if (!lock) return nullptr;
    const int fd = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        SetLastErrorFromErrno(errno);  // EBUSY: another program set TIOCEXCL
        return nullptr;
    }
    // Undoes what was done so far; `found` puts the settings back.
    const auto fail = [fd](bool exclusive, const SavedSettings *found = nullptr) {
        const KeepLastError reason;
        if (found) RestoreSettings(fd, *found);
        if (exclusive) ioctl(fd, TIOCNXCL);
        ::close(fd);
        return nullptr;
    };
    // TIOCEXCL keeps other users out but not root; flock() binds everybody,
    // in other processes and in this one (it belongs to the open file).
    if (flock(fd, LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK) {
            SetLastError(ERROR_SHARING_VIOLATION, "held by another program (flock)");
        } else {
            SetLastErrorFromErrno(errno);
        }
        return fail(false);
    }
    if (ioctl(fd, TIOCEXCL) != 0) {
        SetLastErrorFromErrno(errno);  // ENOTTY: not a terminal at all
        return fail(false);
    }
    SavedSettings found;
    if (!SaveSettings(fd, found)) return fail(true);
    if (!MakeRaw(fd)) return fail(true, &found);
    const int wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd < 0) {
        SetLastErrorFromErrno(errno);
        return fail(true, &found);
    }
    return std::make_unique<TermiosLine>(fd, wakeFd, found, std::move(lock));
}

}  // namespace plat::real
