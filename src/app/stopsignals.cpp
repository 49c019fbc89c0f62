#include "stopsignals.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <QCoreApplication>
#include <QSocketNotifier>
#include <atomic>
#include <cerrno>

#include "signalsafe.h"

namespace {

int gPipe[2] = {-1, -1};
std::atomic<int> gSignals{0};
std::atomic<int> gDelivered{1};  // signals that go through the pipe before one exits

// Async-signal-safe only: the second signal cannot wait for a message pump
// (the run may sit in a 3 s read), so the ports go with the process: _exit
// closes every descriptor, which drops their flock and exclusive open.
[[noreturn]] void ReleasePortsAndExit(int signo) {
    plat::StopProgramsOnSignal(signo);
    plat::StopWaitsOnSignal(signo);
    plat::ReleaseLocksOnSignal();  // the UUCP lock files; only unlink() on prepared paths
    _exit(128 + signo);
}

void OnSignal(int signo) {
    if (gSignals.fetch_add(1) >= gDelivered.load()) ReleasePortsAndExit(signo);
    // An EEPROM program the run waits for (up to 10 s) ends now, with
    // whatever it started; so does a wait for the EEPROM programmer. The
    // run then sees the stop at its next pump.
    plat::StopProgramsOnSignal(signo);
    plat::StopWaitsOnSignal(signo);
    const int saved = errno;
    const unsigned char byte = static_cast<unsigned char>(signo);
    [[maybe_unused]] const ssize_t n = write(gPipe[1], &byte, 1);  // a full pipe loses nothing
    errno = saved;
}

}  // namespace

void InstallStopSignals() {
    signal(SIGPIPE, SIG_IGN);
    if (gPipe[0] >= 0) return;
    if (pipe2(gPipe, O_CLOEXEC | O_NONBLOCK) != 0) return;  // the signals keep their defaults
    struct sigaction action {};
    action.sa_handler = OnSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;  // a read or a sleep of the run goes on to the next pump
    for (int signo : {SIGINT, SIGTERM, SIGHUP}) sigaction(signo, &action, nullptr);
}

void DeliverSecondSignal() {
    gDelivered.store(2);
}

void WatchStopSignals(std::function<void(int signo)> onSignal) {
    if (gPipe[0] < 0) return;
    auto *notifier =
        new QSocketNotifier(gPipe[0], QSocketNotifier::Read, QCoreApplication::instance());
    QObject::connect(notifier, &QSocketNotifier::activated, notifier,
                     [onSignal = std::move(onSignal)] {
                         unsigned char byte = 0;
                         while (read(gPipe[0], &byte, 1) == 1) onSignal(byte);
                     });
}
