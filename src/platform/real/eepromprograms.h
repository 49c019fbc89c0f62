// The control device of a real station: its two requests run the programs
// that the station file names for reading and writing the cable's EEPROM.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend.h"

namespace plat::real {

inline constexpr std::chrono::milliseconds kProgramTimeLimit{10000};
// How long output is still read after the program itself has ended: a child
// it left behind may hold its standard output open, and is not waited for.
inline constexpr std::chrono::milliseconds kOutputGrace{200};

// What a program run gave: ok when it exited with status 0 in time. `reason`
// says why not: the last line of its standard error (cut to 300 characters),
// "exited with status 3", "killed by signal 9", "timed out after 10 s",
// "stopped: the tester received SIGINT", "cannot run 'x': ...".
struct ProgramRun {
    bool ok = false;
    bool timedOut = false;
    bool started = false;
    int startErrno = 0;
    std::string output;           // standard output (the first MiB of it)
    std::size_t outputBytes = 0;  // how many bytes it printed in all
    std::string reason;
};

// Runs argv[0] (looked up in PATH when it has no '/') with the arguments,
// without a shell, in a process group of its own. `input` goes to its
// standard input, which is then closed. Standard output and standard error
// are read as they come, so neither can fill up and stall the program. Once
// the program has ended they are read for `grace` more at most; then, or
// when `limit` passes, its whole process group is killed, so that nothing it
// started outlives the request.
ProgramRun RunProgram(const std::vector<std::string> &argv, const std::string &input,
                      std::chrono::milliseconds limit,
                      std::chrono::milliseconds grace = kOutputGrace);

// Kills the process groups of the programs running now (a stop signal:
// `signo`, whose name their reason gives; 0 at exit). Async-signal-safe.
void StopRunningPrograms(int signo);

// {node} and {serial} in every argument replaced by the values given.
std::vector<std::string> FillArguments(const std::vector<std::string> &argv,
                                       const std::string &node, const std::string &serial);

// The device port as it is now: its node and USB serial number, or nullopt
// with the reason set as the thread's last error.
using DevicePortLookup = std::function<std::optional<PortInfo>()>;

// A control device whose read request runs `readArgv` (its standard output
// must be exactly the 256-byte image) and whose write request runs
// `writeArgv` with the image on its standard input. The device port is looked
// up at each request, and only when an argument holds {node} or {serial}.
// A failed request sets the thread's last error to the reason.
std::unique_ptr<ControlDevice> MakeEepromProgramDevice(std::vector<std::string> readArgv,
                                                       std::vector<std::string> writeArgv,
                                                       DevicePortLookup devicePort,
                                                       std::chrono::milliseconds limit =
                                                           kProgramTimeLimit);

}  // namespace plat::real
