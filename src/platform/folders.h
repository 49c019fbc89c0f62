// Making the folders a file goes into, as `mkdir -p` does. Several programs
// of one station often make the same folder at the same moment (a new
// account's results file, a fresh report folder): a folder that exists when
// the call returns is success, whoever made it.
#pragma once

#include <string>

namespace plat {

// Creates every missing folder of `dir`, outermost first. Returns 0 when
// `dir` is a folder on return, otherwise the errno of the step that failed
// (ENOTDIR where a part of the path is a file), with that part of the path
// in `*failed` when not null.
int MakeFolders(const std::string &dir, std::string *failed = nullptr);

}  // namespace plat
