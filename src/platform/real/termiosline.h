// One real serial port, driven through termios.
#pragma once

#include <memory>
#include <string>

#include "backend.h"

namespace plat::real {

// Opens the tty at `path` exclusively (flock and TIOCEXCL), in raw mode.
// Null when it cannot be opened or is held.
std::unique_ptr<SerialLine> OpenTermiosLine(const std::string &path);

}  // namespace plat::real
