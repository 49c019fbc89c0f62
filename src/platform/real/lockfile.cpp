// UUCP lock files of the serial ports this process opens.
#include "lockfile.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <set>

#include "serialapi.h"
#include "signalsafe.h"

namespace plat::real {
namespace {

// A lock file whose content cannot be read as a PID and that is younger than
// this may be one another program is still writing (not every program writes
// atomically); an older one is stale.
constexpr int kWritingGraceSeconds = 2;

// The lock files this process holds. The signal path reads `state` and
// `path` only; everything else takes `tableMutex`.
struct Slot {
    std::atomic<int> state{0};  // kFree, kFilling or kHeld
    char path[PATH_MAX];
};
constexpr int kFree = 0;
constexpr int kFilling = 1;
constexpr int kHeld = 2;
static_assert(std::atomic<int>::is_always_lock_free);

constexpr int kSlotCount = 32;
Slot slots[kSlotCount];
std::mutex tableMutex;
std::set<std::string> heldPaths;  // every lock file we hold, also those without a slot

// Taking and giving back locks is one step at a time in this process, so that
// a thread never takes another thread's fresh lock (with our PID in it) for
// a stale one.
std::mutex acquireMutex;

// The slot, or -1 when the table is full or the path too long: the lock is
// then removed on close only.
int Register(const std::string &path) {
    std::lock_guard lock(tableMutex);
    heldPaths.insert(path);
    if (path.size() >= PATH_MAX) return -1;
    for (int i = 0; i < kSlotCount; ++i) {
        if (slots[i].state.load() != kFree) continue;
        slots[i].state.store(kFilling);
        std::memcpy(slots[i].path, path.c_str(), path.size() + 1);
        slots[i].state.store(kHeld);
        return i;
    }
    return -1;
}

void Unregister(const std::string &path, int slot) {
    std::lock_guard lock(tableMutex);
    heldPaths.erase(path);
    if (slot >= 0) slots[slot].state.store(kFree);
}

bool HeldByUs(const std::string &path) {
    std::lock_guard lock(tableMutex);
    return heldPaths.count(path) != 0;
}

std::string ProgramName(pid_t pid) {
    std::FILE *f = std::fopen(("/proc/" + std::to_string(pid) + "/comm").c_str(), "re");
    if (!f) return {};
    char name[64] = {};
    const bool ok = std::fgets(name, sizeof name, f) != nullptr;
    std::fclose(f);
    if (!ok) return {};
    std::string program = name;
    while (!program.empty() && program.back() == '\n') program.pop_back();
    return program;
}

// The parent of process `pid`, from /proc/PID/stat (its fourth field,
// after the command in parentheses, which may itself hold spaces).
std::optional<pid_t> ParentPid(pid_t pid) {
    std::FILE *f = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "re");
    if (!f) return std::nullopt;
    char line[512] = {};
    const bool ok = std::fgets(line, sizeof line, f) != nullptr;
    std::fclose(f);
    if (!ok) return std::nullopt;
    const char *end = std::strrchr(line, ')');
    long parent = 0;
    char state = 0;
    if (!end || std::sscanf(end + 1, " %c %ld", &state, &parent) != 2 || parent <= 0)
        return std::nullopt;
    return pid_t(parent);
}

// Whether `pid` is the run of another slot of the station this run belongs
// to: a station starts its slots' runs with its own PID in
// CABLETEST_STATION_PID.
bool StationSibling(pid_t pid) {
    const char *station = std::getenv("CABLETEST_STATION_PID");
    if (!station || !*station) return false;
    char *end = nullptr;
    const long value = std::strtol(station, &end, 10);
    if (*end != '\0' || value <= 1) return false;
    const std::optional<pid_t> parent = ParentPid(pid);
    return parent && *parent == pid_t(value);
}

bool ProcessAlive(pid_t pid) {
    return kill(pid, 0) == 0 || errno == EPERM;
}

// What a lock file that is there says about its port.
enum class Found { kNone, kStale, kLive };

struct Inspection {
    Found found = Found::kNone;
    std::string reason;  // kLive: why the port counts as taken; kStale: whose lock it was
    bool sibling = false;  // kLive: held by another slot's run of this station
};

Inspection Inspect(const std::string &file) {
    Inspection result;
    const int fd = ::open(file.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
        if (errno == ENOENT) return result;
        result.found = Found::kLive;
        result.reason = "locked: cannot read " + file + ": " + std::strerror(errno);
        return result;
    }
    char buffer[64];
    ssize_t n;
    do {
        n = ::read(fd, buffer, sizeof buffer);
    } while (n < 0 && errno == EINTR);
    struct stat st {};
    const bool haveStat = fstat(fd, &st) == 0;
    ::close(fd);

    const auto pid = n > 0 ? ParseLockPid(std::string_view(buffer, std::size_t(n))) : std::nullopt;
    if (!pid) {
        const bool young = haveStat && time(nullptr) - st.st_mtime < kWritingGraceSeconds;
        result.found = young ? Found::kLive : Found::kStale;
        result.reason = young ? "locked: " + file + " is being written"
                              : "stale lock " + file + " with no PID in it";
        return result;
    }
    // A PID of ours in a lock file we do not hold was left by an earlier
    // process that had the same number.
    const bool live = *pid == getpid() ? HeldByUs(file) : ProcessAlive(*pid);
    if (!live) {
        result.found = Found::kStale;
        result.reason = "stale lock of PID " + std::to_string(*pid);
        return result;
    }
    result.found = Found::kLive;
    result.reason = "locked by PID " + std::to_string(*pid);
    if (StationSibling(*pid)) {
        result.sibling = true;
        result.reason += ", the run of another slot of this station";
        return result;
    }
    const std::string program = ProgramName(*pid);
    if (!program.empty()) result.reason += " (" + program + ")";
    return result;
}

enum class Written { kYes, kTaken, kCannot, kFailed };

// Where a folder or a file is simply not ours to write: no lock is written
// then, and other programs' locks still count.
bool NotOurs(int error) {
    return error == EACCES || error == EPERM || error == EROFS;
}

// Writes our PID into a file of its own and links it to the lock's name:
// link() fails when the name exists, so of two openers only one wins, and
// nobody ever sees a half-written lock. The file's name is unpredictable and
// made with O_EXCL (mkstemp), so nobody can claim it beforehand in the
// shared folder. kFailed leaves the reason in *why.
Written WriteLock(const std::string &folder, const std::string &file, std::string *why) {
    std::string temporary;
    int fd = -1;
    for (int attempt = 0; attempt < 5 && fd < 0; ++attempt) {
        temporary = folder + "/LTMP.XXXXXX";
        fd = ::mkostemp(temporary.data(), O_CLOEXEC);
        if (fd < 0 && errno != EEXIST) break;
    }
    if (fd < 0) {
        const int error = errno;
        if (NotOurs(error)) return Written::kCannot;
        *why = "cannot write a lock file in " + folder + ": " + std::strerror(error);
        return Written::kFailed;
    }
    char text[16];
    const int length = std::snprintf(text, sizeof text, "%10d\n", int(getpid()));
    const bool ok = ::write(fd, text, std::size_t(length)) == length && fchmod(fd, 0644) == 0;
    const int writeError = errno;
    ::close(fd);
    if (!ok) {
        ::unlink(temporary.c_str());
        *why = "cannot write a lock file in " + folder + ": " + std::strerror(writeError);
        return Written::kFailed;
    }
    const int linked = ::link(temporary.c_str(), file.c_str());
    const int error = errno;
    ::unlink(temporary.c_str());
    if (linked == 0) return Written::kYes;
    if (error == EEXIST) return Written::kTaken;
    if (NotOurs(error)) return Written::kCannot;
    *why = "cannot write " + file + ": " + std::strerror(error);
    return Written::kFailed;
}

// Text a program may have written, as opposed to the bytes of a binary PID
// (whose top byte is 0 for every possible PID).
bool PlainText(std::string_view content) {
    for (char c : content) {
        const auto u = static_cast<unsigned char>(c);
        if (!std::isprint(u) && !std::isspace(u)) return false;
    }
    return true;
}

}  // namespace

