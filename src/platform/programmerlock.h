// One EEPROM request at a time across the processes of a station whose
// slots share one programmer: each request to the control device first
// takes an exclusive lock on a file that every process of the station
// names, and gives it back when the request ends.
#pragma once

#include <functional>
#include <string>

namespace plat {

// From now on every control device request of this process takes the lock
// on the file at `path` (made if missing). Empty: no lock (the default).
void SetProgrammerLock(const std::string &path);
// How this process names itself to the processes that wait while it holds
// the programmer ("slot 3"): written into the lock file for as long as it
// holds the lock.
void SetProgrammerHolder(const std::string &holder);

// Told on the requesting thread when a request begins to wait for the
// programmer (`waiting`, with the holder as it named itself, empty where it
// did not), whenever the holder changes during the wait, and once when the
// wait ends (not `waiting`: the turn was taken, or the wait gave up). A
// request that gets the programmer at once tells nothing. Empty: nobody is
// told.
using ProgrammerWaitObserver = std::function<void(bool waiting, const std::string &holder)>;
void SetProgrammerWaitObserver(ProgrammerWaitObserver observer);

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
    bool named_ = false;  // the holder's name is in the file
};

}  // namespace plat
