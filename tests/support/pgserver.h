// A PostgreSQL server of a test's own, started in a temporary folder on
// 127.0.0.1 and a free port through pgserver.sh, and stopped when the
// object goes. Kill() crashes it; Start() again brings it back on the same
// port with the same data. StartStandbyOf() makes it a streaming standby of
// another one instead, which Promote() turns into a server that takes
// writes; Halt() stops a server cleanly, as an administrator would.
#pragma once

#include <pwd.h>
#include <unistd.h>

#include <QDir>
#include <QProcess>
#include <QTcpServer>
#include <QTemporaryDir>

#ifndef PGSERVER_SH
#error "PGSERVER_SH must name tests/support/pgserver.sh"
#endif

class PgServer {
  public:
    PgServer() : dir_(QDir::tempPath() + "/cabletest-pg-XXXXXX") {
        if (::getuid() == 0)
            if (const passwd *pw = ::getpwnam("postgres"))
                if (::chown(dir_.path().toLocal8Bit().constData(), pw->pw_uid, pw->pw_gid) != 0)
                    setupError_ = "cannot give the server folder to the postgres user";
        QTcpServer probe;
        if (probe.listen(QHostAddress::LocalHost, 0)) port_ = probe.serverPort();
    }
    ~PgServer() { Script({"stop", dir_.path()}); }

    bool Start() { return Script({"start", dir_.path(), QString::number(port_)}); }
    bool Stop() { return Script({"stop", dir_.path()}); }
    bool Kill() { return Script({"kill", dir_.path()}); }
    bool Halt() { return Script({"halt", dir_.path()}); }
    bool StartStandbyOf(const PgServer &primary) {
        return Script({"standby", dir_.path(), QString::number(port_), QString::number(primary.port_)});
    }
    bool Promote() { return Script({"promote", dir_.path()}); }

    int Port() const { return port_; }
    QString Url() const { return QString("postgresql://postgres@127.0.0.1:%1/postgres").arg(port_); }
    QString Error() const { return error_; }

  private:
    bool Script(const QStringList &args) {
        if (!setupError_.isEmpty() || !dir_.isValid() || port_ == 0) {
            error_ = setupError_.isEmpty() ? "no temporary folder or free port" : setupError_;
            return false;
        }
        QProcess p;
        p.start(PGSERVER_SH, args);
        if (!p.waitForFinished(120000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
            error_ = QString("pgserver.sh %1: %2").arg(args.join(' '),
                                                      QString::fromLocal8Bit(p.readAllStandardError()));
            return false;
        }
        return true;
    }

    QTemporaryDir dir_;
    int port_ = 0;
    QString error_, setupError_;
};
