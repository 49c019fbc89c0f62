// Runs a command on the emulated cable, as umockdev-run runs one on a
// recorded device: the two adapters exist while the command runs, answered
// by the cable's model.
//
//   emulated-cable [--switches LIST] [--station FILE] [--eeprom-out FILE] -- COMMAND [ARG]...
//
// --switches    fault and adapter switches (tests/support/emulatedcable.h)
// --station     writes a station file binding COM3 and COM1 to the two
//               adapters' sockets, with EEPROM programs on the emulated EEPROM
// --eeprom-out  copies the emulated EEPROM there when the command has ended
//
// The command runs with libumockdev-preload (this program restarts itself
// with it) and the test bed's UMOCKDEV_DIR;
// SIGINT, SIGTERM and SIGHUP are passed on to it. The exit status is the
// command's (128 + N when signal N ended it), or 2 for a usage error.
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "emulatedcable.h"

extern char **environ;

namespace {

volatile sig_atomic_t child = 0;

void PassOn(int signal) {
    if (child > 0) kill(child, signal);
}

int Usage(const char *message) {
    std::fprintf(stderr, "emulated-cable: %s\n"
                         "usage: emulated-cable [--switches LIST] [--station FILE] "
                         "[--eeprom-out FILE] -- COMMAND [ARG]...\n",
                 message);
    return 2;
}

}  // namespace

int main(int argc, char **argv) {
    // This process needs the preload library too: umockdev reads the test
    // bed through libudev when it sends a uevent.
    const char *preloaded = getenv("LD_PRELOAD");
    if (!preloaded || !std::strstr(preloaded, "libumockdev-preload")) {
        std::string preload = "libumockdev-preload.so.0";
        if (preloaded && *preloaded) preload += std::string(":") + preloaded;
        setenv("LD_PRELOAD", preload.c_str(), 1);
        execv("/proc/self/exe", argv);
        std::fprintf(stderr, "emulated-cable: cannot restart with the preload library: %s\n",
                     std::strerror(errno));
        return 2;
    }
    std::string switches, station, eepromOut;
    int i = 1;
    for (; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--") {
            ++i;
            break;
        }
        if (i + 1 >= argc) return Usage(("missing value after " + arg).c_str());
        if (arg == "--switches") {
            switches = argv[++i];
        } else if (arg == "--station") {
            station = argv[++i];
        } else if (arg == "--eeprom-out") {
            eepromOut = argv[++i];
        } else {
            return Usage(("unknown option " + arg).c_str());
        }
    }
    if (i >= argc) return Usage("no command");

    emulated::Config config;
    std::string error;
    if (!emulated::ParseSwitches(switches, config, &error)) return Usage(error.c_str());

    emulated::Cable cable(config);
    if (!cable.error().empty()) {
        std::fprintf(stderr, "emulated-cable: %s\n", cable.error().c_str());
        return 2;
    }
    if (!station.empty() && !cable.writeStation(station, EMULATED_EEPROM_TOOL)) {
        std::fprintf(stderr, "emulated-cable: cannot write %s\n", station.c_str());
        return 2;
    }
    struct sigaction pass {};
    pass.sa_handler = PassOn;
    sigemptyset(&pass.sa_mask);
    for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaction(s, &pass, nullptr);

    pid_t pid = 0;
    const int spawned = posix_spawnp(&pid, argv[i], nullptr, nullptr, argv + i, environ);
    if (spawned != 0) {
        std::fprintf(stderr, "emulated-cable: cannot run %s: %s\n", argv[i], std::strerror(spawned));
        return 127;
    }
    child = pid;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    child = 0;
    if (!eepromOut.empty()) {
        std::error_code ec;
        std::filesystem::copy_file(cable.eepromFile(), eepromOut,
                                   std::filesystem::copy_options::overwrite_existing, ec);
        if (ec) std::fprintf(stderr, "emulated-cable: cannot copy the EEPROM: %s\n", ec.message().c_str());
    }
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WEXITSTATUS(status);
}
