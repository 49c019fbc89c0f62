#include "eepromprograms.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "controldevice.h"
#include "signalsafe.h"
#include "startprogram.h"

namespace plat::real {
namespace {

using std::chrono::milliseconds;

// Bytes of standard output kept; a program that prints more fails anyway.
constexpr std::size_t kOutputCap = 1 << 20;
// Bytes of standard error kept, from the end.
constexpr std::size_t kErrorCap = 1 << 16;
// Characters of a reason kept: a line of standard error can be a flood.
constexpr std::size_t kReasonCharacters = 300;

class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int get() const { return fd_; }
    void reset(int fd = -1) {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

  private:
    int fd_ = -1;
};

bool MakePipe(Fd &readEnd, Fd &writeEnd) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return false;
    readEnd.reset(fds[0]);
    writeEnd.reset(fds[1]);
    return true;
}

std::string LastLine(const std::string &text) {
    std::size_t end = text.size();
    while (end > 0) {
        while (end > 0 && std::isspace(static_cast<unsigned char>(text[end - 1]))) --end;
        if (end == 0) break;
        const std::size_t newline = text.rfind('\n', end - 1);
        const std::size_t begin = newline == std::string::npos ? 0 : newline + 1;
        std::string line = text.substr(begin, end - begin);
        std::size_t lead = 0;
        while (lead < line.size() && std::isspace(static_cast<unsigned char>(line[lead]))) ++lead;
        line.erase(0, lead);
        // Control characters would garble a one-line reason.
        for (char &c : line) {
            if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = ' ';
        }
        if (!line.empty()) return line;
        end = begin;
    }
    return std::string();
}

std::string LimitText(milliseconds limit) {
    if (limit.count() % 1000 == 0) return std::to_string(limit.count() / 1000) + " s";
    return std::to_string(limit.count()) + " ms";
}

// Writes `input` to the program's standard input without blocking for long
// and without SIGPIPE when the program does not read it.
void FeedInput(int fd, const std::string &input) {
    sigset_t pipeSet, old;
    sigemptyset(&pipeSet);
    sigaddset(&pipeSet, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
    std::size_t done = 0;
    bool broken = false;
    while (done < input.size()) {
        const ssize_t n = ::write(fd, input.data() + done, input.size() - done);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else {
            broken = n < 0 && errno == EPIPE;
            break;
        }
    }
    if (broken) {
        const timespec zero{0, 0};
        sigtimedwait(&pipeSet, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
}

// Reads what is there; false at end of file or on an error.
bool ReadSome(int fd, std::string &into, std::size_t cap, bool keepTail, std::size_t *total) {
    char buffer[4096];
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n < 0) return errno == EINTR || errno == EAGAIN;
    if (n == 0) return false;
    if (total != nullptr) *total += static_cast<std::size_t>(n);
    into.append(buffer, static_cast<std::size_t>(n));
    if (into.size() > cap) {
        if (keepTail) {
            into.erase(0, into.size() - cap);
        } else {
            into.resize(cap);
        }
    }
    return true;
}

// Cuts a reason to a readable length, at a character and not inside one.
std::string ShortReason(std::string text) {
    std::size_t characters = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;  // inside a character
        if (++characters == kReasonCharacters) {
            text.resize(i);
            return text + "\u2026";
        }
    }
    return text;
}

std::string SignalName(int signo) {
    const char *name = sigabbrev_np(signo);
    return name ? name : std::to_string(signo);
}

// The process groups of the programs running now, in a table the stop
// signals' handler reads (on whatever thread the signal lands).
struct GroupSlot {
    std::atomic<pid_t> group{0};    // 0 free, -1 being filled, else the group
    std::atomic<int> stoppedBy{0};  // the signal that killed it
};
static_assert(std::atomic<pid_t>::is_always_lock_free);
constexpr int kGroupSlots = 16;
GroupSlot gGroups[kGroupSlots];
std::atomic<unsigned> gStops{0};  // stop signals so far
std::atomic<int> gLastStop{0};

void KillGroupsAtExit() {
    StopRunningPrograms(0);
}

// One program's entry in the table, from its start until its group has been
// killed.
class GroupEntry {
  public:
    GroupEntry() : stopsBefore_(gStops.load()) {
        static std::once_flag once;
        std::call_once(once, [] { std::atexit(KillGroupsAtExit); });
    }
    ~GroupEntry() { killAndLeave(); }
    GroupEntry(const GroupEntry &) = delete;
    GroupEntry &operator=(const GroupEntry &) = delete;

    void enter(pid_t group) {
        group_ = group;
        for (GroupSlot &slot : gGroups) {
            pid_t free = 0;
            if (!slot.group.compare_exchange_strong(free, -1)) continue;
            slot.stoppedBy.store(0);
            slot.group.store(group);
            slot_ = &slot;
            break;
        }
        // A stop signal that came while the program started found no entry.
        if (gStops.load() != stopsBefore_ && group_ > 0) {
            if (slot_) slot_->stoppedBy.store(gLastStop.load());
            ::kill(-group_, SIGKILL);
        }
    }

    // Kills the group and leaves the table; the signal that stopped the
    // program, or 0.
    int killAndLeave() {
        if (group_ > 0) ::kill(-group_, SIGKILL);
        group_ = 0;
        if (!slot_) return 0;
        slot_->group.store(0);
        const int by = slot_->stoppedBy.exchange(0);
        slot_ = nullptr;
        return by;
    }

  private:
    const unsigned stopsBefore_;
    pid_t group_ = 0;
    GroupSlot *slot_ = nullptr;
};

}  // namespace

void StopRunningPrograms(int signo) {
    if (signo != 0) {
        gLastStop.store(signo);
        gStops.fetch_add(1);
    }
    for (GroupSlot &slot : gGroups) {
        const pid_t group = slot.group.load();
        if (group <= 0) continue;
        if (signo != 0) slot.stoppedBy.store(signo);
        ::kill(-group, SIGKILL);
    }
}

ProgramRun RunProgram(const std::vector<std::string> &argv, const std::string &input,
                      milliseconds limit, milliseconds grace) {
    ProgramRun run;
    if (argv.empty() || argv[0].empty()) {
        run.reason = "no program given";
        return run;
    }
    Fd inRead, inWrite, outRead, outWrite, errRead, errWrite;
    if (!MakePipe(inRead, inWrite) || !MakePipe(outRead, outWrite) ||
        !MakePipe(errRead, errWrite)) {
        run.startErrno = errno;
        run.reason = std::string("cannot make pipes: ") + std::strerror(errno);
        return run;
    }

    pid_t pid = -1;
    GroupEntry group;
    const int spawned = StartProgram(
        argv, {.in = inRead.get(), .out = outWrite.get(), .err = errWrite.get(), .ownGroup = true},
        &pid);
    if (spawned == 0) group.enter(pid);
    if (spawned != 0) {
        run.startErrno = spawned;
        run.reason = "cannot run '" + argv[0] + "': " + std::strerror(spawned);
        return run;
    }
    run.started = true;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    inRead.reset();
    outWrite.reset();
    errWrite.reset();
    FeedInput(inWrite.get(), input);
    inWrite.reset();
    fcntl(outRead.get(), F_SETFL, O_NONBLOCK);
    fcntl(errRead.get(), F_SETFL, O_NONBLOCK);

    // A pidfd becomes readable when the program ends, also when it closed
    // its output early or left a child holding it. The program is not
    // reaped until its group has been killed: while it is a zombie its PID,
    // and so its group's, cannot be given to another process.
    Fd pidFd(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
    bool outOpen = true, errOpen = true, exited = false;
    siginfo_t end{};
    std::chrono::steady_clock::time_point readUntil = deadline;
    std::string errors;
    for (;;) {
        if (!exited) {
            siginfo_t info{};
            if (waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0 &&
                info.si_pid == pid) {
                exited = true;
                end = info;
                // Output still on its way is read for a moment; a child that
                // keeps the pipes open is not waited for.
                readUntil = std::chrono::steady_clock::now() + grace;
            }
        }
        if (exited && !outOpen && !errOpen) break;
        const auto now = std::chrono::steady_clock::now();
        if (now >= readUntil) {
            run.timedOut = !exited;
            break;
        }
        pollfd fds[3];
        nfds_t count = 0;
        int outIndex = -1, errIndex = -1;
        if (outOpen) {
            outIndex = static_cast<int>(count);
            fds[count++] = {outRead.get(), POLLIN, 0};
        }
        if (errOpen) {
            errIndex = static_cast<int>(count);
            fds[count++] = {errRead.get(), POLLIN, 0};
        }
        if (!exited && pidFd.get() >= 0) fds[count++] = {pidFd.get(), POLLIN, 0};
        auto wait = std::chrono::duration_cast<milliseconds>(readUntil - now).count() + 1;
        // Without a pidfd (old kernel) the end of the program is polled for.
        if (!exited && pidFd.get() < 0) wait = std::min<long long>(wait, 20);
        const int ready = ::poll(fds, count, static_cast<int>(wait));
        if (ready < 0 && errno != EINTR) break;
        if (outIndex >= 0 && (fds[outIndex].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            outOpen = ReadSome(outRead.get(), run.output, kOutputCap, false, &run.outputBytes);
        }
        if (errIndex >= 0 && (fds[errIndex].revents & (POLLIN | POLLHUP | POLLERR)) != 0) {
            errOpen = ReadSome(errRead.get(), errors, kErrorCap, true, nullptr);
        }
    }
    // Whatever the program left running goes with it.
    const int stoppedBy = group.killAndLeave();
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (!exited) {
        exited = true;
        end.si_code = WIFEXITED(status) ? CLD_EXITED : CLD_KILLED;
        end.si_status = WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status);
    }
    // A program that had done its work when a stop came has still done it.
    if (!run.timedOut && end.si_code == CLD_EXITED && end.si_status == 0) {
        run.ok = true;
        return run;
    }
    if (stoppedBy != 0) {
        run.timedOut = false;
        run.reason = std::string("stopped: the tester received SIG") + SignalName(stoppedBy);
        return run;
    }
    if (run.timedOut) {
        run.reason = "timed out after " + LimitText(limit);
        return run;
    }
    run.reason = ShortReason(LastLine(errors));
    if (run.reason.empty()) {
        run.reason = end.si_code == CLD_EXITED
                         ? "exited with status " + std::to_string(end.si_status)
                         : "killed by signal " + std::to_string(end.si_status);
    }
    return run;
}

std::vector<std::string> FillArguments(const std::vector<std::string> &argv,
                                       const std::string &node, const std::string &serial) {
    std::vector<std::string> filled;
    for (std::string arg : argv) {
        std::string out;
        std::size_t i = 0;
        while (i < arg.size()) {
            if (arg.compare(i, 6, "{node}") == 0) {
                out += node;
                i += 6;
            } else if (arg.compare(i, 8, "{serial}") == 0) {
                out += serial;
                i += 8;
            } else {
                out += arg[i++];
            }
        }
        filled.push_back(std::move(out));
    }
    return filled;
}

namespace {

bool Uses(const std::vector<std::string> &argv, const char *placeholder) {
    for (const std::string &arg : argv) {
        if (arg.find(placeholder) != std::string::npos) return true;
    }
    return false;
}

bool Fail(DWORD code, const std::string &reason) {
    SetLastError(code, ShortReason(reason));
    return false;
}

class EepromProgramDevice final : public ControlDevice {
  public:
    EepromProgramDevice(std::vector<std::string> readArgv, std::vector<std::string> writeArgv,
                        DevicePortLookup devicePort, milliseconds limit)
        : readArgv_(std::move(readArgv)),
          writeArgv_(std::move(writeArgv)),
          devicePort_(std::move(devicePort)),
          limit_(limit) {}

    bool ioControl(DWORD code, const void *in, DWORD inSize, void *out, DWORD outSize,
                   DWORD *returned) override {
        const auto *input = static_cast<const BYTE *>(in);
        if (code == kReadEepromCode && input != nullptr && inSize == kReadEepromInSize &&
            input[0] == 0 && input[1] == 0 && out != nullptr && outSize == kEepromSize) {
            return read(static_cast<BYTE *>(out), returned);
        }
        if (code == kWriteEepromCode && input != nullptr && inSize == kWriteEepromInSize &&
            input[0] == 0 && outSize == 0) {
            return write(input + 1, returned);
        }
        return Fail(ERROR_INVALID_PARAMETER, "not a request of the EEPROM programs");
    }

  private:
    bool read(BYTE *out, DWORD *returned) {
        if (readArgv_.empty()) return Fail(ERROR_NOT_SUPPORTED, "no EEPROM read program is set");
        std::vector<std::string> argv;
        if (!arguments(readArgv_, argv)) return false;
        const ProgramRun run = RunProgram(argv, std::string(), limit_);
        if (!finished(run)) return false;
        if (run.outputBytes != kEepromSize) {
            return Fail(ERROR_GEN_FAILURE, "printed " + std::to_string(run.outputBytes) +
                                               " bytes, not " + std::to_string(kEepromSize));
        }
        std::memcpy(out, run.output.data(), kEepromSize);
        if (returned != nullptr) *returned = static_cast<DWORD>(kEepromSize);
        return true;
    }

    bool write(const BYTE *image, DWORD *returned) {
        if (writeArgv_.empty()) {
            return Fail(ERROR_NOT_SUPPORTED, "no EEPROM write program is set");
        }
        std::vector<std::string> argv;
        if (!arguments(writeArgv_, argv)) return false;
        const ProgramRun run = RunProgram(
            argv, std::string(reinterpret_cast<const char *>(image), kEepromSize), limit_);
        if (!finished(run)) return false;
        if (returned != nullptr) *returned = 0;
        return true;
    }

    // argv with {node} and {serial} put in; false with the reason set when
    // the device port is not there or has no serial number.
    bool arguments(const std::vector<std::string> &pattern, std::vector<std::string> &argv) {
        const bool node = Uses(pattern, "{node}"), serial = Uses(pattern, "{serial}");
        if (!node && !serial) {
            argv = pattern;
            return true;
        }
        const std::optional<PortInfo> port = devicePort_();
        if (!port) return false;  // the lookup set the reason
        if (serial && (!port->usb || port->usb->serial.empty())) {
            return Fail(ERROR_FILE_NOT_FOUND,
                        port->node + " has no USB serial number for {serial}");
        }
        argv = FillArguments(pattern, port->node, port->usb ? port->usb->serial : std::string());
        return true;
    }

    static bool finished(const ProgramRun &run) {
        if (run.ok) return true;
        if (run.timedOut) return Fail(ERROR_SEM_TIMEOUT, run.reason);
        if (!run.started) {
            return Fail(run.startErrno == ENOENT   ? ERROR_FILE_NOT_FOUND
                        : run.startErrno == EACCES ? ERROR_ACCESS_DENIED
                                                   : ERROR_GEN_FAILURE,
                        run.reason);
        }
        return Fail(ERROR_GEN_FAILURE, run.reason);
    }

    const std::vector<std::string> readArgv_, writeArgv_;
    const DevicePortLookup devicePort_;
    const milliseconds limit_;
};

}  // namespace

std::unique_ptr<ControlDevice> MakeEepromProgramDevice(std::vector<std::string> readArgv,
                                                       std::vector<std::string> writeArgv,
                                                       DevicePortLookup devicePort,
                                                       milliseconds limit) {
    return std::make_unique<EepromProgramDevice>(std::move(readArgv), std::move(writeArgv),
                                                 std::move(devicePort), limit);
}

}  // namespace plat::real

void plat::StopProgramsOnSignal(int signo) {
    real::StopRunningPrograms(signo);
}
