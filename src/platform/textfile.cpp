#include "textfile.h"

#include "folders.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace plat {
namespace {

// "<what> <path>: <reason>", the one-line reason handed to the caller.
void SetError(std::string *error, const char *what, const std::string &path,
              const std::string &reason) {
    if (error != nullptr) *error = std::string(what) + " " + path + ": " + reason;
}

void SetError(std::string *error, const char *what, const std::string &path, int err) {
    SetError(error, what, path, std::string(std::strerror(err)));
}

// The process's file-creation mask, read without changing it (umask() can
// only be read by setting it, which would race with other threads creating
// files). Falls back to the common 022 where the kernel does not report it.
mode_t CurrentUmask() {
    mode_t mask = 022;
    if (FILE *status = std::fopen("/proc/self/status", "re")) {
        char line[256];
        while (std::fgets(line, sizeof line, status) != nullptr) {
            unsigned value = 0;
            if (std::sscanf(line, "Umask: %o", &value) == 1) {
                mask = static_cast<mode_t>(value & 0777);
                break;
            }
        }
        std::fclose(status);
    }
    return mask;
}

// mkdir -p, with the reason of a failure in `*error`.
bool MakeFoldersFor(const std::string &dir, std::string *error) {
    std::string failed;
    if (const int err = MakeFolders(dir, &failed); err != 0) {
        SetError(error, "Cannot create folder", failed, err);
        return false;
    }
    return true;
}

bool WriteAll(int fd, const std::string &bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        const ssize_t n = write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

// The file that a save replaces: the target of a symbolic link that points
// to an existing file, otherwise `path` itself.
std::string SaveTarget(const std::string &path) {
    struct stat st;
    if (lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
        if (char *resolved = realpath(path.c_str(), nullptr)) {
            std::string target(resolved);
            std::free(resolved);
            return target;
        }
    }
    return path;
}

}  // namespace

bool SaveTextFile(const std::string &path, const std::string &bytes, std::string *error) {
    if (path.empty()) {
        SetError(error, "Cannot create file", "''", ENOENT);
        return false;
    }
    const std::string target = SaveTarget(path);
    const std::size_t slash = target.rfind('/');
    const std::string dir = slash == std::string::npos ? "."
                            : slash == 0               ? "/"
                                                       : target.substr(0, slash);
    const std::string base = slash == std::string::npos ? target : target.substr(slash + 1);
    if (base.empty()) {
        SetError(error, "Cannot create file", path, EISDIR);
        return false;
    }
    if (!MakeFoldersFor(dir, error)) return false;

    struct stat st;
    const mode_t mode = stat(target.c_str(), &st) == 0 && S_ISREG(st.st_mode)
                            ? (st.st_mode & 07777)
                            : (0666 & ~CurrentUmask());

    std::string temp = (dir == "/" ? std::string() : dir) + "/." + base + ".XXXXXX";
    const int fd = mkostemp(temp.data(), O_CLOEXEC);
    if (fd < 0) {
        SetError(error, "Cannot create file", path, errno);
        return false;
    }
    // mkostemp creates the file with mode 0600; give it the mode the target
    // keeps or would get when created directly.
    const bool written = WriteAll(fd, bytes) && fchmod(fd, mode) == 0 && fsync(fd) == 0;
    int err = errno;
    const bool closed = close(fd) == 0;
    if (written && !closed) err = errno;
    if (!written || !closed) {
        unlink(temp.c_str());
        SetError(error, "Cannot write file", path, err);
        return false;
    }
    if (rename(temp.c_str(), target.c_str()) != 0) {
        err = errno;
        unlink(temp.c_str());
        SetError(error, "Cannot replace file", path, err);
        return false;
    }
    // Make the rename itself durable. The new file is already in place, so a
    // failure here is not reported as a failed save.
    const int dirFd = open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        fsync(dirFd);
        close(dirFd);
    }
    return true;
}

bool LoadTextFile(const std::string &path, std::string *bytes, std::string *error) {
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer; such a
    // file is refused below.
    const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) {
        SetError(error, "Cannot open file", path, errno);
        return false;
    }
    struct stat st;
    if (fstat(fd, &st) != 0) {
        SetError(error, "Cannot open file", path, errno);
        close(fd);
        return false;
    }
    if (!S_ISREG(st.st_mode)) {
        SetError(error, "Cannot open file", path,
                 S_ISDIR(st.st_mode) ? std::strerror(EISDIR) : "Not a regular file");
        close(fd);
        return false;
    }
    const std::string tooLarge =
        "Larger than " + std::to_string(kMaxTextFileSize) + " bytes, not an EEPROM text";
    if (static_cast<std::size_t>(st.st_size) > kMaxTextFileSize) {
        SetError(error, "Cannot load file", path, tooLarge);
        close(fd);
        return false;
    }
    // The size is only a hint: the file may grow while it is read, so the
    // reading itself stops as soon as the limit is passed.
    std::string text;
    text.reserve(static_cast<std::size_t>(st.st_size));
    char chunk[65536];
    for (;;) {
        const ssize_t n = read(fd, chunk, sizeof chunk);
        if (n < 0) {
            if (errno == EINTR) continue;
            SetError(error, "Cannot read file", path, errno);
            close(fd);
            return false;
        }
        if (n == 0) break;
        text.append(chunk, static_cast<std::size_t>(n));
        if (text.size() > kMaxTextFileSize) break;
    }
    close(fd);
    if (text.size() > kMaxTextFileSize) {
        SetError(error, "Cannot load file", path, tooLarge);
        return false;
    }
    *bytes = std::move(text);
    return true;
}

}  // namespace plat
