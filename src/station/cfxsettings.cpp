#include "cfxsettings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QUrl>
#include <cerrno>
#include <cstring>

bool ParseCfxUrl(const QString &text, CfxUrl *url, QString *why) {
    const QUrl u(text, QUrl::StrictMode);
    const QString scheme = u.scheme().toLower();
    if (!u.isValid() || (scheme != "amqp" && scheme != "amqps")) {
        *why = "takes amqp://HOST:PORT/ADDRESS or amqps://HOST:PORT/ADDRESS, got '" + text + "'";
        return false;
    }
    if (!u.userInfo().isEmpty()) {
        *why = "holds a user or password: give them in [cfx] credentials=FILE";
        return false;
    }
    if (u.host().isEmpty()) {
        *why = "names no host: amqp://HOST:PORT/ADDRESS";
        return false;
    }
    if (u.path().size() < 2 || u.hasQuery() || u.hasFragment()) {
        *why = "names no address after the host (amqp://HOST:PORT/queue/NAME), got '" + text + "'";
        return false;
    }
    CfxUrl out;
    out.tls = scheme == "amqps";
    out.host = u.host();
    out.port = u.port(out.tls ? 5671 : 5672);
    out.address = u.path();
    *url = out;
    return true;
}

bool ApplyCfxKey(CfxSettings *cfx, const QString &key, const QString &value, QString *why) {
    if (value.isEmpty()) {
        *why = "is empty";
        return false;
    }
    if (key == "handle") {
        cfx->handle = value;
    } else if (key == "url") {
        CfxUrl url;
        if (!ParseCfxUrl(value, &url, why)) return false;
        cfx->url = value;
    } else if (key == "credentials") {
        cfx->credentials = value;
    } else if (key == "ca") {
        cfx->ca = value;
    } else if (key == "folder") {
        cfx->folder = value;
    }
    return true;
}

bool ReadCfxCredentials(const QString &path, QString *user, QString *password, QString *why) {
    const QByteArray name = QFile::encodeName(path);
    const int fd = ::open(name.constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        *why = QString("cannot read the credentials file %1: %2")
                   .arg(path, QString::fromLocal8Bit(std::strerror(errno)));
        return false;
    }
    struct stat st {};
    QByteArray text;
    const bool statted = ::fstat(fd, &st) == 0;
    const bool safe = statted && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
                      (st.st_mode & (S_IRWXG | S_IRWXO)) == 0;
    if (safe) {
        char buffer[4096];
        ssize_t n = 0;
        while (text.size() < 65536 && (n = ::read(fd, buffer, sizeof buffer)) > 0)
            text.append(buffer, int(n));
    }
    ::close(fd);
    if (!safe) {
        *why = !statted || !S_ISREG(st.st_mode)
                   ? QString("the credentials file %1 is not a regular file").arg(path)
               : st.st_uid != ::geteuid()
                   ? QString("the credentials file %1 belongs to another user").arg(path)
                   : QString(
                         "the credentials file %1 can be read by others (mode %2): "
                         "chmod 600 it")
                         .arg(path)
                         .arg(st.st_mode & 07777, 4, 8, QChar('0'));
        return false;
    }
    const QByteArray line =
        text.left(text.indexOf('\n') < 0 ? text.size() : text.indexOf('\n')).trimmed();
    const qsizetype colon = line.indexOf(':');
    if (colon <= 0) {
        *why = QString("the credentials file %1 does not hold USER:PASSWORD on its first line")
                   .arg(path);
        return false;
    }
    *user = QString::fromUtf8(line.left(colon));
    *password = QString::fromUtf8(line.mid(colon + 1));
    return true;
}
