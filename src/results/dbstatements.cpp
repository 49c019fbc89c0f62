#include "dbstatements.h"

#include <sys/socket.h>

#include <QRegularExpression>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlField>
#include <QSqlQuery>
#include <QStringList>
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "pgcopy.h"
#include "timetext.h"

namespace results {

QString MessageText(QString text) {
    text = text.trimmed();
    if (text.isEmpty()) text = "unknown database error";
    // One line: the first, and where libpq tried several servers, the line
    // of each further one (its hints are left out).
    const QStringList lines = text.split('\n');
    text = lines.first().trimmed();
    for (qsizetype n = 1; n < lines.size(); ++n)
        if (lines[n].startsWith("connection to server ")) text += "; " + lines[n].trimmed();
    static const QRegularExpression severity("^(ERROR|FATAL|PANIC):\\s+");
    return text.remove(severity);
}

QString ErrorText(const QSqlError &e) {
    const QString text = e.databaseText().trimmed();
    return MessageText(text.isEmpty() ? e.driverText() : text);
}

bool IsBusy(const QSqlError &e) {
    bool ok = false;
    const int code = e.nativeErrorCode().toInt(&ok);
    return ok && ((code & 0xff) == 5 || (code & 0xff) == 6);  // SQLITE_BUSY, SQLITE_LOCKED
}

thread_local QString tLastState;

thread_local int tSilenceMs = kServerSilenceMs;

namespace {

// Gives up on a server that has stopped answering. libpq waits for ever on
// a peer whose kernel still acknowledges what is sent (a stopped proxy, a
// hung host behind a live router): no server time-out runs and TCP sees
// nothing wrong. While a statement is out, its socket is watched by one
// thread; at the deadline the socket is shut down, and the blocked call
// returns at once with a broken connection.
class SilenceWatch {
  public:
    static SilenceWatch &Get() {
        static SilenceWatch watch;
        return watch;
    }
    ~SilenceWatch() {
        {
            std::lock_guard lock(mutex_);
            quit_ = true;
        }
        wake_.notify_all();
        if (thread_.joinable()) thread_.join();
    }
    quint64 Arm(int fd, int ms) {
        std::lock_guard lock(mutex_);
        if (!thread_.joinable()) thread_ = std::thread([this] { Loop(); });
        const quint64 id = ++next_;
        armed_[id] = {fd, Clock::now() + std::chrono::milliseconds(ms), false};
        wake_.notify_all();
        return id;
    }
    // True when the deadline passed and the socket was shut down.
    bool Disarm(quint64 id) {
        std::lock_guard lock(mutex_);
        const auto it = armed_.find(id);
        if (it == armed_.end()) return false;
        const bool fired = it->second.fired;
        armed_.erase(it);
        return fired;
    }