std::string LockFolder(const std::string &lockDir) {
    if (!lockDir.empty()) return lockDir;
    const char *environment = std::getenv("CABLETEST_LOCK_DIR");
    if (environment && *environment) return environment;
    struct stat st {};
    if (stat("/run/lock", &st) == 0 && S_ISDIR(st.st_mode)) return "/run/lock";
    return "/var/lock";
}

std::string ResolveNode(const std::string &path) {
    namespace fs = std::filesystem;
    fs::path p = path;
    if (p.is_relative()) {
        std::error_code error;
        const fs::path here = fs::current_path(error);
        if (!error) p = here / p;
    }
    p = p.lexically_normal();
    // At most as many links as the kernel follows.
    for (int i = 0; i < 40; ++i) {
        char target[PATH_MAX];
        const ssize_t n = ::readlink(p.c_str(), target, sizeof target - 1);
        if (n < 0) break;
        const fs::path next(std::string(target, std::size_t(n)));
        p = (next.is_absolute() ? next : p.parent_path() / next).lexically_normal();
    }
    return p.string();
}

std::string LockFileName(const std::string &node) {
    std::string name = node;
    if (name.rfind("/dev/", 0) == 0) {
        name.erase(0, 5);
    } else {
        while (!name.empty() && name.front() == '/') name.erase(0, 1);
    }
    for (char &c : name) {
        if (c == '/') c = '_';
    }
    return "LCK.." + name;
}

