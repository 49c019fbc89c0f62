// Whether a descriptor has something to read within a time: how a test sees
// a hot-plug watch's descriptor wake up.
#pragma once

#include <poll.h>

namespace testsupport {

inline bool Readable(int fd, int ms) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, ms) == 1;
}

}  // namespace testsupport
