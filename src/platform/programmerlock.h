// One EEPROM request at a time across the processes of a station whose
// slots share one programmer: each request to the control device first
// takes an exclusive lock on a file that every process of the station
// names, and gives it back when the request ends.
#pragma once

#include <string>

namespace plat {

// From now on every control device request of this process takes the lock
// on the file at `path` (made if missing). Empty: no lock (the default).
void SetProgrammerLock(const std::string &path);

// The programmer's turn for one request: waits for the lock, polling, until
// it is free or a stop signal arrives (then false, with "stopped: the tester
// received SIGINT while waiting for the EEPROM programmer" as the thread's
// last error). Without a lock it is taken at once.
class ProgrammerTurn {
  public:
    ProgrammerTurn() = default;
    ~ProgrammerTurn();
    ProgrammerTurn(const ProgrammerTurn &) = delete;
    ProgrammerTurn &operator=(const ProgrammerTurn &) = delete;
    bool Take();

  private:
    int fd_ = -1;
};

}  // namespace plat
