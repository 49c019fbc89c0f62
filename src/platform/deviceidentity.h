// Which device a node is, so that two names of one device (a link and its
// target, a socket binding and a cable binding that found the same adapter)
// compare equal.
#pragma once

#include <string>

namespace plat {

// "char MAJOR:MINOR" for a character device (links followed), otherwise
// "file DEVICE:INODE"; empty when nothing is there. Only stat(): the
// libraries that stand in for devices in tests do not all follow links
// through realpath() soundly.
std::string DeviceIdentity(const std::string &node);

}  // namespace plat
