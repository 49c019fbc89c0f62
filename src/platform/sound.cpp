// Sound: a detached player process, so that playing never blocks or waits
// for a sound device, and no thread of ours is involved.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <mutex>
#include <string>
#include <vector>

#include "serialapi.h"

namespace plat {
namespace {

std::mutex sinkMutex;
std::function<void(const std::string &)> soundSink;

bool IsFile(const std::string &path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string ProgramFolder() {
    char buffer[PATH_MAX];
    const ssize_t n = ::readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    if (n <= 0) return {};
    std::string path(buffer, static_cast<std::size_t>(n));
    return path.substr(0, path.rfind('/'));
}

// The current folder first (where a bare name is found on the original
// platform), then beside the program, then the data folder of the prefix the
// program is installed in (wherever the package put it), then the data
// folder this build installs to.
std::string FindSound(const std::string &name) {
    if (name.find('/') != std::string::npos) return IsFile(name) ? name : std::string();
    const std::string program = ProgramFolder();
    const std::vector<std::string> candidates = {name, program + "/" + name,
                                                 program + "/../share/cabletest/" + name,
                                                 std::string(CABLETEST_DATADIR) + "/" + name};
    for (const auto &candidate : candidates)
        if (IsFile(candidate)) return candidate;
    return {};
}

// Starts `aplay -q path` in a grandchild, so that nobody has to wait for the
// player and no zombie is left: the child exits at once and is reaped here.
void StartPlayer(const std::string &path) {
    const pid_t child = ::fork();
    if (child < 0) return;
    if (child == 0) {
        if (::fork() == 0) {
            const int null = ::open("/dev/null", O_RDWR);
            if (null >= 0) {
                ::dup2(null, 0);
                ::dup2(null, 1);
                ::dup2(null, 2);
            }
            ::execlp("aplay", "aplay", "-q", path.c_str(), static_cast<char *>(nullptr));
            ::_exit(127);
        }
        ::_exit(0);
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
}

}  // namespace

void SetSoundSink(std::function<void(const std::string &name)> sink) {
    std::lock_guard lock(sinkMutex);
    soundSink = std::move(sink);
}

void PlaySoundA(const std::string &name) {
    {
        std::lock_guard lock(sinkMutex);
        if (soundSink) {
            soundSink(name);
            return;
        }
    }
    const std::string path = FindSound(name);
    if (!path.empty()) StartPlayer(path);
}

}  // namespace plat
