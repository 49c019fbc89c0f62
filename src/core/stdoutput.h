// Standard output that says when it could not be written: a full disk, a
// closed pipe or a broken terminal is reported, never lost in silence.
#pragma once

#include <string>
#include <string_view>

namespace core {

// Writes `text` to standard output and flushes it. False with one line in
// *error, e.g. "cannot write standard output: No space left on device".
bool WriteStandardOutput(std::string_view text, std::string *error);

}  // namespace core
