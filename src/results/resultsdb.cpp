#include "resultsdb.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlField>
#include <QSqlQuery>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QUrl>
#include <QUrlQuery>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "folders.h"
#include "pgcopy.h"
#include "timetext.h"

namespace results {

namespace {

using core::ItemResult;
using core::Verdict;

const char *const kSslModes[] = {"disable", "allow", "prefer", "require", "verify-ca", "verify-full"};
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

// The statement bound of a schema migration on a server, which may rewrite
// a large table once.
const int kMigrationStatementMs = 300000;

// Times are stored as fixed-width UTC text to the millisecond, which sorts
// as it compares in SQLite and casts to TIMESTAMPTZ in PostgreSQL.
QString TimeText(const QDateTime &t) {
    return UtcText(t);
}

core::RunRecord::Time FromDateTime(const QDateTime &t) {
    return core::RunRecord::Time(std::chrono::milliseconds(t.toMSecsSinceEpoch()));
}

// A time column as either engine returns it.
QDateTime ReadTime(const QVariant &v) {
    if (v.isNull()) return {};
    if (v.typeId() == QMetaType::QDateTime) return v.toDateTime().toUTC();
    QString text = v.toString().trimmed();
    text.replace(' ', 'T');
    if (text.endsWith("+00")) text.chop(3), text += 'Z';
    QDateTime t = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (!t.isValid()) t = QDateTime::fromString(text, Qt::ISODate);
    return t.toUTC();
}

// A database's message as the operator reads it: its first line, without
// PostgreSQL's severity word, which says nothing the message does not.
QString MessageText(QString text) {
    text = text.trimmed();
    if (text.isEmpty()) text = "unknown database error";
    text = text.split('\n').first().trimmed();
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

// The SQLSTATE of the last failed statement in this thread (empty when it
// failed without one: no connection, no answer), read by StoreBatch to
// tell a refused record from a server that could not take it.
thread_local QString tLastState;

// Whether an error says that the database refuses what was sent, so that
// sending it again fails the same way: a data exception (22, e.g. text the
// server's encoding cannot hold), an integrity violation (23) or a syntax
// or access rule (42), but not a role that lacks a privilege (42501), which
// an administrator mends. Connection (08), resources (53), operator
// intervention (57, time-outs), locks (55) and everything else may pass
// later.
bool RefusesContent(const QString &state) {
    if (state.size() != 5 || state == "42501") return false;
    return state.startsWith("22") || state.startsWith("23") || state.startsWith("42");
}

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

// How long the program waits for an answer from the server; longer while
// a migration runs.
thread_local int tSilenceMs = kServerSilenceMs;

// Watches one statement (with its rows) on a server connection.
class SilenceGuard {
  public:
    explicit SilenceGuard(const QSqlDriver *driver) {
        const int fd = PgSocket(driver);
        if (fd >= 0) id_ = SilenceWatch::Get().Arm(fd, tSilenceMs);
    }
    ~SilenceGuard() { Fired(); }
    bool Fired() {
        if (id_) fired_ = SilenceWatch::Get().Disarm(id_);
        id_ = 0;
        return fired_;
    }

  private:
    quint64 id_ = 0;
    bool fired_ = false;
};

QString SilenceText() {
    return QString("no answer from the server within %1 s").arg(tSilenceMs / 1000);
}

// A value as a literal of the connection's SQL (NULL for a null value).
// The kinds a record holds are written here directly, which costs a tenth
// of the driver's general way; text with a backslash goes the driver's way,
// which knows whether the server takes backslashes as escapes.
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

// Runs one statement (with `values` for its ?s). Never calls into a
// connection that is already lost (Qt would only print a warning), and on
// a server never waits longer than the silence bound.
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

ItemResult ParseItemResult(const QString &name) {
    for (ItemResult r : {ItemResult::Passed, ItemResult::Failed})
        if (name == core::ItemResultName(r)) return r;
    return ItemResult::NotRun;
}

// A null QString is bound as SQL NULL; a text column that is only empty
// must get "".
QString NotNull(const QString &text) { return text.isNull() ? QString("") : text; }

QString JoinInts(const std::vector<int> &values) {
    QStringList parts;
    for (int v : values) parts << QString::number(v);
    return NotNull(parts.join(','));
}

// The column types that differ between the engines; everything else is
// the same text for both.
struct Types {
    const char *time, *boolean, *json;
    const char *day;  // the UTC day of time column X as YYYY-MM-DD
    bool postgres;  // a server; otherwise the local file (SQLite), which holds the outbox
                    // of store and forward
};
const Types kSqliteTypes{"TEXT", "INTEGER", "TEXT", "substr(X, 1, 10)", false};
const Types kPostgresTypes{"TIMESTAMPTZ", "BOOLEAN", "JSONB",
                           "to_char(X AT TIME ZONE 'UTC', 'YYYY-MM-DD')", true};

QString Day(const Types &t, const QString &column) { return QString(t.day).replace("X", column); }

// The tallies that let a summary add up days instead of runs. Triggers keep
// them in the transaction that stores a run, whatever way the run is
// inserted (one record, a forwarder's batch, the benchmark's fill); the
// program never changes or deletes a stored run. Days are UTC days.
//   day_counts    runs by verdict per day and station;
//   cable_first   each cable's first run with a verdict OK or NG (the
//                 earliest; the smaller run id on a tie), moved when an
//                 earlier run of the cable arrives late;
//   day_first     those first runs per day and station, and how many of
//                 them were OK (first-pass yield);
//   day_failures  NG runs per day, station, and first failed item with its
//                 last caption (the "first fail" Pareto).
std::vector<QString> TallySteps(const Types &t) {
    auto day = [&](const char *column) { return Day(t, column); };
    std::vector<QString> steps{
        "CREATE TABLE day_counts (day TEXT NOT NULL, station TEXT NOT NULL,"
        " runs BIGINT NOT NULL, ok BIGINT NOT NULL, ng BIGINT NOT NULL,"
        " cancelled BIGINT NOT NULL, PRIMARY KEY (day, station))",
        QString("CREATE TABLE cable_first (serial TEXT PRIMARY KEY, started %1 NOT NULL,"
                " run_id TEXT NOT NULL, verdict TEXT NOT NULL, station TEXT NOT NULL)")
            .arg(t.time),
        "CREATE TABLE day_first (day TEXT NOT NULL, station TEXT NOT NULL,"
        " cables BIGINT NOT NULL, first_ok BIGINT NOT NULL, PRIMARY KEY (day, station))",
        "CREATE TABLE day_failures (day TEXT NOT NULL, station TEXT NOT NULL,"
        " idx INTEGER NOT NULL, step TEXT NOT NULL, runs BIGINT NOT NULL,"
        " PRIMARY KEY (day, station, idx, step))",
    };
    // The triggers come before the tallies of the runs already stored: on
    // a server, creating them locks out new runs until the migration
    // commits, so none is missed or counted twice.
    if (t.postgres) {
        steps.insert(steps.end(), {
            "CREATE OR REPLACE FUNCTION cabletest_tally_run() RETURNS trigger"
            " LANGUAGE plpgsql AS $$ BEGIN"
            " INSERT INTO day_counts AS c (day, station, runs, ok, ng, cancelled) VALUES (" +
                day("NEW.started") +
                ", NEW.station, 1, (NEW.verdict = 'OK')::int, (NEW.verdict = 'NG')::int,"
                " (NEW.verdict = 'cancelled')::int)"
                " ON CONFLICT (day, station) DO UPDATE SET runs = c.runs + 1, ok = c.ok + EXCLUDED.ok,"
                " ng = c.ng + EXCLUDED.ng, cancelled = c.cancelled + EXCLUDED.cancelled;"
                " IF NEW.verdict IN ('OK', 'NG') AND NEW.cable_serial <> '' THEN"
                " INSERT INTO cable_first AS f (serial, started, run_id, verdict, station)"
                " VALUES (NEW.cable_serial, NEW.started, NEW.run_id, NEW.verdict, NEW.station)"
                " ON CONFLICT (serial) DO UPDATE SET started = EXCLUDED.started,"
                " run_id = EXCLUDED.run_id, verdict = EXCLUDED.verdict, station = EXCLUDED.station"
                " WHERE EXCLUDED.started < f.started"
                " OR (EXCLUDED.started = f.started AND EXCLUDED.run_id < f.run_id);"
                " END IF; RETURN NULL; END $$",
            "CREATE TRIGGER runs_tally AFTER INSERT ON runs FOR EACH ROW"
            " EXECUTE FUNCTION cabletest_tally_run()",
            "CREATE OR REPLACE FUNCTION cabletest_tally_first() RETURNS trigger"
            " LANGUAGE plpgsql AS $$ BEGIN"
            " IF TG_OP = 'UPDATE' THEN"
            " UPDATE day_first SET cables = cables - 1,"
            " first_ok = first_ok - (OLD.verdict = 'OK')::int WHERE day = " +
                day("OLD.started") +
                " AND station = OLD.station; END IF;"
                " INSERT INTO day_first AS d (day, station, cables, first_ok) VALUES (" +
                day("NEW.started") +
                ", NEW.station, 1, (NEW.verdict = 'OK')::int) ON CONFLICT (day, station)"
                " DO UPDATE SET cables = d.cables + 1, first_ok = d.first_ok + EXCLUDED.first_ok;"
                " RETURN NULL; END $$",
            "CREATE TRIGGER cable_first_tally AFTER INSERT OR UPDATE ON cable_first FOR EACH ROW"
            " EXECUTE FUNCTION cabletest_tally_first()",
            // Once per statement over the rows it added: a forwarder's
            // multi-row insert puts all items of a run in view of every row
            // trigger, so a row trigger would take the later failures of the
            // same statement for ones counted before. Each NG run's lowest
            // failed item among the added rows counts unless an earlier
            // statement stored a lower one; one stored before at a higher
            // item is taken back.
            "CREATE OR REPLACE FUNCTION cabletest_tally_failure() RETURNS trigger"
            " LANGUAGE plpgsql AS $$ DECLARE first RECORD; run RECORD; before RECORD; BEGIN"
            " FOR first IN SELECT DISTINCT ON (a.run_id) a.run_id, a.idx, a.last_caption"
            " FROM added a WHERE a.result = 'failed' ORDER BY a.run_id, a.idx LOOP"
            " SELECT started, station INTO run FROM runs"
            " WHERE run_id = first.run_id AND verdict = 'NG';"
            " IF NOT FOUND THEN CONTINUE; END IF;"
            " SELECT i.idx, i.last_caption INTO before FROM items i WHERE i.run_id = first.run_id"
            " AND i.result = 'failed' AND NOT EXISTS (SELECT 1 FROM added a"
            " WHERE a.run_id = i.run_id AND a.idx = i.idx) ORDER BY i.idx LIMIT 1;"
            " IF FOUND THEN"
            " IF before.idx < first.idx THEN CONTINUE; END IF;"
            " UPDATE day_failures SET runs = runs - 1 WHERE day = " +
                day("run.started") +
                " AND station = run.station AND idx = before.idx AND step = before.last_caption;"
                " END IF;"
                " INSERT INTO day_failures AS f (day, station, idx, step, runs) VALUES (" +
                day("run.started") +
                ", run.station, first.idx, first.last_caption, 1)"
                " ON CONFLICT (day, station, idx, step) DO UPDATE SET runs = f.runs + 1;"
                " END LOOP; RETURN NULL; END $$",
            "CREATE TRIGGER items_first_failure AFTER INSERT ON items REFERENCING NEW TABLE AS added"
            " FOR EACH STATEMENT EXECUTE FUNCTION cabletest_tally_failure()",
        });
    } else {
        steps.insert(steps.end(), {
            "CREATE TRIGGER runs_tally AFTER INSERT ON runs BEGIN"
            " INSERT INTO day_counts (day, station, runs, ok, ng, cancelled) VALUES (" +
                day("NEW.started") +
                ", NEW.station, 1, NEW.verdict = 'OK', NEW.verdict = 'NG',"
                " NEW.verdict = 'cancelled')"
                " ON CONFLICT (day, station) DO UPDATE SET runs = runs + 1, ok = ok + excluded.ok,"
                " ng = ng + excluded.ng, cancelled = cancelled + excluded.cancelled;"
                " INSERT INTO cable_first (serial, started, run_id, verdict, station)"
                " SELECT NEW.cable_serial, NEW.started, NEW.run_id, NEW.verdict, NEW.station"
                " WHERE NEW.verdict IN ('OK', 'NG') AND NEW.cable_serial <> ''"
                " ON CONFLICT (serial) DO UPDATE SET started = excluded.started,"
                " run_id = excluded.run_id, verdict = excluded.verdict, station = excluded.station"
                " WHERE excluded.started < cable_first.started OR"
                " (excluded.started = cable_first.started AND excluded.run_id < cable_first.run_id);"
                " END",
            "CREATE TRIGGER cable_first_added AFTER INSERT ON cable_first BEGIN"
            " INSERT INTO day_first (day, station, cables, first_ok) VALUES (" +
                day("NEW.started") +
                ", NEW.station, 1, NEW.verdict = 'OK') ON CONFLICT (day, station)"
                " DO UPDATE SET cables = cables + 1, first_ok = first_ok + excluded.first_ok; END",
            "CREATE TRIGGER cable_first_moved AFTER UPDATE ON cable_first BEGIN"
            " UPDATE day_first SET cables = cables - 1, first_ok = first_ok - (OLD.verdict = 'OK')"
            " WHERE day = " +
                day("OLD.started") +
                " AND station = OLD.station;"
                " INSERT INTO day_first (day, station, cables, first_ok) VALUES (" +
                day("NEW.started") +
                ", NEW.station, 1, NEW.verdict = 'OK') ON CONFLICT (day, station)"
                " DO UPDATE SET cables = cables + 1, first_ok = first_ok + excluded.first_ok; END",
            "CREATE TRIGGER items_first_failure AFTER INSERT ON items"
            " WHEN NEW.result = 'failed' AND NOT EXISTS (SELECT 1 FROM items j"
            " WHERE j.run_id = NEW.run_id AND j.result = 'failed' AND j.idx < NEW.idx) BEGIN"
            // A failed item after this one was the run's first so far.
            " UPDATE day_failures SET runs = runs - 1 WHERE (day, station, idx, step) IN"
            " (SELECT " +
                day("r.started") +
                ", r.station, i.idx, i.last_caption FROM runs r JOIN items i"
                " ON i.run_id = r.run_id WHERE r.run_id = NEW.run_id AND r.verdict = 'NG'"
                " AND i.result = 'failed' AND i.idx > NEW.idx ORDER BY i.idx LIMIT 1);"
                " INSERT INTO day_failures (day, station, idx, step, runs) SELECT " +
                day("r.started") +
                ", r.station, NEW.idx, NEW.last_caption, 1 FROM runs r"
                " WHERE r.run_id = NEW.run_id AND r.verdict = 'NG'"
                " ON CONFLICT (day, station, idx, step) DO UPDATE SET runs = runs + 1; END",
        });
    }
    steps.insert(steps.end(), {
        "INSERT INTO day_counts (day, station, runs, ok, ng, cancelled) SELECT " + day("started") +
            ", station, COUNT(*), SUM(CASE WHEN verdict = 'OK' THEN 1 ELSE 0 END),"
            " SUM(CASE WHEN verdict = 'NG' THEN 1 ELSE 0 END),"
            " SUM(CASE WHEN verdict = 'cancelled' THEN 1 ELSE 0 END) FROM runs GROUP BY " +
            day("started") + ", station",
        // Fills day_first through its trigger.
        "INSERT INTO cable_first (serial, started, run_id, verdict, station)"
        " SELECT r.cable_serial, r.started, r.run_id, r.verdict, r.station FROM runs r"
        " WHERE r.verdict IN ('OK', 'NG') AND r.cable_serial <> ''"
        " AND NOT EXISTS (SELECT 1 FROM runs p WHERE p.cable_serial = r.cable_serial"
        " AND p.started < r.started AND p.verdict IN ('OK', 'NG'))"
        " AND NOT EXISTS (SELECT 1 FROM runs p WHERE p.cable_serial = r.cable_serial"
        " AND p.started = r.started AND p.verdict IN ('OK', 'NG') AND p.run_id < r.run_id)",
        "INSERT INTO day_failures (day, station, idx, step, runs) SELECT " + day("r.started") +
            ", r.station, i.idx, i.last_caption, COUNT(*) FROM runs r JOIN items i"
            " ON i.run_id = r.run_id AND i.result = 'failed' WHERE r.verdict = 'NG'"
            " AND NOT EXISTS (SELECT 1 FROM items j WHERE j.run_id = r.run_id"
            " AND j.result = 'failed' AND j.idx < i.idx) GROUP BY " +
            day("r.started") + ", r.station, i.idx, i.last_caption",
    });
    return steps;
}

// Migration N takes the schema from version N to N + 1. A new database
// runs all of them, so every step is the path a real older file takes.
std::vector<QString> MigrationSteps(int from, const Types &t) {
    auto sub = [&](QString sql) {
        return sql.replace("$TIME", t.time).replace("$BOOL", t.boolean).replace("$JSON", t.json);
    };
    if (from == 0)
        return {
            "CREATE TABLE schema_version (version INTEGER NOT NULL)",
            "INSERT INTO schema_version (version) VALUES (0)",
            sub("CREATE TABLE runs ("
                " run_id TEXT PRIMARY KEY,"
                " started $TIME NOT NULL,"
                " ended $TIME NOT NULL,"
                " duration_ms BIGINT NOT NULL,"
                " program TEXT NOT NULL,"
                " version TEXT NOT NULL,"
                " station TEXT NOT NULL,"
                " operator TEXT NOT NULL,"
                " device_port TEXT NOT NULL,"
                " device_maps_to TEXT NOT NULL,"
                " connect_port TEXT NOT NULL,"
                " connect_maps_to TEXT NOT NULL,"
                " simulated $BOOL NOT NULL,"
                " fault_switches TEXT NOT NULL,"
                " opt_items TEXT NOT NULL,"
                " opt_signals TEXT NOT NULL,"
                " opt_write_eeprom $BOOL NOT NULL,"
                " opt_sound $BOOL NOT NULL,"
                " verdict TEXT NOT NULL,"
                " report $JSON)"),
            "CREATE TABLE items ("
            " run_id TEXT NOT NULL REFERENCES runs (run_id) ON DELETE CASCADE,"
            " idx INTEGER NOT NULL,"
            " idle_caption TEXT NOT NULL,"
            " result TEXT NOT NULL,"
            " duration_ms BIGINT NOT NULL,"
            " last_caption TEXT NOT NULL,"
            " PRIMARY KEY (run_id, idx))",
            "CREATE TABLE transfer_faults ("
            " run_id TEXT NOT NULL,"
            " idx INTEGER NOT NULL,"
            " n INTEGER NOT NULL,"
            " direction TEXT NOT NULL,"
            " attempt INTEGER NOT NULL,"
            " written INTEGER NOT NULL,"
            " received INTEGER NOT NULL,"
            " byte_offset INTEGER NOT NULL,"
            " expected INTEGER NOT NULL,"
            " received_byte INTEGER NOT NULL,"
            " PRIMARY KEY (run_id, idx, n),"
            " FOREIGN KEY (run_id, idx) REFERENCES items (run_id, idx) ON DELETE CASCADE)",
            "CREATE INDEX runs_started ON runs (started)",
        };
    if (from == 1)
        return {
            // The cable identity and the failure reason, and the outbox mark
            // of store and forward.
            "ALTER TABLE runs ADD COLUMN cable_node TEXT",
            "ALTER TABLE runs ADD COLUMN cable_id_path TEXT",
            "ALTER TABLE runs ADD COLUMN cable_vid TEXT",
            "ALTER TABLE runs ADD COLUMN cable_pid TEXT",
            "ALTER TABLE runs ADD COLUMN cable_serial TEXT",
            sub("ALTER TABLE runs ADD COLUMN forwarded $TIME"),
            "ALTER TABLE items ADD COLUMN reason TEXT",
            // A cable's first run and "what happened to cable X"; counts by
            // verdict and the runs that can hold a failed item. Both cover
            // the first-pass query, so it reads no table row.
            "CREATE INDEX runs_serial ON runs (cable_serial, started, verdict, run_id)",
            "CREATE INDEX runs_verdict ON runs (verdict, started, cable_serial, run_id)",
            "CREATE INDEX runs_station ON runs (station, started)",
            // The list's order (newest first, run id on a tie) from the index.
            "DROP INDEX runs_started",
            "CREATE INDEX runs_started ON runs (started, run_id)",
            "CREATE INDEX runs_waiting ON runs (started) WHERE forwarded IS NULL",
            "CREATE INDEX items_failed ON items (run_id, idx) WHERE result = 'failed'",
        };
    if (from == 2) {
        std::vector<QString> steps;
        if (!t.postgres)
            steps = {
                // A received byte that is not known is NULL (as in the report),
                // not -1. SQLite cannot drop NOT NULL in place: the table is
                // made anew.
                "CREATE TABLE transfer_faults_v3 ("
                " run_id TEXT NOT NULL,"
                " idx INTEGER NOT NULL,"
                " n INTEGER NOT NULL,"
                " direction TEXT NOT NULL,"
                " attempt INTEGER NOT NULL,"
                " written INTEGER NOT NULL,"
                " received INTEGER NOT NULL,"
                " byte_offset INTEGER NOT NULL,"
                " expected INTEGER NOT NULL,"
                " received_byte INTEGER,"
                " PRIMARY KEY (run_id, idx, n),"
                " FOREIGN KEY (run_id, idx) REFERENCES items (run_id, idx) ON DELETE CASCADE)",
                "INSERT INTO transfer_faults_v3 SELECT run_id, idx, n, direction, attempt, written,"
                " received, byte_offset, expected,"
                " CASE WHEN received_byte < 0 THEN NULL ELSE received_byte END FROM transfer_faults",
                "DROP TABLE transfer_faults",
                "ALTER TABLE transfer_faults_v3 RENAME TO transfer_faults",
                // The outbox: records the server refused for their content, and
                // the last reason forwarding failed.
                "CREATE TABLE forward_set_aside ("
                " run_id TEXT PRIMARY KEY REFERENCES runs (run_id) ON DELETE CASCADE,"
                " reason TEXT NOT NULL,"
                " at TEXT NOT NULL)",
                "CREATE TABLE forward_error ("
                " id INTEGER PRIMARY KEY CHECK (id = 1),"
                " reason TEXT NOT NULL,"
                " since TEXT NOT NULL)",
            };
        else
            steps = {
                "ALTER TABLE transfer_faults ALTER COLUMN received_byte DROP NOT NULL",
                "UPDATE transfer_faults SET received_byte = NULL WHERE received_byte < 0",
                // The outbox mark is the local file's; a server has no use for it.
                "DROP INDEX IF EXISTS runs_waiting",
                "ALTER TABLE runs DROP COLUMN IF EXISTS forwarded",
            };
        // The day tallies of the summaries, on the server too (where the
        // forwarder's batches feed them through the same triggers).
        const std::vector<QString> tallies = TallySteps(t);
        steps.insert(steps.end(), tallies.begin(), tallies.end());
        return steps;
    }
    if (from == 3)
        return {
            // The test slot of a station with several, and the reason of a
            // run that ended without a verdict of its own (verdict 'error').
            "ALTER TABLE runs ADD COLUMN slot INTEGER",
            "ALTER TABLE runs ADD COLUMN slot_name TEXT",
            "ALTER TABLE runs ADD COLUMN reason TEXT",
            "CREATE INDEX runs_slot ON runs (slot, started)",
        };
    if (from == 4 && t.postgres) {
        // The server's run tallies once per statement instead of once per
        // row: a forwarder's batch of 256 runs updates each day's tally row
        // once, and the rows of every tally in one order (day and station,
        // then serial number), so that batches of different stations that
        // share tally rows wait for each other rather than deadlock.
        auto day = [&](const char *column) { return Day(t, column); };
        // The cables' first runs in the transition table `added`, counted
        // into their days.
        const QString addFirsts =
            "INSERT INTO day_first AS d (day, station, cables, first_ok) SELECT " +
            day("a.started") +
            ", a.station, COUNT(*), COUNT(*) FILTER (WHERE a.verdict = 'OK') FROM added a"
            " GROUP BY 1, 2 ORDER BY 1, 2 ON CONFLICT (day, station)"
            " DO UPDATE SET cables = d.cables + EXCLUDED.cables,"
            " first_ok = d.first_ok + EXCLUDED.first_ok;";
        return {
            "DROP TRIGGER runs_tally ON runs",
            "DROP FUNCTION cabletest_tally_run()",
            "DROP TRIGGER cable_first_tally ON cable_first",
            "DROP FUNCTION cabletest_tally_first()",
            "CREATE FUNCTION cabletest_tally_runs() RETURNS trigger"
            " LANGUAGE plpgsql AS $$ BEGIN"
            " INSERT INTO day_counts AS c (day, station, runs, ok, ng, cancelled) SELECT " +
                day("a.started") +
                ", a.station, COUNT(*), COUNT(*) FILTER (WHERE a.verdict = 'OK'),"
                " COUNT(*) FILTER (WHERE a.verdict = 'NG'),"
                " COUNT(*) FILTER (WHERE a.verdict = 'cancelled') FROM added a"
                " GROUP BY 1, 2 ORDER BY 1, 2"
                " ON CONFLICT (day, station) DO UPDATE SET runs = c.runs + EXCLUDED.runs,"
                " ok = c.ok + EXCLUDED.ok, ng = c.ng + EXCLUDED.ng,"
                " cancelled = c.cancelled + EXCLUDED.cancelled;"
                // Each cable's earliest run among the added ones.
                " INSERT INTO cable_first AS f (serial, started, run_id, verdict, station)"
                " SELECT DISTINCT ON (a.cable_serial) a.cable_serial, a.started, a.run_id,"
                " a.verdict, a.station FROM added a"
                " WHERE a.verdict IN ('OK', 'NG') AND a.cable_serial <> ''"
                " ORDER BY a.cable_serial, a.started, a.run_id"
                " ON CONFLICT (serial) DO UPDATE SET started = EXCLUDED.started,"
                " run_id = EXCLUDED.run_id, verdict = EXCLUDED.verdict, station = EXCLUDED.station"
                " WHERE EXCLUDED.started < f.started"
                " OR (EXCLUDED.started = f.started AND EXCLUDED.run_id < f.run_id);"
                " RETURN NULL; END $$",
            "CREATE TRIGGER runs_tally AFTER INSERT ON runs REFERENCING NEW TABLE AS added"
            " FOR EACH STATEMENT EXECUTE FUNCTION cabletest_tally_runs()",
            // A cable's first run that arrives adds to its day; one that
            // moves to an earlier run leaves its old day for the new one.
            "CREATE FUNCTION cabletest_tally_first_added() RETURNS trigger"
            " LANGUAGE plpgsql AS $$ BEGIN " +
                addFirsts + " RETURN NULL; END $$",
            "CREATE TRIGGER cable_first_added AFTER INSERT ON cable_first"
            " REFERENCING NEW TABLE AS added"
            " FOR EACH STATEMENT EXECUTE FUNCTION cabletest_tally_first_added()",
            "CREATE FUNCTION cabletest_tally_first_moved() RETURNS trigger"
            " LANGUAGE plpgsql AS $$ BEGIN"
            " UPDATE day_first AS d SET cables = d.cables - o.cables, first_ok = d.first_ok - o.ok"
            " FROM (SELECT " +
                day("r.started") +
                " AS day, r.station, COUNT(*) AS cables,"
                " COUNT(*) FILTER (WHERE r.verdict = 'OK') AS ok FROM removed r GROUP BY 1, 2) o"
                " WHERE d.day = o.day AND d.station = o.station; " +
                addFirsts + " RETURN NULL; END $$",
            "CREATE TRIGGER cable_first_moved AFTER UPDATE ON cable_first"
            " REFERENCING OLD TABLE AS removed NEW TABLE AS added"
            " FOR EACH STATEMENT EXECUTE FUNCTION cabletest_tally_first_moved()",
        };
    }
    return {};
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

// The WHERE clause of a filter over runs aliased r, with its values.
struct WhereClause {
    QString sql;
    QVariantList values;
};

// `serial` is the serial number column, or NULL where the schema has none.
WhereClause MakeWhere(const Filter &f, const QString &serial = "r.cable_serial") {
    QStringList terms;
    WhereClause w;
    if (f.since.isValid()) {
        terms << "r.started >= ?";
        w.values << TimeText(f.since);
    }
    if (f.until.isValid()) {
        terms << "r.started < ?";
        w.values << TimeText(f.until);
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
    w.sql = terms.isEmpty() ? QString("1 = 1") : terms.join(" AND ");
    return w;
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

QString Location::Display() const {
    switch (kind) {
        case None:
            return "none";
        case Sqlite:
            return "sqlite:" + path;
        case Postgres: {
            // Escaped as a URL again, so that the text parses back to the same
            // place: "my db" as my%20db, "post@gres" as post%40gres, an IPv6
            // host in brackets.
            QString text = "postgresql://";
            if (!user.isEmpty()) text += QString::fromLatin1(QUrl::toPercentEncoding(user)) + "@";
            text += host.contains(':') ? "[" + host + "]" : host;
            text += ":" + QString::number(port) + "/" +
                    QString::fromLatin1(QUrl::toPercentEncoding(database));
            if (!sslMode.isEmpty()) text += "?sslmode=" + sslMode;
            return text;
        }
    }
    return {};
}

QString DefaultSqlitePath() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericDataLocation) +
           "/cabletest/results.db";
}

bool ParseLocation(const QString &text, Location *location, QString *error) {
    Location l;
    if (text.isEmpty()) {
        l.kind = Location::Sqlite;
        l.path = DefaultSqlitePath();
    } else if (text == "none") {
        l.kind = Location::None;
    } else if (text.startsWith("sqlite:")) {
        QString path = text.mid(7);
        if (path.isEmpty()) {
            *error = "sqlite: needs a file name, as in sqlite:/var/lib/cabletest/results.db";
            return false;
        }
        // SQLite takes ":memory:" (and other names with a leading colon) for
        // a database that is gone when the program ends; records stored there
        // would be lost, so only a plain path names a file.
        if (path.startsWith(':')) {
            *error = QString("sqlite:%1 names no file (records stored there are lost at exit); "
                             "give a path, as in sqlite:/var/lib/cabletest/results.db")
                         .arg(path);
            return false;
        }
        if (path.startsWith("~/")) path = QDir::homePath() + path.mid(1);
        l.kind = Location::Sqlite;
        l.path = QFileInfo(path).absoluteFilePath();
    } else if (text.startsWith("postgresql://") || text.startsWith("postgres://")) {
        const QUrl url(text, QUrl::StrictMode);
        if (!url.isValid()) {
            // The text may hold a password: it is not repeated.
            *error = "not a valid postgresql:// URL";
            return false;
        }
        const QUrlQuery query(url);
        bool passwordParameter = false;
        for (const auto &[key, value] : query.queryItems(QUrl::FullyDecoded))
            passwordParameter = passwordParameter || key.compare("password", Qt::CaseInsensitive) == 0;
        if (passwordParameter || !url.password().isEmpty() ||
            text.section('/', 2, 2).section('@', 0, -2).contains(':')) {
            *error =
                "the results URL must not hold a password; give it in PGPASSWORD or ~/.pgpass";
            return false;
        }
        l.kind = Location::Postgres;
        l.user = url.userName(QUrl::FullyDecoded);
        l.host = url.host(QUrl::FullyDecoded);
        l.port = url.port(5432);
        l.database = url.path(QUrl::FullyDecoded).mid(1);
        // Messages show the URL without its query, which is all a password
        // parameter's cousins could hide in.
        const QString shown = url.toString(QUrl::RemovePassword | QUrl::RemoveQuery);
        if (l.host.isEmpty() || l.database.isEmpty() || url.path().mid(1).contains('/') ||
            !url.fragment().isEmpty()) {
            *error = QString("'%1': use postgresql://USER@HOST:PORT/DATABASE").arg(shown);
            return false;
        }
        if (l.port < 1 || l.port > 65535) {
            *error = QString("'%1': the port must be 1 to 65535").arg(shown);
            return false;
        }
        for (const auto &[key, value] : query.queryItems(QUrl::FullyDecoded)) {
            const bool known = std::find(std::begin(kSslModes), std::end(kSslModes), value) !=
                               std::end(kSslModes);
            if (key != "sslmode" || !known) {
                *error = QString("'%1': the only parameter taken is sslmode=disable|allow|prefer|"
                                 "require|verify-ca|verify-full")
                             .arg(shown);
                return false;
            }
            l.sslMode = value;
        }
    } else {
        *error = QString("unknown results database '%1': use none, sqlite:PATH or "
                         "postgresql://USER@HOST:PORT/DATABASE")
                     .arg(text.contains('@') ? text.section('@', -1) : text);
        return false;
    }
    *location = l;
    return true;
}

Filter DayFilter(const QDate &day) {
    Filter f;
    f.since = day.startOfDay().toUTC();
    f.until = day.addDays(1).startOfDay().toUTC();
    return f;
}

namespace {
std::optional<double> Yield(qint64 firstPassOk, qint64 cables) {
    if (cables == 0) return std::nullopt;
    return double(firstPassOk) / double(cables);
}
}  // namespace

std::optional<double> Summary::FirstPassYield() const { return Yield(firstPassOk, cables); }
std::optional<double> SlotYield::FirstPassYield() const { return Yield(firstPassOk, cables); }

ResultsDb::ResultsDb(Location location, QString connectionName)
    : location_(std::move(location)), connectionName_(std::move(connectionName)) {}

ResultsDb::~ResultsDb() {
    sqlitePrepared_.clear();  // before the connection goes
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
                                ? plat::MakeFolders(QFile::encodeName(file.absolutePath()).toStdString(),
                                                    &failed)
                                : 0) {
            *error = QString("cannot create the folder %1: %2")
                         .arg(QFile::decodeName(failed.c_str()), QString::fromLocal8Bit(std::strerror(err)));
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
        db.setHostName(location_.host);
        db.setPort(location_.port);
        db.setDatabaseName(location_.database);
        if (!location_.user.isEmpty()) db.setUserName(location_.user);
        QString options = ServerOptions(kServerStatementMs);
        if (!location_.sslMode.isEmpty()) options += ";sslmode=" + location_.sslMode;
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

namespace {

// Runs `body` in one write transaction, once: on SQLite the busy time-out
// (kSqliteBusyMs) is the whole wait for a lock another program holds.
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

}  // namespace

namespace {

QString NewerSchemaText(int found) {
    return QString("the database has schema version %1, newer than this program's %2; "
                   "update the program")
        .arg(found)
        .arg(kSchemaVersion);
}

// The tables of every schema version so far.
const char *const kOurTables[] = {"schema_version", "runs",        "items",     "transfer_faults",
                                  "day_counts",     "cable_first", "day_first", "day_failures"};

}  // namespace

// 0 for a database without any of our tables (a new one), else the
// version of our schema. A database that holds tables but not our
// schema_version is someone else's: it is refused, and nothing is written
// to it. Writes nothing.
bool ResultsDb::ReadSchemaVersion(int *version, QString *error) {
    QSqlDatabase db = Db();
    const bool sqlite = location_.kind == Location::Sqlite;
    auto foreign = [&] {
        foreign_ = true;
        *error = (sqlite ? location_.path : location_.Display()) +
                 " is not a cabletest results database";
        return false;
    };
    QSqlQuery q(db);
    q.setForwardOnly(sqlite);  // a server's rows come within the statement's bound
    // An SQLite file belongs to one program: any table at all makes it
    // someone else's. A server database may hold other programs' tables
    // beside ours.
    // Through Exec(), so that a server that stops answering here is given
    // up on within the bound of every statement.
    if (!Exec(q,
              sqlite ? "SELECT name FROM sqlite_master WHERE type = 'table'"
                     : "SELECT table_name FROM information_schema.tables"
                       " WHERE table_schema = current_schema()",
              {}, error)) {
        if (sqlite && (q.lastError().nativeErrorCode().toInt() & 0xff) == 26) return foreign();  // SQLITE_NOTADB
        return false;
    }
    QStringList tables;
    while (q.next()) tables << q.value(0).toString();
    const bool any = std::any_of(tables.begin(), tables.end(), [&](const QString &t) {
        return sqlite ? !t.startsWith("sqlite_")
                      : std::find(std::begin(kOurTables), std::end(kOurTables), t) != std::end(kOurTables);
    });
    if (!any) {
        *version = 0;
        return true;
    }
    if (!tables.contains("schema_version")) return foreign();
    if (!Exec(q, "SELECT version FROM schema_version", {}, error)) {
        // Busy, or a server that stopped answering: the reason stands.
        if (IsBusy(q.lastError()) || (!sqlite && tLastState.isEmpty())) return false;
        return foreign();
    }
    bool number = false;
    const int found = q.next() ? q.value(0).toInt(&number) : 0;
    // A table of that common name alone does not make it ours: every
    // version of ours has runs (a newer one is refused as newer).
    if (!number || found < 1 || q.next() || (found <= kSchemaVersion && !tables.contains("runs")))
        return foreign();
    *version = found;
    return true;
}

bool ResultsDb::CheckSchema(QString *error) {
    int found = 0;
    if (!ReadSchemaVersion(&found, error)) return false;
    if (found == 0) {
        *error = location_.kind == Location::Sqlite ? "no results stored yet (the file is empty)"
                                                     : "no results stored yet";
        return false;
    }
    if (found > kSchemaVersion) {
        *error = NewerSchemaText(found);
        return false;
    }
    schemaVersion_ = found;
    return true;
}

QString ResultsDb::Column(const QString &column) const {
    // Added by version 2.
    static const QStringList kSince2{"cable_node", "cable_id_path", "cable_vid", "cable_pid",
                                     "cable_serial", "forwarded", "reason"};
    const QString name = column.section('.', -1);
    if (schemaVersion_ < 2 && kSince2.contains(name)) return "NULL";
    static const QStringList kSince4{"slot", "slot_name"};
    if (schemaVersion_ < 4 && (kSince4.contains(name) || column == "runs.reason")) return "NULL";
    // The sent mark is the local file's; a server's schema has none.
    if (name == "forwarded" && location_.kind == Location::Postgres) return "NULL";
    return column;
}

QStringList ResultsDb::LaterRunColumns() const {
    QStringList columns;
    for (const char *name :
         {"cable_node", "cable_id_path", "cable_vid", "cable_pid", "cable_serial", "forwarded"})
        columns << Column(name);
    columns << Column("slot") << Column("slot_name") << Column("runs.reason");
    return columns;
}

// Switching a file to WAL mode needs it to this connection alone, and SQLite
// answers "database is locked" at once, without its busy wait, while another
// program has the file open: several testers that store their first runs
// into a new file at once. The mode is kept in the file, so one switch
// serves them all: the others try again until it is made or the busy
// time-out has passed.
bool ResultsDb::UseWriteAheadLog(QSqlQuery &q, QString *error) {
    const auto deadline =
        std::chrono::steady_clock::now() + std::chrono::milliseconds(kSqliteBusyMs);
    while (!Exec(q, "PRAGMA journal_mode=WAL", {}, error)) {
        if (!IsBusy(q.lastError())) return false;
        if (std::chrono::steady_clock::now() >= deadline) {
            locked_ = true;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    q.finish();
    return true;
}

bool ResultsDb::EnsureSchema(QString *error) {
    QSqlDatabase db = Db();
    {
        // The usual case, a current schema, needs no write lock.
        int found = 0;
        if (!ReadSchemaVersion(&found, error)) return false;
        QSqlQuery q(db);
        if (location_.kind == Location::Sqlite &&
            (!UseWriteAheadLog(q, error) || !Exec(q, "PRAGMA synchronous=FULL", {}, error) ||
             !Exec(q, "PRAGMA foreign_keys=ON", {}, error)))
            return false;
        if (found == kSchemaVersion) {
            schemaVersion_ = kSchemaVersion;
            return true;
        }
    }
    const Types &types = location_.kind == Location::Sqlite ? kSqliteTypes : kPostgresTypes;
    auto begin = [this](QString *why) { return BeginWrite(why); };
    // A migration may rewrite a large table once: its statements get a
    // longer bound than the usual ones.
    const int silenceMs = tSilenceMs;
    tSilenceMs = kMigrationStatementMs + 2000;
    const bool ok = InTransaction(
        db, begin,
        [&](QSqlQuery &q, QString *why) {
            // Two programs that open a new or older database at once: the
            // second waits here and then finds the work done.
            if (location_.kind == Location::Postgres &&
                (!Exec(q, QString("SET LOCAL statement_timeout = %1").arg(kMigrationStatementMs),
                       {}, why) ||
                 !Exec(q, "SELECT pg_advisory_xact_lock(7140715001)", {}, why)))
                return false;
            int found = 0;
            if (!ReadSchemaVersion(&found, why)) return false;
            if (found > kSchemaVersion) {
                *why = NewerSchemaText(found);
                return false;
            }
            for (int v = found; v < kSchemaVersion; ++v) {
                QString reason;
                for (const QString &sql : MigrationSteps(v, types))
                    if (!Exec(q, sql, {}, &reason)) {
                        *why = QString("migration to schema version %1 failed: %2")
                                   .arg(v + 1)
                                   .arg(reason);
                        return false;
                    }
                if (!Exec(q, QString("UPDATE schema_version SET version = %1").arg(v + 1), {},
                          why))
                    return false;
            }
            return true;
        },
        error);
    tSilenceMs = silenceMs;
    if (ok) schemaVersion_ = kSchemaVersion;
    return ok;
}

namespace {

// The columns of the three tables of a record, in the order of the values
// below.
const QStringList kRunColumns{"run_id", "started", "ended", "duration_ms", "program", "version",
                              "station", "operator", "device_port", "device_maps_to",
                              "connect_port", "connect_maps_to", "simulated", "fault_switches",
                              "opt_items", "opt_signals", "opt_write_eeprom", "opt_sound",
                              "verdict", "report", "cable_node", "cable_id_path", "cable_vid",
                              "cable_pid", "cable_serial", "slot", "slot_name", "reason"};
const QStringList kItemColumns{"run_id",      "idx",          "idle_caption", "result",
                               "duration_ms", "last_caption", "reason"};
const QStringList kFaultColumns{"run_id",   "idx",      "n",           "direction", "attempt",
                                "written",  "received", "byte_offset", "expected",  "received_byte"};

QString Text(const std::string &text) { return NotNull(QString::fromStdString(text)); }

// `report` is the report JSON as text, or a null text.
QVariantList RunValues(const core::RunRecord &r, const QVariant &report) {
    const QVariant nullText{QMetaType(QMetaType::QString)};
    auto cable = [&](const std::string core::CableIdentity::*field) {
        return r.cable ? QVariant(Text((*r.cable).*field)) : nullText;
    };
    QStringList signalRows;
    for (const std::string &row : r.options.signalRows) signalRows << Text(row);
    return {Text(r.runId), TimeText(ToDateTime(r.started)), TimeText(ToDateTime(r.ended)),
            qint64(r.durationMs), Text(r.program), Text(r.version), Text(r.station),
            Text(r.operatorName), Text(r.devicePort.name), Text(r.devicePort.mapsTo),
            Text(r.connectPort.name), Text(r.connectPort.mapsTo), r.simulated,
            Text(r.faultSwitches), JoinInts(r.options.items), NotNull(signalRows.join(',')),
            r.options.writeEeprom, r.options.sound, QString(core::VerdictName(*r.verdict)), report,
            cable(&core::CableIdentity::node), cable(&core::CableIdentity::idPath),
            cable(&core::CableIdentity::vid), cable(&core::CableIdentity::pid),
            cable(&core::CableIdentity::serial),
            r.slot > 0 ? QVariant(r.slot) : QVariant(QMetaType(QMetaType::Int)),
            r.slot > 0 ? QVariant(Text(r.slotName)) : nullText,
            r.reason.empty() ? nullText : QVariant(Text(r.reason))};
}

QVariantList ItemValues(const core::RunRecord &r, const core::ItemRecord &item) {
    return {Text(r.runId),        item.index,
            Text(item.idleCaption), QString(core::ItemResultName(item.result)),
            qint64(item.durationMs), Text(item.lastCaption),
            Text(item.reason)};
}

// A received byte that is not known (-1) is NULL, as in the report.
QVariantList FaultValues(const core::RunRecord &r, const core::ItemRecord &item, int n) {
    const core::TransferFault &f = item.faults[n];
    return {Text(r.runId),
            item.index,
            n,
            QString(core::TransferDirectionName(f.direction)),
            f.attempt,
            f.written,
            f.received,
            f.offset,
            f.expectedByte,
            f.receivedByte < 0 ? QVariant(QMetaType(QMetaType::Int)) : QVariant(f.receivedByte)};
}

QString Placeholders(int count) {
    QStringList marks;
    for (int n = 0; n < count; ++n) marks << "?";
    return "(" + marks.join(", ") + ")";
}

}  // namespace

bool ResultsDb::Store(const core::RunRecord &r, const QByteArray &reportJson, QString *error,
                      bool *inserted) {
    auto fail = [&](const QString &why) {
        *error = QString("cannot store the results of run %1 in %2: %3")
                     .arg(QString::fromStdString(r.runId), location_.Display(), why);
        return false;
    };
    if (r.runId.empty()) return fail("the record has no run id");
    if (!r.verdict) return fail("the run has no verdict yet");
    QVariant report{QMetaType(QMetaType::QString)};
    if (!reportJson.isEmpty()) {
        QJsonParseError parseError{};
        QJsonDocument::fromJson(reportJson, &parseError);
        if (parseError.error != QJsonParseError::NoError)
            return fail("the report is not valid JSON: " + parseError.errorString());
        report = QString::fromUtf8(reportJson);
    }

    bool added = false;
    QString why;
    const bool ok = InTransaction(
        Db(), [this](QString *w) { return BeginWrite(w); },
        [&](QSqlQuery &q, QString *w) {
            added = false;
            if (!Exec(q,
                      "INSERT INTO runs (" + kRunColumns.join(", ") + ") VALUES " +
                          Placeholders(kRunColumns.size()) + " ON CONFLICT (run_id) DO NOTHING",
                      RunValues(r, report), w))
                return false;
            if (q.numRowsAffected() != 1) return true;  // stored before
            added = true;
            for (const core::ItemRecord &item : r.items) {
                if (!Exec(q,
                          "INSERT INTO items (" + kItemColumns.join(", ") + ") VALUES " +
                              Placeholders(kItemColumns.size()),
                          ItemValues(r, item), w))
                    return false;
                for (std::size_t n = 0; n < item.faults.size(); ++n)
                    if (!Exec(q,
                              "INSERT INTO transfer_faults (" + kFaultColumns.join(", ") +
                                  ") VALUES " + Placeholders(kFaultColumns.size()),
                              FaultValues(r, item, int(n)), w))
                        return false;
            }
            return true;
        },
        &why);
    if (!ok) return fail(why);
    if (inserted) *inserted = added;
    return true;
}

// Inserts `rows` in chunks of 256, 64, 16, 4 or 1 rows, one statement for
// each chunk size, prepared once per connection (a server) or kept (SQLite).
bool ResultsDb::InsertRows(const QString &table, const QStringList &columns,
                           const QString &conflict, const std::vector<QVariantList> &rows,
                           QString *error) {
    const bool server = location_.kind == Location::Postgres;
    QSqlDatabase db = Db();
    const int width = int(columns.size());
    std::size_t done = 0;
    while (done < rows.size()) {
        int chunk = 256;
        while (std::size_t(chunk) > rows.size() - done) chunk /= 4;
        const QString name = QString("cabletest_%1_%2").arg(table).arg(chunk);
        QStringList tuples;
        for (int row = 0; row < chunk; ++row) {
            QStringList marks;
            for (int c = 0; c < width; ++c)
                marks << (server ? QString("$%1").arg(row * width + c + 1) : QString("?"));
            tuples << "(" + marks.join(", ") + ")";
        }
        const QString insert = "INSERT INTO " + table + " (" + columns.join(", ") + ") VALUES " +
                               tuples.join(", ") + " ON CONFLICT " + conflict + " DO NOTHING";
        if (server) {
            QSqlQuery q(db);
            QString args;
            for (int row = 0; row < chunk; ++row)
                for (const QVariant &v : rows[done + row]) {
                    if (!args.isEmpty()) args += ", ";
                    args += Literal(db.driver(), v);
                }
            if (!prepared_.contains(name)) {
                if (!Exec(q, "PREPARE " + name + " AS " + insert, {}, error)) {
                    tLastState.clear();  // a statement the server cannot take is no record's fault
                    return false;
                }
                prepared_.insert(name);
            }
            if (!Exec(q, "EXECUTE " + name + " (" + args + ")", {}, error)) {
                // Prepared on a connection that was made again since: prepared
                // anew next time.
                if (tLastState == "26000") prepared_.clear();
                return false;
            }
        } else {
            std::unique_ptr<QSqlQuery> &q = sqlitePrepared_[name];
            if (!q) {
                q = std::make_unique<QSqlQuery>(db);
                if (!q->prepare(insert)) {
                    *error = ErrorText(q->lastError());
                    q.reset();
                    return false;
                }
            }
            for (int row = 0; row < chunk; ++row)
                for (const QVariant &v : rows[done + row]) q->addBindValue(v);
            if (!q->exec()) {
                *error = ErrorText(q->lastError());
                return false;
            }
        }
        done += chunk;
    }
    return true;
}

namespace {

// The runs of `ids` that the database holds already.
bool HeldRuns(QSqlQuery &q, const QStringList &ids, QSet<QString> *held, QString *error) {
    QVariantList values;
    for (const QString &id : ids) values << id;
    if (!Exec(q, "SELECT run_id FROM runs WHERE run_id IN " + Placeholders(int(ids.size())),
              values, error))
        return false;
    while (q.next()) held->insert(q.value(0).toString());
    return true;
}

// COPY of the rows whose first column (the run id) is not in `held`; none
// is sent for no rows.
bool CopyRows(QSqlDatabase db, const QString &table, const QStringList &columns,
              const std::vector<QVariantList> &rows, const QSet<QString> &held, QString *error,
              const std::function<void()> &meanwhile = {}) {
    QByteArray data;
    for (const QVariantList &row : rows)
        if (!held.contains(row.first().toString())) AppendCopyRow(&data, row);
    if (data.isEmpty()) {
        if (meanwhile) meanwhile();
        return true;
    }
    const QSqlDriver *driver = db.driver();
    PgCopyError why;
    SilenceGuard guard(driver);
    const bool ok = PgCopyIn(driver, table, columns, data, &why, meanwhile);
    if (guard.Fired()) {
        tLastState.clear();
        *error = SilenceText();
        return false;
    }
    tLastState = why.state;
    if (!ok) *error = MessageText(why.text);
    return ok;
}

}  // namespace

bool ResultsDb::StoreBatch(const std::vector<StoredRun> &runs, QString *error, bool *refused,
                           bool *conflict, const std::function<void()> &meanwhile) {
    if (refused) *refused = false;
    if (conflict) *conflict = false;
    std::vector<QVariantList> runRows, itemRows, faultRows;
    for (const StoredRun &run : runs) {
        const core::RunRecord &r = run.record;
        if (r.runId.empty() || !r.verdict) {
            *error = QString("run %1 has no id or no verdict").arg(QString::fromStdString(r.runId));
            if (refused) *refused = true;
            return false;
        }
        runRows.push_back(RunValues(r, run.reportJson.isEmpty()
                                           ? QVariant(QMetaType(QMetaType::QString))
                                           : QVariant(QString::fromUtf8(run.reportJson))));
        for (const core::ItemRecord &item : r.items) {
            itemRows.push_back(ItemValues(r, item));
            for (std::size_t n = 0; n < item.faults.size(); ++n)
                faultRows.push_back(FaultValues(r, item, int(n)));
        }
    }
    const bool copy = location_.kind == Location::Postgres && PgCopyAvailable(Db().driver());
    QString why;
    const bool ok = InTransaction(
        Db(), [this](QString *w) { return BeginWrite(w); },
        [&](QSqlQuery &q, QString *w) {
            // A run stored before (sent, but its mark was lost) keeps its
            // first copy, items and faults included.
            if (copy) {
                // On a server the rows go by COPY, which the server reads
                // as they arrive and without parsing a statement of
                // literals: the runs it has already are left out first.
                QStringList ids;
                for (const QVariantList &row : runRows) ids << row.first().toString();
                QSet<QString> held;
                // The caller's work is done while the server stores the
                // last rows and runs the tallies over the batch.
                return HeldRuns(q, ids, &held, w) &&
                       CopyRows(Db(), "runs", kRunColumns, runRows, held, w) &&
                       CopyRows(Db(), "items", kItemColumns, itemRows, held, w) &&
                       CopyRows(Db(), "transfer_faults", kFaultColumns, faultRows, held, w,
                                meanwhile);
            }
            if (meanwhile) meanwhile();
            return InsertRows("runs", kRunColumns, "(run_id)", runRows, w) &&
                   InsertRows("items", kItemColumns, "(run_id, idx)", itemRows, w) &&
                   InsertRows("transfer_faults", kFaultColumns, "(run_id, idx, n)", faultRows, w);
        },
        &why);
    if (ok) return true;
    if (refused) *refused = RefusesContent(tLastState);
    if (conflict) *conflict = tLastState == "40P01" || tLastState == "40001";
    *error = why;
    return false;
}

namespace {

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

}  // namespace

bool ResultsDb::ListRuns(const Filter &filter, int limit, std::vector<RunRow> *rows,
                         QString *error) {
    const WhereClause w = MakeWhere(filter, Column("r.cable_serial"));
    QString sql =
        "SELECT r.run_id, r.started, r.ended, r.duration_ms, r.station, r.operator, r.version, " +
        Column("r.cable_serial") + ", r.verdict, " + Column("r.forwarded") +
        ", f.idx, f.last_caption, " + Column("f.reason") + ", " + Column("r.slot") + ", " +
        Column("r.slot_name") + ", " + (schemaVersion_ >= 4 ? "r.reason" : "NULL") +
        " FROM runs r LEFT JOIN items f ON f.run_id = r.run_id AND f.idx ="
        " (SELECT MIN(i.idx) FROM items i WHERE i.run_id = r.run_id AND i.result = 'failed')"
        " WHERE " +
        w.sql + " ORDER BY r.started DESC, r.run_id DESC";
    if (limit > 0) sql += QString(" LIMIT %1").arg(limit);
    QSqlQuery q(Db());
    QString why;
    if (!Select(Db(), q, sql, w.values, &why)) {
        *error = QString("cannot read runs from %1: %2").arg(location_.Display(), why);
        return false;
    }
    rows->clear();
    while (q.next()) {
        RunRow row;
        row.runId = q.value(0).toString();
        row.started = ReadTime(q.value(1));
        row.ended = ReadTime(q.value(2));
        row.durationMs = q.value(3).toLongLong();
        row.station = q.value(4).toString();
        row.operatorName = q.value(5).toString();
        row.version = q.value(6).toString();
        row.serial = q.value(7).toString();
        core::ParseVerdict(q.value(8).toString().toStdString(), &row.verdict);
        row.forwarded = ReadTime(q.value(9));
        if (!q.value(10).isNull()) {
            row.failedItem = q.value(10).toInt();
            row.failedStep = q.value(11).toString();
            row.failedReason = q.value(12).toString();
        }
        row.slot = q.value(13).toInt();
        row.slotName = q.value(14).toString();
        // A run without a verdict of its own has no failed item; its reason
        // is the run's.
        if (row.failedReason.isEmpty()) row.failedReason = q.value(15).toString();
        rows->push_back(std::move(row));
    }
    return true;
}

namespace {

// A summary added up from parts: the day tallies and the runs of the
// partial days at either end.
struct Tally {
    Summary s;
    std::map<std::pair<int, QString>, qint64> steps;  // (item, step) -> NG runs
};

QString DayText(const QDate &day) { return day.toString("yyyy-MM-dd"); }

bool AddFromRuns(QSqlDatabase db, const Filter &filter, const QString &serial, Tally *t,
                 QString *why);

// Each slot with runs that match `filter`, counted run by run. The slots are
// found by seeking the index on (slot, started) once per slot.
bool AddSlots(QSqlDatabase db, const Filter &filter, const QString &serial, Summary *s,
              QString *why) {
    const WhereClause w = MakeWhere(filter, serial);
    QSqlQuery q(db);
    int after = 0;
    for (;;) {
        if (!Select(db, q,
                    "SELECT r.slot FROM runs r WHERE r.slot > ? AND " + w.sql +
                        " ORDER BY r.slot LIMIT 1",
                    QVariantList{after} + w.values, why))
            return false;
        if (!q.next()) return true;
        const int slot = q.value(0).toInt();
        Filter one = filter;
        one.slot = slot;
        const WhereClause ws = MakeWhere(one, serial);
        if (!Select(db, q,
                    "SELECT r.slot_name FROM runs r WHERE " + ws.sql +
                        " ORDER BY r.started DESC LIMIT 1",
                    ws.values, why))
            return false;
        SlotYield y;
        y.slot = slot;
        y.name = q.next() ? q.value(0).toString() : QString();
        Tally t;
        if (!AddFromRuns(db, one, serial, &t, why)) return false;
        y.runs = t.s.runs;
        y.ok = t.s.ok;
        y.ng = t.s.ng;
        y.cancelled = t.s.cancelled;
        y.cables = t.s.cables;
        y.firstPassOk = t.s.firstPassOk;
        s->bySlot.push_back(y);
        after = slot;
    }
}

// The runs matching `filter`, counted run by run. `serial` is the serial
// number column (NULL in a schema without one).
bool AddFromRuns(QSqlDatabase db, const Filter &filter, const QString &serial, Tally *t,
                 QString *why) {
    const WhereClause w = MakeWhere(filter, serial);
    QSqlQuery q(db);
    if (!Select(db, q, "SELECT r.verdict, COUNT(*) FROM runs r WHERE " + w.sql + " GROUP BY r.verdict",
                w.values, why))
        return false;
    while (q.next()) {
        Verdict v{};
        // A run without a verdict of its own (error) is listed, not counted,
        // as the day tallies count only OK, NG and cancelled.
        if (!core::ParseVerdict(q.value(0).toString().toStdString(), &v) || v == Verdict::Error)
            continue;
        const qint64 n = q.value(1).toLongLong();
        (v == Verdict::OK ? t->s.ok : v == Verdict::NG ? t->s.ng : t->s.cancelled) += n;
        t->s.runs += n;
    }
    // Each cable has one first run (the earliest; the smaller run id among
    // runs that started at the same millisecond), so counting first runs
    // counts cables.
    if (serial != "NULL") {
        if (!Select(db, q,
                    "SELECT COUNT(*), SUM(CASE WHEN r.verdict = 'OK' THEN 1 ELSE 0 END)"
                    " FROM runs r WHERE " +
                        w.sql +
                        " AND r.verdict IN ('OK', 'NG') AND r.cable_serial <> ''"
                        " AND NOT EXISTS (SELECT 1 FROM runs p WHERE p.cable_serial = r.cable_serial"
                        " AND p.started < r.started AND p.verdict IN ('OK', 'NG'))"
                        " AND NOT EXISTS (SELECT 1 FROM runs p WHERE p.cable_serial = r.cable_serial"
                        " AND p.started = r.started AND p.verdict IN ('OK', 'NG')"
                        " AND p.run_id < r.run_id)",
                    w.values, why))
            return false;
        if (q.next()) {
            t->s.cables += q.value(0).toLongLong();
            t->s.firstPassOk += q.value(1).toLongLong();
        }
    }
    // An NG run counts once, at its lowest failed item.
    if (!Select(db, q,
                "SELECT i.idx, i.last_caption, COUNT(*) FROM runs r JOIN items i"
                " ON i.run_id = r.run_id AND i.result = 'failed' WHERE " +
                    w.sql +
                    " AND r.verdict = 'NG' AND NOT EXISTS (SELECT 1 FROM items j"
                    " WHERE j.run_id = r.run_id AND j.result = 'failed' AND j.idx < i.idx)"
                    " GROUP BY i.idx, i.last_caption",
                w.values, why))
        return false;
    while (q.next()) t->steps[{q.value(0).toInt(), q.value(1).toString()}] += q.value(2).toLongLong();
    return true;
}

// The whole UTC days [from, to) (an empty text: no bound) from the day
// tallies. Only the station and the verdict of `filter` apply.
bool AddFromDays(QSqlDatabase db, const QString &from, const QString &to, const Filter &filter,
                 Tally *t, QString *why) {
    QStringList terms{"1 = 1"};
    QVariantList values;
    auto term = [&](const char *sql, const QString &value) {
        if (value.isEmpty()) return;
        terms << sql;
        values << value;
    };
    term("day >= ?", from);
    term("day < ?", to);
    term("station = ?", filter.station);
    const QString where = " WHERE " + terms.join(" AND ");
    QSqlQuery q(db);
    if (!Select(db, q,
                "SELECT COALESCE(SUM(ok), 0), COALESCE(SUM(ng), 0), COALESCE(SUM(cancelled), 0)"
                " FROM day_counts" + where,
                values, why))
        return false;
    if (q.next()) {
        const qint64 ok = q.value(0).toLongLong(), ng = q.value(1).toLongLong(),
                     cancelled = q.value(2).toLongLong();
        const std::optional<Verdict> v = filter.verdict;
        const bool all = !v;
        if (all || *v == Verdict::OK) t->s.ok += ok;
        if (all || *v == Verdict::NG) t->s.ng += ng;
        if (all || *v == Verdict::Cancelled) t->s.cancelled += cancelled;
        t->s.runs += (all || *v == Verdict::OK ? ok : 0) + (all || *v == Verdict::NG ? ng : 0) +
                     (all || *v == Verdict::Cancelled ? cancelled : 0);
    }
    if (!Select(db, q,
                "SELECT COALESCE(SUM(cables), 0), COALESCE(SUM(first_ok), 0) FROM day_first" +
                    where,
                values, why))
        return false;
    if (q.next()) {
        const qint64 cables = q.value(0).toLongLong(), ok = q.value(1).toLongLong();
        // A verdict filter keeps the cables whose first run had it.
        if (!filter.verdict) {
            t->s.cables += cables;
            t->s.firstPassOk += ok;
        } else if (*filter.verdict == Verdict::OK) {
            t->s.cables += ok;
            t->s.firstPassOk += ok;
        } else if (*filter.verdict == Verdict::NG) {
            t->s.cables += cables - ok;
        }
    }
    if (filter.verdict && *filter.verdict != Verdict::NG) return true;
    // Added up here: the rows come in the table's order, which a GROUP BY
    // would sort again.
    if (!Select(db, q, "SELECT idx, step, runs FROM day_failures" + where, values, why)) return false;
    while (q.next())
        if (const qint64 n = q.value(2).toLongLong(); n != 0)
            t->steps[{q.value(0).toInt(), q.value(1).toString()}] += n;
    return true;
}

}  // namespace

bool ResultsDb::Summarize(const Filter &filter, Summary *summary, QString *error) {
    Tally t;
    QString why;
    auto fail = [&] {
        *error = QString("cannot sum up runs in %1: %2").arg(location_.Display(), why);
        return false;
    };
    const QString serial = Column("r.cable_serial");
    // With the day tallies, whole days cost a row each and only the partial
    // days at the ends are counted run by run. One cable's runs are few:
    // they are counted directly.
    const QDateTime since = filter.since.toUTC(), until = filter.until.toUTC();
    QDate from, to;  // the whole UTC days [from, to) in the range
    if (since.isValid()) from = since.date().addDays(since.time() == QTime(0, 0) ? 0 : 1);
    if (until.isValid()) to = until.date();
    const bool days = schemaVersion_ >= 3 && filter.serial.isEmpty() && !filter.slot &&
                      !(from.isValid() && to.isValid() && from >= to);
    if (!days) {
        if (!AddFromRuns(Db(), filter, serial, &t, &why)) return fail();
    } else {
        if (!AddFromDays(Db(), from.isValid() ? DayText(from) : QString(),
                         to.isValid() ? DayText(to) : QString(), filter, &t, &why))
            return fail();
        if (since.isValid() && since != from.startOfDay(Qt::UTC)) {
            Filter head = filter;
            head.until = from.startOfDay(Qt::UTC);
            if (!AddFromRuns(Db(), head, serial, &t, &why)) return fail();
        }
        if (until.isValid() && until != to.startOfDay(Qt::UTC)) {
            Filter tail = filter;
            tail.since = to.startOfDay(Qt::UTC);
            if (!AddFromRuns(Db(), tail, serial, &t, &why)) return fail();
        }
    }
    Summary &s = t.s;
    for (const auto &[key, n] : t.steps) {
        if (n <= 0) continue;  // a step whose only run moved to another first failure
        s.byStep.push_back({key.first, key.second, n});
        auto it = std::find_if(s.byItem.begin(), s.byItem.end(),
                               [&](const ItemFailures &f) { return f.item == key.first; });
        if (it == s.byItem.end())
            s.byItem.push_back({key.first, n});
        else
            it->count += n;
    }
    // Sorted here rather than in SQL, so that ties fall the same way
    // whatever collation the server uses.
    std::sort(s.byItem.begin(), s.byItem.end(), [](const ItemFailures &a, const ItemFailures &b) {
        return a.count != b.count ? a.count > b.count : a.item < b.item;
    });
    std::sort(s.byStep.begin(), s.byStep.end(), [](const StepFailures &a, const StepFailures &b) {
        if (a.count != b.count) return a.count > b.count;
        if (a.item != b.item) return a.item < b.item;
        return a.step < b.step;
    });
    if (!filter.slot && schemaVersion_ >= 4 && !AddSlots(Db(), filter, serial, &s, &why))
        return fail();
    *summary = std::move(s);
    return true;
}

namespace {

// The columns of a run as LoadRun() and LoadWaiting() read them, run_id
// first; `later` are the cable identity and the sent mark (see
// LaterRunColumns()).
QString RunSelect(const QStringList &later) {
    return "SELECT run_id, started, ended, duration_ms, program, version, station, operator,"
           " device_port, device_maps_to, connect_port, connect_maps_to, simulated,"
           " fault_switches, opt_items, opt_signals, opt_write_eeprom, opt_sound, verdict,"
           " report, " +
           later.join(", ") + " FROM runs";
}

QString Column(const QSqlQuery &q, int column) { return q.value(column).toString(); }
std::string Str(const QSqlQuery &q, int column) { return Column(q, column).toStdString(); }

StoredRun DecodeRun(const QSqlQuery &q) {
    StoredRun out;
    core::RunRecord &r = out.record;
    r.runId = Str(q, 0);
    r.started = FromDateTime(ReadTime(q.value(1)));
    r.ended = FromDateTime(ReadTime(q.value(2)));
    r.durationMs = q.value(3).toLongLong();
    r.program = Str(q, 4);
    r.version = Str(q, 5);
    r.station = Str(q, 6);
    r.operatorName = Str(q, 7);
    r.devicePort = {Str(q, 8), Str(q, 9)};
    r.connectPort = {Str(q, 10), Str(q, 11)};
    r.simulated = q.value(12).toBool();
    r.faultSwitches = Str(q, 13);
    for (const QString &k : Column(q, 14).split(',', Qt::SkipEmptyParts))
        r.options.items.push_back(k.toInt());
    for (const QString &row : Column(q, 15).split(',', Qt::SkipEmptyParts))
        r.options.signalRows.push_back(row.toStdString());
    r.options.writeEeprom = q.value(16).toBool();
    r.options.sound = q.value(17).toBool();
    Verdict v{};
    if (core::ParseVerdict(Str(q, 18), &v)) r.verdict = v;
    out.reportJson = Column(q, 19).toUtf8();
    if (!q.value(20).isNull())
        r.cable = core::CableIdentity{Str(q, 20), Str(q, 21), Str(q, 22), Str(q, 23), Str(q, 24)};
    out.forwarded = ReadTime(q.value(25));
    r.slot = q.value(26).toInt();
    r.slotName = Str(q, 27);
    r.reason = Str(q, 28);
    return out;
}

// `reason` is the reason column (NULL in a schema without one).
QString ItemSelect(const QString &reason = "reason") {
    return "SELECT run_id, idx, idle_caption, result, duration_ms, last_caption, " + reason +
           " FROM items";
}
const char kFaultSelect[] =
    "SELECT run_id, idx, direction, attempt, written, received, byte_offset, expected,"
    " received_byte FROM transfer_faults";

// An item row of ItemSelect() into its run.
void DecodeItem(const QSqlQuery &q, core::RunRecord *r) {
    const int k = q.value(1).toInt();
    if (k < 0 || k >= core::kItemCount) return;
    core::ItemRecord &item = r->items[k];
    item.index = k;
    item.idleCaption = Str(q, 2);
    item.result = ParseItemResult(Column(q, 3));
    item.durationMs = q.value(4).toLongLong();
    item.lastCaption = Str(q, 5);
    item.reason = Str(q, 6);
}

// A row of kFaultSelect into its run; a NULL received byte is -1.
void DecodeFault(const QSqlQuery &q, core::RunRecord *r) {
    const int k = q.value(1).toInt();
    if (k < 0 || k >= core::kItemCount) return;
    core::TransferFault f;
    f.direction = Column(q, 2) == core::TransferDirectionName(core::TransferFault::DeviceToConnect)
                      ? core::TransferFault::DeviceToConnect
                      : core::TransferFault::ConnectToDevice;
    f.attempt = q.value(3).toInt();
    f.written = q.value(4).toInt();
    f.received = q.value(5).toInt();
    f.offset = q.value(6).toInt();
    f.expectedByte = q.value(7).toInt();
    f.receivedByte = q.value(8).isNull() ? -1 : q.value(8).toInt();
    r->items[k].faults.push_back(f);
}

// Runs of the outbox that wait: not sent, not set aside.
const char kWaitingWhere[] =
    " WHERE forwarded IS NULL AND NOT EXISTS"
    " (SELECT 1 FROM forward_set_aside s WHERE s.run_id = runs.run_id)";

}  // namespace

bool ResultsDb::LoadRun(const QString &runId, StoredRun *run, QString *error, bool *missing) {
    if (missing) *missing = false;
    QSqlQuery q(Db());
    QString why;
    auto fail = [&] {
        *error = QString("cannot read run %1 from %2: %3").arg(runId, location_.Display(), why);
        return false;
    };
    if (!Select(Db(), q, RunSelect(LaterRunColumns()) + " WHERE run_id = ?",
                {runId}, &why))
        return fail();
    if (!q.next()) {
        if (missing) *missing = true;
        *error = QString("no run %1 in %2").arg(runId, location_.Display());
        return false;
    }
    StoredRun out = DecodeRun(q);
    if (!Select(Db(), q, ItemSelect(Column("reason")) + " WHERE run_id = ? ORDER BY idx", {runId},
                &why))
        return fail();
    while (q.next()) DecodeItem(q, &out.record);
    if (!Select(Db(), q, QString(kFaultSelect) + " WHERE run_id = ? ORDER BY idx, n", {runId},
                &why))
        return fail();
    while (q.next()) DecodeFault(q, &out.record);
    *run = std::move(out);
    return true;
}

bool ResultsDb::ListStations(QStringList *stations, QString *error) {
    QSqlQuery q(Db());
    QString why;
    if (!Select(Db(), q, "SELECT DISTINCT station FROM runs", {}, &why)) {
        *error = QString("cannot read stations from %1: %2").arg(location_.Display(), why);
        return false;
    }
    stations->clear();
    while (q.next()) *stations << q.value(0).toString();
    stations->sort();
    return true;
}

bool ResultsDb::LoadWaiting(int limit, std::vector<StoredRun> *runs, QString *error,
                            const QStringList &skip) {
    QSqlQuery q(Db());
    QString why;
    auto fail = [&] {
        *error = QString("cannot read the waiting records in %1: %2").arg(location_.Display(), why);
        return false;
    };
    QVariantList skipped;
    for (const QString &id : skip) skipped << id;
    if (!Select(Db(), q,
                RunSelect(LaterRunColumns()) + kWaitingWhere +
                    (skip.isEmpty() ? QString() : " AND run_id NOT IN " + Placeholders(int(skip.size()))) +
                    QString(" ORDER BY started LIMIT %1").arg(std::max(limit, 1)),
                skipped, &why))
        return fail();
    runs->clear();
    std::map<QString, std::size_t> index;
    QVariantList ids;
    while (q.next()) {
        index[q.value(0).toString()] = runs->size();
        ids << q.value(0);
        runs->push_back(DecodeRun(q));
    }
    if (runs->empty()) return true;
    // The items and faults of exactly these runs, whatever was stored since.
    const QString in = " WHERE run_id IN " + Placeholders(int(ids.size()));
    auto into = [&](const QSqlQuery &row) -> core::RunRecord * {
        const auto it = index.find(row.value(0).toString());
        return it == index.end() ? nullptr : &(*runs)[it->second].record;
    };
    if (!Select(Db(), q, ItemSelect() + in, ids, &why)) return fail();
    while (q.next())
        if (core::RunRecord *r = into(q)) DecodeItem(q, r);
    if (!Select(Db(), q, kFaultSelect + in + " ORDER BY run_id, idx, n", ids, &why)) return fail();
    while (q.next())
        if (core::RunRecord *r = into(q)) DecodeFault(q, r);
    return true;
}

bool ResultsDb::CountWaiting(qint64 *count, QString *error) {
    QSqlQuery q(Db());
    QString why;
    if (!Select(Db(), q, QString("SELECT COUNT(*) FROM runs") + kWaitingWhere, {}, &why) ||
        !q.next()) {
        *error = QString("cannot count the waiting records in %1: %2").arg(location_.Display(), why);
        return false;
    }
    *count = q.value(0).toLongLong();
    return true;
}

bool ResultsDb::MarkForwarded(const QStringList &runIds, QString *error) {
    if (runIds.isEmpty()) return true;
    QString why;
    const QString now = TimeText(QDateTime::currentDateTimeUtc());
    const bool ok = InTransaction(
        Db(), [this](QString *w) { return BeginWrite(w); },
        [&](QSqlQuery &q, QString *w) {
            QVariantList ids;
            for (const QString &id : runIds) ids << id;
            const QString in = " WHERE run_id IN " + Placeholders(int(ids.size()));
            return Exec(q, "UPDATE runs SET forwarded = ?" + in + " AND forwarded IS NULL",
                        QVariantList{now} + ids, w) &&
                   Exec(q, "DELETE FROM forward_set_aside" + in, ids, w);
        },
        &why);
    if (!ok)
        *error = QString("cannot mark %1 run(s) as sent in %2: %3")
                     .arg(runIds.size())
                     .arg(location_.Display(), why);
    return ok;
}

bool ResultsDb::SetAside(const QString &runId, const QString &reason, QString *error) {
    QString why;
    const bool ok = InTransaction(
        Db(), [this](QString *w) { return BeginWrite(w); },
        [&](QSqlQuery &q, QString *w) {
            return Exec(q,
                        "INSERT INTO forward_set_aside (run_id, reason, at) VALUES (?, ?, ?)"
                        " ON CONFLICT (run_id) DO UPDATE SET reason = excluded.reason,"
                        " at = excluded.at",
                        {runId, reason, TimeText(QDateTime::currentDateTimeUtc())}, w);
        },
        &why);
    if (!ok)
        *error = QString("cannot set run %1 aside in %2: %3").arg(runId, location_.Display(), why);
    return ok;
}

bool ResultsDb::ListSetAside(std::vector<SetAsideRun> *runs, QString *error) {
    QSqlQuery q(Db());
    QString why;
    if (!Select(Db(), q,
                "SELECT s.run_id, s.reason, s.at FROM forward_set_aside s JOIN runs r"
                " ON r.run_id = s.run_id WHERE r.forwarded IS NULL ORDER BY r.started",
                {}, &why)) {
        *error = QString("cannot read the records set aside in %1: %2").arg(location_.Display(), why);
        return false;
    }
    runs->clear();
    while (q.next())
        runs->push_back({q.value(0).toString(), q.value(1).toString(), ReadTime(q.value(2))});
    return true;
}

bool ResultsDb::ReleaseSetAside(QString *error) {
    QString why;
    const bool ok = InTransaction(
        Db(), [this](QString *w) { return BeginWrite(w); },
        [&](QSqlQuery &q, QString *w) { return Exec(q, "DELETE FROM forward_set_aside", {}, w); },
        &why);
    if (!ok)
        *error = QString("cannot put the records set aside back in %1: %2")
                     .arg(location_.Display(), why);
    return ok;
}

bool ResultsDb::NoteForwardError(const QString &reason, QString *error) {
    QString why;
    const bool ok = InTransaction(
        Db(), [this](QString *w) { return BeginWrite(w); },
        [&](QSqlQuery &q, QString *w) {
            return Exec(q,
                        "INSERT INTO forward_error (id, reason, since) VALUES (1, ?, ?)"
                        " ON CONFLICT (id) DO UPDATE SET reason = excluded.reason",
                        {reason, TimeText(QDateTime::currentDateTimeUtc())}, w);
        },
        &why);
    if (!ok) *error = QString("cannot note the failure in %1: %2").arg(location_.Display(), why);
    return ok;
}

bool ResultsDb::ClearForwardError(QString *error) {
    QString why;
    const bool ok = InTransaction(
        Db(), [this](QString *w) { return BeginWrite(w); },
        [&](QSqlQuery &q, QString *w) { return Exec(q, "DELETE FROM forward_error", {}, w); },
        &why);
    if (!ok) *error = QString("cannot clear the failure in %1: %2").arg(location_.Display(), why);
    return ok;
}

}  // namespace results
