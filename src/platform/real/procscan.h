// Other processes of the machine, as /proc shows them: who holds a port
// open, and whether ModemManager runs.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "backend.h"

namespace plat::real {

// For each of `nodes`, the processes other than this one that have it open,
// by pid. A process whose fd folder cannot be read (another user's, without
// privileges) is passed over. `procRoot` is /proc outside tests.
std::map<std::string, std::vector<PortHolder>> FindPortHolders(const std::vector<std::string> &nodes,
                                                               const std::string &procRoot = "/proc");

// True when a process whose name (comm) is ModemManager runs.
bool IsModemManagerRunning(const std::string &procRoot = "/proc");

}  // namespace plat::real
