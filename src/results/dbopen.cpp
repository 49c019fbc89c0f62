// Opening the results database: the connection to the file or the server,
// made again when it was lost, and the start of a write.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QUrl>
#include <atomic>
#include <cerrno>
#include <cstring>

#include "dbstatements.h"
#include "folders.h"
#include "resultsdb.h"
#include "sqlitecopy.h"

namespace results {

namespace {

// libpq's own bounds of a server session (see kServerStatementMs): the
// connect, dead peers found by TCP keepalives and unacknowledged sends, and
// the server's cancel of a long statement or lock wait. The name lets an
// administrator count the program's sessions in pg_stat_activity.
QString ServerOptions(int statementMs) {
    return QString("connect_timeout=2;keepalives=1;keepalives_idle=5;keepalives_interval=2;"
                   "keepalives_count=2;tcp_user_timeout=%1;application_name=cabletest;"
                   "options='-c statement_timeout=%2 -c lock_timeout=%3'")
        .arg(kServerSilenceMs + 3000)  // after the program's own bound, which says more
        .arg(statementMs)
        .arg(kServerLockMs);
}

std::atomic<int> connectionCounter{0};

// A reader of a file in WAL mode needs the shared-memory file beside it,
// which SQLite makes in the folder when it is not there. In a folder this
// user may not write, with no writer at work (no write-ahead log beside the
// file), the file is read as it stands, SQLite being told that it does not
// change meanwhile; a writer that starts during the read is not seen.
bool ReadAsItStands(const QFileInfo &file) {
    if (::access(QFile::encodeName(file.absolutePath()).constData(), W_OK) == 0 ||
        QFileInfo::exists(file.absoluteFilePath() + "-wal"))
        return false;
    QFile f(file.absoluteFilePath());
    if (!f.open(QIODevice::ReadOnly)) return false;
    const QByteArray header = f.read(20);  // bytes 18 and 19 are 2 in WAL mode
    return header.size() == 20 && header.startsWith("SQLite format 3") && header[18] == 2;
}

// The system's reason why the SQLite file at `path` cannot be opened for
// writing (SQLite says only "unable to open database file"), or empty.
QString FileReason(const QString &path) {
    const QByteArray file = QFile::encodeName(path);
    struct stat st {};
    if (::stat(file.constData(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) return QString::fromLocal8Bit(std::strerror(EISDIR));
        const int fd = ::open(file.constData(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
        if (fd < 0) return QString::fromLocal8Bit(std::strerror(errno));
        ::close(fd);
    } else if (errno != ENOENT) {
        return QString::fromLocal8Bit(std::strerror(errno));
    }
    // The folder takes the new file and the write-ahead log beside it.
    const QByteArray folder = QFile::encodeName(QFileInfo(path).absolutePath());
    if (::access(folder.constData(), W_OK | X_OK) != 0)
        return QString::fromLocal8Bit(std::strerror(errno));
    return {};
}

}  // namespace

ResultsDb::ResultsDb(Location location, QString connectionName)
    : location_(std::move(location)), connectionName_(std::move(connectionName)) {}

ResultsDb::~ResultsDb() {
    sqlitePrepared_.clear();  // before the connection goes
    sqliteNative_.clear();
    {
        QSqlDatabase db = Db();
        if (db.isOpen()) db.close();
    }
    QSqlDatabase::removeDatabase(connectionName_);
}

QSqlDatabase ResultsDb::Db() const { return QSqlDatabase::database(connectionName_, false); }

std::unique_ptr<ResultsDb> ResultsDb::Open(const Location &location, Mode mode, QString *error) {
    if (location.kind == Location::None) {
        *error = "no results database (none)";
        return nullptr;
    }
    const QString name = QString("cabletest-results-%1").arg(++connectionCounter);
    std::unique_ptr<ResultsDb> db(new ResultsDb(location, name));
    const bool sqlite = location.kind == Location::Sqlite;
    const bool existed = sqlite && QFileInfo::exists(location.path);
    QString why;
    const bool ready = db->Connect(mode, &why) &&
                       (mode == Mode::Create ? db->EnsureSchema(&why) : db->CheckSchema(&why));
    if (!ready) {
        const bool foreign = db->foreign_;
        const bool locked = db->locked_;
        db.reset();
        if (sqlite && mode == Mode::Create && !foreign) {
            const QString reason = FileReason(location.path);
            if (!reason.isEmpty() && !why.contains(reason)) why += " (" + reason + ")";
            // A file this open created and could not fill (a full disk) is
            // not left behind empty. One that another program holds, or has
            // begun to fill (in WAL mode its rows stay in the log until a
            // checkpoint), is its: removed, its runs would be lost.
            const auto empty = [&](const char *suffix) {
                const QFileInfo file(location.path + suffix);
                return !file.exists() || (file.isFile() && file.size() == 0);
            };
            if (!existed && !locked && QFileInfo(location.path).isFile() && empty("") &&
                empty("-wal") && empty("-journal"))
                for (const char *suffix : {"", "-wal", "-shm", "-journal"})
                    QFile::remove(location.path + suffix);
        }
        *error = foreign ? why : location.Display() + ": " + why;
        return nullptr;
    }
    return db;
}

bool ResultsDb::Connect(Mode mode, QString *error) {
    const bool sqlite = location_.kind == Location::Sqlite;
    const char *driver = sqlite ? "QSQLITE" : "QPSQL";
    if (!QSqlDatabase::isDriverAvailable(driver)) {
        *error = QString("the Qt %1 driver is not installed (Debian package %2)")
                     .arg(sqlite ? "SQLite" : "PostgreSQL",
                          sqlite ? "libqt6sql6-sqlite" : "libqt6sql6-psql");
        return false;
    }
    QSqlDatabase db = QSqlDatabase::addDatabase(driver, connectionName_);
    if (sqlite) {
        const QFileInfo file(location_.path);
        if (mode == Mode::ReadOnly && !file.exists()) {
            *error = "no results stored yet (the file does not exist)";
            return false;
        }
        std::string failed;
        if (const int err = mode == Mode::Create
                                ? plat::MakeFolders(
                                      QFile::encodeName(file.absolutePath()).toStdString(), &failed)
                                : 0) {
            *error = QString("cannot create the folder %1: %2")
                         .arg(QFile::decodeName(failed.c_str()),
                              QString::fromLocal8Bit(std::strerror(err)));
            return false;
        }
        QString options = QString("QSQLITE_BUSY_TIMEOUT=%1").arg(kSqliteBusyMs);
        if (mode == Mode::ReadOnly) options += ";QSQLITE_OPEN_READONLY";
        if (mode == Mode::ReadOnly && ReadAsItStands(file)) {
            db.setDatabaseName(QUrl::fromLocalFile(file.absoluteFilePath()).toString(QUrl::FullyEncoded) +
                               "?immutable=1");
            options += ";QSQLITE_OPEN_URI";
        } else {
            db.setDatabaseName(location_.path);
        }
        db.setConnectOptions(options);
    } else {
        // libpq tries the servers in turn, each within connect_timeout, and
        // keeps the first that answers and is of the kind asked for. Records
        // go only to one that takes writes, so a forwarder follows a
        // standby's promotion and never stops at a standby; a reader takes
        // what the URL asks for (libpq's default: any).
        QStringList hosts{location_.host}, ports{QString::number(location_.port)};
        for (const Location::Server &other : location_.otherServers) {
            hosts << other.host;
            ports << QString::number(other.port);
        }
        db.setHostName(hosts.join(','));
        db.setDatabaseName(location_.database);
        if (!location_.user.isEmpty()) db.setUserName(location_.user);
        QString options = ServerOptions(kServerStatementMs) + ";port=" + ports.join(',');
        if (!location_.sslMode.isEmpty()) options += ";sslmode=" + location_.sslMode;
        const QString target = mode == Mode::ReadOnly || location_.targetSessionAttrs == "primary"
                                   ? location_.targetSessionAttrs
                                   : QString("read-write");
        if (!target.isEmpty()) options += ";target_session_attrs=" + target;
        db.setConnectOptions(options);
    }
    if (!db.open()) {
        *error = ErrorText(db.lastError());
        if (error->contains("no password supplied"))
            *error += "; give it in PGPASSWORD or ~/.pgpass";
        return false;
    }
    QSqlQuery q(db);
    // An SQLite file is set up by EnsureSchema() once it is known to be ours.
    QStringList setup = sqlite ? QStringList{} : QStringList{"SET TIME ZONE 'UTC'"};
    if (mode == Mode::ReadOnly)
        setup = sqlite ? QStringList{"PRAGMA query_only=ON"}
                       : setup + QStringList{"SET default_transaction_read_only = on"};
    for (const QString &sql : setup)
        if (!Exec(q, sql, {}, error)) return false;
    return true;
}

// Takes the write lock at the start, so that two writers wait for each
// other instead of failing when a read turns into a write.
bool ResultsDb::EnsureOpen(QString *error) {
    QSqlDatabase db = Db();
    if (db.isOpen()) return true;
    // A server connection that was lost is made again; what was prepared on
    // the old one is gone with it.
    prepared_.clear();
    if (location_.kind == Location::Postgres && db.open()) {
        QSqlQuery q(db);
        return Exec(q, "SET TIME ZONE 'UTC'", {}, error);
    }
    *error = db.lastError().isValid() ? ErrorText(db.lastError())
                                      : QString("the connection to the database was lost");
    return false;
}

bool ResultsDb::BeginWrite(QString *error) {
    if (!EnsureOpen(error)) return false;
    QSqlQuery q(Db());
    if (Exec(q, location_.kind == Location::Sqlite ? "BEGIN IMMEDIATE" : "BEGIN", {}, error))
        return true;
    if (location_.kind == Location::Sqlite && IsBusy(q.lastError())) locked_ = true;
    return false;
}

}  // namespace results
