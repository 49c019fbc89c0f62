#include "startprogram.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

extern char **environ;

namespace plat {

bool StartedBySameProgram() {
    char self[4096], parent[4096];
    const std::string parentExe = "/proc/" + std::to_string(::getppid()) + "/exe";
    const ssize_t a = ::readlink("/proc/self/exe", self, sizeof self);
    const ssize_t b = ::readlink(parentExe.c_str(), parent, sizeof parent);
    return a > 0 && a < ssize_t(sizeof self) && a == b && std::memcmp(self, parent, a) == 0;
}

int StartProgram(const std::vector<std::string> &argv, const StartOptions &options, pid_t *pid) {
    if (argv.empty() || argv[0].empty()) return ENOENT;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const int streams[3] = {options.in, options.out, options.err};
    for (int target = 0; target < 3; ++target) {
        if (streams[target] >= 0)
            posix_spawn_file_actions_adddup2(&actions, streams[target], target);
        else
            posix_spawn_file_actions_addopen(&actions, target, "/dev/null", O_RDWR, 0);
    }
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    // Blocked and ignored signals both survive exec, so the mask is emptied and SIGPIPE reset
    // separately.
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGPIPE);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (options.ownGroup) {
        flags |= POSIX_SPAWN_SETPGROUP;
        posix_spawnattr_setpgroup(&attr, 0);
    }
    posix_spawnattr_setflags(&attr, flags);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);

    std::vector<char *> args;
    // The pointers borrow argv's strings, which outlive the spawn call; the array must end in a
    // null.
    for (const std::string &a : argv) args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    const int spawned = posix_spawnp(pid, argv[0].c_str(), &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    return spawned;
}

int StartDetached(const std::vector<std::string> &argv) {
    // sh -c '"$0" "$@" &' PROGRAM ARGS...: the shell's background job is the
    // program; the shell itself ends at once.
    std::vector<std::string> shell = {"/bin/sh", "-c", "\"$0\" \"$@\" &"};
    // With {"aplay", "-q", path}, $0 is aplay and "$@" is the rest; the quotes keep a path with
    // spaces whole.
    shell.insert(shell.end(), argv.begin(), argv.end());
    pid_t pid = -1;
    const int spawned = StartProgram(shell, {}, &pid);
    if (spawned != 0) return spawned;
    int status = 0;
    // A signal can interrupt the wait, so it is repeated. The shell's exit status is dropped: 0
    // means only that the shell started.
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return 0;
}

}  // namespace plat
