#include "deviceidentity.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>


namespace plat {

std::string DeviceIdentity(const std::string &node) {
    struct stat st {};
    if (node.empty() || ::stat(node.c_str(), &st) != 0) return std::string();
    if (S_ISCHR(st.st_mode))
        return "char " + std::to_string(major(st.st_rdev)) + ":" + std::to_string(minor(st.st_rdev));
    return "file " + std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

}  // namespace plat
