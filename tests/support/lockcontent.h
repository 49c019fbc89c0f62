// What a UUCP lock file holds, and a PID whose process is gone: shared by the
// lock-file tests of the platform and of the program.
#pragma once

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QByteArray>
#include <QString>
#include <cstdint>

namespace testsupport {

// Ten ASCII digits, right-aligned, and a newline.
inline QByteArray AsciiPid(qint64 pid) {
    return QString("%1\n").arg(pid, 10).toLatin1();
}

// The old form: the PID as a 4-byte binary integer.
inline QByteArray BinaryPid(qint64 pid) {
    const std::int32_t value = static_cast<std::int32_t>(pid);
    return QByteArray(reinterpret_cast<const char *>(&value), 4);
}

// The PID of a process that has ended and been reaped; -1 when none could
// be started.
inline pid_t EndedPid() {
    pid_t pid = -1;
    char t[] = "true";
    char *argv[] = {t, nullptr};
    if (posix_spawnp(&pid, "true", nullptr, nullptr, argv, environ) != 0) return -1;
    waitpid(pid, nullptr, 0);
    return pid;
}

}  // namespace testsupport
