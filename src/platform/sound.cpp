// Sound: a detached player process, so that playing never blocks or waits
// for a sound device, and no thread of ours is involved.
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <mutex>
#include <string>
#include <vector>

#include "serialapi.h"
#include "startprogram.h"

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
    // Nobody waits for the player, and it leaves no zombie.
    if (!path.empty()) StartDetached({"aplay", "-q", path});
}

}  // namespace plat
