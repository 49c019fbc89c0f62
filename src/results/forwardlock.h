#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <QFile>
#include <QString>
#include <cerrno>
#include <cstring>

namespace results {

// The lock beside a local file that lets only one forwarder send its records
// (or one sender its messages to the factory) at a time. flock() binds every process, root
// included, and the kernel drops it with the process however it ends. The file holds the holder's
// process id for messages; it is never removed (removing a lock file that
// another process may be about to lock would let two hold it).
class ForwardLock {
  public:
    enum Result { Taken, Busy, Failed };
    ~ForwardLock() { Release(); }
    Result Take(const QString &path, qint64 *holder, QString *error) {
        Release();
        const QByteArray file = QFile::encodeName(path);
        fd_ = ::open(file.constData(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
        if (fd_ < 0) {
            *error = QString("cannot open the lock file %1: %2")
                         .arg(path, QString::fromLocal8Bit(std::strerror(errno)));
            return Failed;
        }
        if (::flock(fd_, LOCK_EX | LOCK_NB) != 0) {
            const int err = errno;
            char text[32] = {};
            const ssize_t n = ::pread(fd_, text, sizeof text - 1, 0);
            *holder = n > 0 ? QByteArray(text, int(n)).trimmed().toLongLong() : 0;
            Release();
            if (err == EWOULDBLOCK) return Busy;
            *error =
                QString("cannot lock %1: %2").arg(path, QString::fromLocal8Bit(std::strerror(err)));
            return Failed;
        }
        const QByteArray pid = QByteArray::number(qint64(::getpid())) + '\n';
        if (::ftruncate(fd_, 0) != 0 || ::pwrite(fd_, pid.constData(), pid.size(), 0) < 0) {
            // Only the message of a second forwarder lacks the process id.
        }
        return Taken;
    }
    void Release() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

  private:
    int fd_ = -1;
};

}  // namespace results