std::optional<pid_t> ParseLockPid(std::string_view content) {
    std::size_t begin = 0, end = content.size();
    while (begin < end && (content[begin] == ' ' || content[begin] == '\t')) ++begin;
    while (end > begin && std::isspace(static_cast<unsigned char>(content[end - 1]))) --end;
    const std::string_view digits = content.substr(begin, end - begin);
    const bool ascii = !digits.empty() && digits.size() <= 10 &&
                       digits.find_first_not_of("0123456789") == std::string_view::npos;
    long long pid = 0;
    if (ascii) {
        for (char c : digits) pid = pid * 10 + (c - '0');
    } else if (content.size() == 4 && !PlainText(content)) {
        std::int32_t binary = 0;
        std::memcpy(&binary, content.data(), 4);
        pid = binary;
    } else {
        return std::nullopt;
    }
    if (pid <= 0 || pid > INT_MAX) return std::nullopt;
    return pid_t(pid);
}

std::unique_ptr<PortLock> PortLock::Acquire(const std::string &node, const std::string &lockDir) {
    const std::string folder = LockFolder(lockDir);
    const std::string file = folder + "/" + LockFileName(node);
    std::lock_guard lock(acquireMutex);
    // A few rounds: a lock may appear (or turn out stale) between the look
    // and our link().
    for (int round = 0; round < 5; ++round) {
        const Inspection inspection = Inspect(file);
        if (inspection.found == Found::kLive) {
            SetLastError(inspection.sibling ? ERROR_LOCK_VIOLATION : ERROR_SHARING_VIOLATION,
                         inspection.reason);
            return nullptr;
        }
        // A stale lock that stays would make every other program think the
        // port taken: say whose it is and why it cannot go.
        if (inspection.found == Found::kStale && ::unlink(file.c_str()) != 0 && errno != ENOENT) {
            SetLastError(ERROR_ACCESS_DENIED,
                         inspection.reason + "; cannot remove it: " + std::strerror(errno));
            return nullptr;
        }
        std::string why;
        switch (WriteLock(folder, file, &why)) {
            case Written::kYes:
                return std::unique_ptr<PortLock>(new PortLock(file, Register(file)));
            case Written::kCannot:
                return std::unique_ptr<PortLock>(new PortLock(std::string(), -1));
            case Written::kFailed:
                SetLastError(ERROR_GEN_FAILURE, why);
                return nullptr;
            case Written::kTaken:
                break;
        }
    }
    SetLastError(ERROR_SHARING_VIOLATION, "locked: " + file + " keeps changing");
    return nullptr;
}

PortLock::~PortLock() {
    if (path_.empty()) return;
    std::lock_guard lock(acquireMutex);
    Unregister(path_, slot_);
    // Remove the file only while it is still ours.
    char buffer[64];
    const int fd = ::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    ::close(fd);
    const auto pid = n > 0 ? ParseLockPid(std::string_view(buffer, std::size_t(n))) : std::nullopt;
    if (pid == getpid()) ::unlink(path_.c_str());
}

void ReleaseAllLocks() {
    for (Slot &slot : slots) {
        if (slot.state.load() == kHeld) ::unlink(slot.path);
    }
}

}  // namespace plat::real

void plat::ReleaseLocksOnSignal() {
    real::ReleaseAllLocks();
}
