// What the stop signals' handler may ask of the platform straight away, on
// whatever thread the signal lands: async-signal-safe calls only, on tables
// filled beforehand.
#pragma once

namespace plat {

// Kills the process groups of the EEPROM programs running now, and whatever
// they started; their requests fail with "stopped: the tester received
// SIGINT" (for signal `signo`).
void StopProgramsOnSignal(int signo);

// Removes the lock files of the ports this process holds, for a process that
// is about to end at once.
void ReleaseLocksOnSignal();

}  // namespace plat
