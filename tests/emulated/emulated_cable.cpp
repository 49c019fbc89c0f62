// Runs a command on the emulated cable, as umockdev-run runs one on a
// recorded device: the two adapters exist while the command runs, answered
// by the cable's model.
//
//   emulated-cable [--cables N] [--switches [K:]LIST]... [--station FILE]
//                  [--eeprom-out FILE] -- COMMAND [ARG]...
//
// --cables      N cables (1 to 16) in one test bed, cable K on /dev/ttyUSB(2K-2)
//               and /dev/ttyUSB(2K-1) (default 1)
// --switches    fault and adapter switches (tests/support/emulatedcable.h)
//               of every cable, or with K: of cable K; may repeat
// --station     writes a station file binding COM3 and COM1 to the two
//               adapters' sockets, with EEPROM programs on the emulated
//               EEPROM; with several cables, a test slot [slotK] for each
// --eeprom-out  copies the first cable's emulated EEPROM there when the
//               command has ended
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
    std::fprintf(stderr,
                 "emulated-cable: %s\n"
                 "usage: emulated-cable [--cables N] [--switches [K:]LIST]... "
                 "[--station FILE] [--eeprom-out FILE] -- COMMAND [ARG]...\n",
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
    std::string station, eepromOut, cables = "1";
    std::vector<std::string> switches;  // in the order given
    int i = 1;
    for (; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--") {
            ++i;
            break;
        }
        if (i + 1 >= argc) return Usage(("missing value after " + arg).c_str());
        if (arg == "--switches") {
            switches.push_back(argv[++i]);
        } else if (arg == "--cables") {
            cables = argv[++i];
        } else if (arg == "--station") {
            station = argv[++i];
        } else if (arg == "--eeprom-out") {
            eepromOut = argv[++i];
        } else {
            return Usage(("unknown option " + arg).c_str());
        }
    }
    if (i >= argc) return Usage("no command");

    const std::size_t digits = cables.find_first_not_of("0123456789");
    const int count =
        digits == std::string::npos && cables.size() <= 2 ? std::atoi(cables.c_str()) : 0;
    if (count < 1 || count > emulated::kMaxCables) return Usage("--cables takes 1 to 16");
    // Switches of every cable first, then those of one cable (K:LIST) on top.
    std::vector<emulated::Config> configs(static_cast<std::size_t>(count));
    for (bool ofOne : {false, true}) {
        for (const std::string &item : switches) {
            const std::size_t colon = item.find(':');
            const std::size_t end = item.find_first_not_of("0123456789");
            const bool numbered = end != std::string::npos && end > 0 && end == colon;
            if (numbered != ofOne) continue;
            const int k = numbered ? std::atoi(item.substr(0, colon).c_str()) : 0;
            if (numbered && (k < 1 || k > count))
                return Usage(
                    ("--switches " + item + ": no cable " + item.substr(0, colon)).c_str());
            std::string error;
            for (int c = 0; c < count; ++c) {
                if (numbered && c != k - 1) continue;
                if (!emulated::ParseSwitches(numbered ? item.substr(colon + 1) : item,
                                             configs[std::size_t(c)], &error))
                    return Usage(error.c_str());
            }
        }
    }

    emulated::Bench bench(configs);
    if (!bench.error().empty()) {
        std::fprintf(stderr, "emulated-cable: %s\n", bench.error().c_str());
        return 2;
    }
    const emulated::Cable &cable = bench.cable(0);
    if (!station.empty() && !(count == 1 ? cable.writeStation(station, EMULATED_EEPROM_TOOL)
                                         : bench.writeStation(station, EMULATED_EEPROM_TOOL))) {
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
