#include "folders.h"

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>

namespace plat {

int MakeFolders(const std::string &dir, std::string *failed) {
    auto fail = [&](const std::string &prefix, int err) {
        if (failed != nullptr) *failed = prefix;
        return err;
    };
    std::size_t pos = 0;
    while (pos != std::string::npos) {
        pos = dir.find('/', pos + 1);
        const std::string prefix = dir.substr(0, pos);
        if (prefix.empty() || prefix.back() == '/') continue;  // "//" or a trailing '/'
        struct stat st;
        if (stat(prefix.c_str(), &st) == 0) {
            if (S_ISDIR(st.st_mode)) continue;
            return fail(prefix, ENOTDIR);
        }
        if (errno != ENOENT) return fail(prefix, errno);
        if (mkdir(prefix.c_str(), 0777) == 0) continue;
        const int err = errno;
        // Another program may have made it since the stat: what counts is
        // that a folder is there now.
        if (err == EEXIST && stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        return fail(prefix, err == EEXIST ? ENOTDIR : err);
    }
    return 0;
}

}  // namespace plat
