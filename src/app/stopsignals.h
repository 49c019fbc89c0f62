// SIGINT, SIGTERM and SIGHUP end a run the way a click on Stop does. The
// handler kills the EEPROM programs running now (with their children) and
// writes the signal's number into a pipe; the GUI thread reads it at its next
// message pump. A second signal does not wait for that: the process kills
// the programs, releases its ports and exits at once with 128 + the signal.
#pragma once

#include <functional>

// Installs the handlers and ignores SIGPIPE. Makes no Qt call, so it can run
// before the application object exists.
void InstallStopSignals();

// Calls `onSignal` with the signal's number, on the GUI thread, at the next
// message pump after the first of the three signals. Needs the application
// object.
void WatchStopSignals(std::function<void(int signo)> onSignal);

// The second signal, too, reaches WatchStopSignals' handler (a station ends
// its children's runs with it); only a third then ends the process at once.
void DeliverSecondSignal();
