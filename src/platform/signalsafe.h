// What the stop signals' handler may ask of the platform straight away, on
// whatever thread the signal lands: async-signal-safe calls only, on tables
// filled beforehand.
#pragma once

namespace plat {

// Kills the process groups of the EEPROM programs running now, and whatever
// they started; their requests fail with "stopped: the tester received
// SIGINT" (for signal `signo`).
void StopProgramsOnSignal(int signo);

// Ends the waits for the EEPROM programmer's lock (programmerlock.h): the
// request that waits fails with "stopped: ...".
void StopWaitsOnSignal(int signo);

// Removes the lock files of the ports this process holds, for a process that
// is about to end at once.
void ReleaseLocksOnSignal();

}  // namespace plat
