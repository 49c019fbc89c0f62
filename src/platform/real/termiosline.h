// One real serial port, driven through termios.
#pragma once

#include <memory>
#include <string>

#include "backend.h"

namespace plat::real {

// Opens the tty at `path` exclusively, in raw mode: it honours the UUCP lock
// file of the node `path` leads to in the lock folder (`lockDir`, see
// LockFolder() in lockfile.h) and holds its own there while open, then takes
// flock and TIOCEXCL. Closing gives back the terminal settings found at open
// and removes the lock file. Null, with the reason as the thread's last
// error, when the port cannot be opened or is held.
std::unique_ptr<SerialLine> OpenTermiosLine(const std::string &path,
                                            const std::string &lockDir = {});

}  // namespace plat::real
