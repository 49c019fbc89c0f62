// Starting another program: the one way the platform does it, for the EEPROM
// programs and the sound player alike.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace plat {

struct StartOptions {
    // The program's standard input, output and error; -1 is /dev/null.
    int in = -1, out = -1, err = -1;
    // A process group of its own (its PID), so that it and whatever it
    // starts can be killed as one with kill(-pid, ...).
    bool ownGroup = false;
};

// Starts argv[0], looked up on PATH, with this process's environment, an
// empty signal mask and SIGPIPE at its default whatever this process set.
// Returns 0 and sets *pid; the caller reaps the program. Otherwise returns
// the errno of the failure (ENOENT: no such program).
int StartProgram(const std::vector<std::string> &argv, const StartOptions &options, pid_t *pid);

// Starts argv as a program nobody waits for: a short-lived shell starts it in
// the background and is reaped here at once, so that no zombie is left and
// the program runs on with the system's reaper as its parent. Its standard
// streams are /dev/null. Returns what StartProgram returned for the shell.
int StartDetached(const std::vector<std::string> &argv);

// This process was started by another process of the same program file (a
// station's child by its station).
bool StartedBySameProgram();

}  // namespace plat
