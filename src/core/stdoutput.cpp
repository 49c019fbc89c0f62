#include "stdoutput.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

namespace core {

bool WriteStandardOutput(std::string_view text, std::string *error) {
    errno = 0;
    const bool written = std::fwrite(text.data(), 1, text.size(), stdout) == text.size();
    // The text may wait in the stream's buffer: only the flush says whether
    // it reached the file.
    if (std::fflush(stdout) == 0 && written) return true;
    const int reason = errno;
    *error = std::string("cannot write standard output: ") +
             (reason ? std::strerror(reason) : "write error");
    std::clearerr(stdout);
    return false;
}

}  // namespace core
