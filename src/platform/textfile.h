// The EEPROM text file: plain 8-bit bytes, stored and read unchanged. The
// callers turn the bytes into the editor's lines and back (SplitLines,
// JoinLines); this layer neither validates nor converts anything.
#pragma once

#include <cstddef>
#include <string>

namespace plat {

// The largest file LoadTextFile accepts. An EEPROM text is a few kilobytes;
// the limit keeps a wrongly chosen file out of the editor.
inline constexpr std::size_t kMaxTextFileSize = std::size_t{1} << 20;

// Writes `bytes` to `path` so that a save that fails part-way leaves the
// previous file whole: the bytes go to a temporary file in the same folder,
// are flushed to the disk, and the temporary then replaces the target in one
// rename. Missing parent folders are created. An existing target keeps its
// permission bits; a new one gets 0666 less the process's umask. When `path`
// is a symbolic link to an existing file, that file is replaced and the link
// stays.
// On failure the temporary is removed, an existing file is left as it was,
// and `*error` (when not null) receives a one-line reason with the path and
// the system's message.
bool SaveTextFile(const std::string &path, const std::string &bytes, std::string *error);

// Reads the whole file at `path` into `*bytes`. Fails, with a one-line reason
// in `*error` (when not null) and `*bytes` unchanged, when the file cannot be
// opened or read, is not a regular file, or is larger than kMaxTextFileSize.
bool LoadTextFile(const std::string &path, std::string *bytes, std::string *error);

}  // namespace plat

// The EEPROM editor's window still calls these by their earlier names.
namespace core {
using plat::kMaxTextFileSize;
using plat::LoadTextFile;
using plat::SaveTextFile;
}  // namespace core