  private:
    using Clock = std::chrono::steady_clock;
    struct Armed {
        int fd;
        Clock::time_point deadline;
        bool fired;
    };
    void Loop() {
        std::unique_lock lock(mutex_);
        while (!quit_) {
            auto next = Clock::time_point::max();
            const auto now = Clock::now();
            for (auto &[id, a] : armed_) {
                if (a.fired) continue;
                if (a.deadline <= now) {
                    ::shutdown(a.fd, SHUT_RDWR);  // the fd stays open until its owner closes it
                    a.fired = true;
                } else {
                    next = std::min(next, a.deadline);
                }
            }
            if (next == Clock::time_point::max())
                wake_.wait(lock);
            else
                wake_.wait_until(lock, next);
        }
    }
    std::mutex mutex_;
    std::condition_variable wake_;
    std::map<quint64, Armed> armed_;
    quint64 next_ = 0;
    bool quit_ = false;
    std::thread thread_;
};

// `sql` with each ? outside quotes replaced by the next value as a literal.
QString Inline(const QSqlDriver *driver, const QString &sql, const QVariantList &values) {
    QString out;
    out.reserve(sql.size() + 16 * values.size());
    bool quoted = false;
    qsizetype next = 0;
    for (const QChar c : sql) {
        if (c == '\'') quoted = !quoted;
        if (c == '?' && !quoted && next < values.size())
            out += Literal(driver, values[next++]);
        else
            out += c;
    }
    return out;
}

}  // namespace

SilenceGuard::SilenceGuard(const QSqlDriver *driver) {
    const int fd = PgSocket(driver);
    if (fd >= 0) id_ = SilenceWatch::Get().Arm(fd, tSilenceMs);
}

SilenceGuard::~SilenceGuard() { Fired(); }

bool SilenceGuard::Fired() {
    if (id_) fired_ = SilenceWatch::Get().Disarm(id_);
    id_ = 0;
    return fired_;
}

QString SilenceText() {
    return QString("no answer from the server within %1 s").arg(tSilenceMs / 1000);
}

QString Literal(const QSqlDriver *driver, const QVariant &v) {
    if (v.isNull()) return "NULL";
    switch (v.typeId()) {
        case QMetaType::Int:
        case QMetaType::LongLong:
            return v.toString();
        case QMetaType::Bool:
            return v.toBool() ? "TRUE" : "FALSE";
        case QMetaType::QString: {
            const QString text = v.toString();
            if (text.isNull()) return "NULL";
            if (text.contains('\\')) break;
            QString out;
            out.reserve(text.size() + 8);
            out += '\'';
            for (const QChar c : text) {
                if (c == '\'') out += '\'';
                out += c;
            }
            out += '\'';
            return out;
        }
        default:
            break;
    }
    QSqlField field(QString(), v.metaType());
    field.setValue(v);
    return driver->formatValue(field);
}

bool Exec(QSqlQuery &q, const QString &sql, const QVariantList &values, QString *error) {
    const QSqlDriver *driver = q.driver();
    tLastState.clear();
    if (!driver || !driver->isOpen()) {
        *error = "the connection to the database was lost";
        return false;
    }
    if (driver->dbmsType() == QSqlDriver::PostgreSQL) {
        // Values go inline: a statement prepared through Qt is prepared,
        // run and dropped again each time (three round trips), and its
        // drop warns on a lost connection.
        SilenceGuard guard(driver);
        const bool ok = q.exec(values.isEmpty() ? sql : Inline(driver, sql, values));
        if (guard.Fired()) {
            *error = SilenceText();
            return false;
        }
        if (!ok) {
            tLastState = q.lastError().nativeErrorCode();
            *error = ErrorText(q.lastError());
        }
        return ok;
    }
    if (!q.prepare(sql)) {
        *error = ErrorText(q.lastError());
        return false;
    }
    for (const QVariant &v : values) q.addBindValue(v);
    if (!q.exec()) {
        *error = ErrorText(q.lastError());
        return false;
    }
    return true;
}

bool Select(QSqlDatabase db, QSqlQuery &q, const QString &sql, const QVariantList &values,
            QString *error) {
    if (!db.isOpen() && !db.open()) {
        *error = ErrorText(db.lastError());
        return false;
    }
    // A server's rows all come with the answer, inside the statement's
    // bound; forward-only would fetch them one by one afterwards.
    q.setForwardOnly(db.driverName() != "QPSQL");
    return Exec(q, sql, values, error);
}

bool InTransaction(QSqlDatabase db, const std::function<bool(QString *)> &begin,
                   const std::function<bool(QSqlQuery &, QString *)> &body, QString *error) {
    QString why;
    if (!begin(&why)) {
        *error = why;
        return false;
    }
    QSqlQuery q(db);
    if (body(q, &why) && Exec(q, "COMMIT", {}, &why)) return true;
    const QString state = tLastState;
    QString ignored;  // the first reason is the one to report
    QSqlQuery rollback(db);
    if (db.isOpen()) Exec(rollback, "ROLLBACK", {}, &ignored);
    tLastState = state;
    *error = why;
    return false;
}

QString Placeholders(int count) {
    QStringList marks;
    for (int n = 0; n < count; ++n) marks << "?";
    return "(" + marks.join(", ") + ")";
}

WhereClause MakeWhere(const Filter &f, const QString &serial) {
    QStringList terms;
    WhereClause w;
    if (f.since.isValid()) {
        terms << "r.started >= ?";
        w.values << UtcText(f.since);
    }
    if (f.until.isValid()) {
        terms << "r.started < ?";
        w.values << UtcText(f.until);
    }
    if (!f.station.isEmpty()) {
        terms << "r.station = ?";
        w.values << f.station;
    }
    if (!f.serial.isEmpty()) {
        terms << serial + " = ?";
        w.values << f.serial;
    }
    if (f.verdict) {
        terms << "r.verdict = ?";
        w.values << QString(core::VerdictName(*f.verdict));
    }
    if (f.slot) {
        terms << "r.slot = ?";
        w.values << *f.slot;
    }
    if (!f.partNumber.isEmpty()) {
        terms << "r.part_number = ?";
        w.values << f.partNumber;
    }
    w.sql = terms.isEmpty() ? QString("1 = 1") : terms.join(" AND ");
    return w;
}

}  // namespace results
