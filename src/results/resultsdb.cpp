#include "resultsdb.h"

#include <QDir>
#include <QFileInfo>
#include <QJsonDocument>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QStandardPaths>
#include <QThread>
#include <QUrl>
#include <QUrlQuery>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>

namespace results {

namespace {

using core::ItemResult;
using core::Verdict;

const char *const kSslModes[] = {"disable", "allow", "prefer", "require", "verify-ca", "verify-full"};
const char kConnectTimeout[] = "connect_timeout=2";
const int kBusyTimeoutMs = 10000;

// Times are stored as fixed-width UTC text to the millisecond, which sorts
// as it compares in SQLite and casts to TIMESTAMPTZ in PostgreSQL.
QString TimeText(const QDateTime &t) {
    return t.toUTC().toString("yyyy-MM-ddTHH:mm:ss.zzz") + "Z";
}

QDateTime ToDateTime(core::RunRecord::Time t) {
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC);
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

QString ErrorText(const QSqlError &e) {
    QString text = e.databaseText().trimmed();
    if (text.isEmpty()) text = e.driverText().trimmed();
    if (text.isEmpty()) text = "unknown database error";
    return text.split('\n').first().trimmed();
}

bool IsBusy(const QSqlError &e) {
    bool ok = false;
    const int code = e.nativeErrorCode().toInt(&ok);
    return ok && ((code & 0xff) == 5 || (code & 0xff) == 6);  // SQLITE_BUSY, SQLITE_LOCKED
}

const char *DirectionName(int direction) {
    return direction == core::TransferFault::DeviceToConnect ? "device to connect"
                                                             : "connect to device";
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
};
const Types kSqliteTypes{"TEXT", "INTEGER", "TEXT"};
const Types kPostgresTypes{"TIMESTAMPTZ", "BOOLEAN", "JSONB"};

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
            "CREATE INDEX runs_waiting ON runs (started) WHERE forwarded IS NULL",
            "CREATE INDEX items_failed ON items (run_id, idx) WHERE result = 'failed'",
        };
    return {};
}

std::atomic<int> connectionCounter{0};

// The WHERE clause of a filter over runs aliased r, with its values.
struct WhereClause {
    QString sql;
    QVariantList values;
};

WhereClause MakeWhere(const Filter &f) {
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
        terms << "r.cable_serial = ?";
        w.values << f.serial;
    }
    if (f.verdict) {
        terms << "r.verdict = ?";
        w.values << QString(core::VerdictName(*f.verdict));
    }
    w.sql = terms.isEmpty() ? QString("1 = 1") : terms.join(" AND ");
    return w;
}

}  // namespace

QString Location::Display() const {
    switch (kind) {
        case None:
            return "none";
        case Sqlite:
            return "sqlite:" + path;
        case Postgres: {
            QString text = "postgresql://";
            if (!user.isEmpty()) text += user + "@";
            text += host + ":" + QString::number(port) + "/" + database;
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
        if (!url.password().isEmpty() || text.section('/', 2, 2).section('@', 0, -2).contains(':')) {
            *error =
                "the results URL must not hold a password; give it in PGPASSWORD or ~/.pgpass";
            return false;
        }
        l.kind = Location::Postgres;
        l.user = url.userName();
        l.host = url.host();
        l.port = url.port(5432);
        l.database = url.path().mid(1);
        const QString shown = url.toString(QUrl::RemovePassword);
        if (l.host.isEmpty() || l.database.isEmpty() || l.database.contains('/') ||
            !url.fragment().isEmpty()) {
            *error = QString("'%1': use postgresql://USER@HOST:PORT/DATABASE").arg(shown);
            return false;
        }
        if (l.port < 1 || l.port > 65535) {
            *error = QString("'%1': the port must be 1 to 65535").arg(shown);
            return false;
        }
        const QUrlQuery query(url);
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

std::optional<double> Summary::FirstPassYield() const {
    if (cables == 0) return std::nullopt;
    return double(firstPassOk) / double(cables);
}

ResultsDb::ResultsDb(Location location, QString connectionName)
    : location_(std::move(location)), connectionName_(std::move(connectionName)) {}

ResultsDb::~ResultsDb() {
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
    QString why;
    if (!db->Connect(mode, &why) || !db->EnsureSchema(&why)) {
        *error = location.Display() + ": " + why;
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
        if (mode == Mode::Existing && !file.exists()) {
            *error = "no results stored yet (the file does not exist)";
            return false;
        }
        if (mode == Mode::Create && !file.absoluteDir().exists() &&
            !QDir().mkpath(file.absolutePath())) {
            *error = QString("cannot create the folder %1").arg(file.absolutePath());
            return false;
        }
        db.setDatabaseName(location_.path);
        db.setConnectOptions(QString("QSQLITE_BUSY_TIMEOUT=%1").arg(kBusyTimeoutMs));
    } else {
        db.setHostName(location_.host);
        db.setPort(location_.port);
        db.setDatabaseName(location_.database);
        if (!location_.user.isEmpty()) db.setUserName(location_.user);
        QString options = kConnectTimeout;
        if (!location_.sslMode.isEmpty()) options += ";sslmode=" + location_.sslMode;
        db.setConnectOptions(options);
    }
    if (!db.open()) {
        *error = ErrorText(db.lastError());
        return false;
    }
    QSqlQuery q(db);
    const QStringList setup =
        sqlite ? QStringList{"PRAGMA journal_mode=WAL", "PRAGMA synchronous=FULL",
                             "PRAGMA foreign_keys=ON"}
               : QStringList{"SET TIME ZONE 'UTC'"};
    for (const QString &sql : setup)
        if (!q.exec(sql)) {
            *error = ErrorText(q.lastError());
            return false;
        }
    return true;
}

// Takes the write lock at the start, so that two writers wait for each
// other instead of failing when a read turns into a write.
bool ResultsDb::BeginWrite(QString *error) {
    QSqlDatabase db = Db();
    if (location_.kind == Location::Postgres && !db.isOpen() && !db.open()) {
        *error = ErrorText(db.lastError());
        return false;
    }
    QSqlQuery q(db);
    if (!q.exec(location_.kind == Location::Sqlite ? "BEGIN IMMEDIATE" : "BEGIN")) {
        *error = ErrorText(q.lastError());
        return false;
    }
    return true;
}

namespace {

// Runs `body` in one write transaction; on SQLite, a lock held past the busy
// time-out is tried again a few times before it is reported.
bool InTransaction(QSqlDatabase db, const std::function<bool(QString *)> &begin,
                   const std::function<bool(QSqlQuery &, QString *)> &body, QString *error) {
    for (int attempt = 1;; ++attempt) {
        QString why;
        bool busy = false;
        if (begin(&why)) {
            QSqlQuery q(db);
            if (body(q, &why)) {
                if (q.exec("COMMIT")) return true;
                why = ErrorText(q.lastError());
                busy = IsBusy(q.lastError());
            } else {
                busy = IsBusy(q.lastError());
            }
            QSqlQuery rollback(db);
            rollback.exec("ROLLBACK");
        } else {
            busy = IsBusy(db.lastError()) || why.contains("locked");
        }
        if (!busy || attempt >= 3) {
            *error = why;
            return false;
        }
        QThread::msleep(50 * attempt);
    }
}

bool Exec(QSqlQuery &q, const QString &sql, const QVariantList &values, QString *error) {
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

}  // namespace

bool ResultsDb::EnsureSchema(QString *error) {
    QSqlDatabase db = Db();
    {
        // The usual case, a current schema, needs no write lock.
        QSqlQuery q(db);
        if (db.tables().contains("schema_version") &&
            q.exec("SELECT version FROM schema_version") && q.next() &&
            q.value(0).toInt() == kSchemaVersion) {
            schemaVersion_ = kSchemaVersion;
            return true;
        }
    }
    const Types &types = location_.kind == Location::Sqlite ? kSqliteTypes : kPostgresTypes;
    auto begin = [this](QString *why) { return BeginWrite(why); };
    int found = -1;
    const bool ok = InTransaction(
        db, begin,
        [&](QSqlQuery &q, QString *why) {
            // Two programs that open a new or older database at once: the
            // second waits here and then finds the work done.
            if (location_.kind == Location::Postgres &&
                !q.exec("SELECT pg_advisory_xact_lock(7140715001)")) {
                *why = ErrorText(q.lastError());
                return false;
            }
            found = db.tables().contains("schema_version") ? -1 : 0;
            if (found < 0) {
                if (!q.exec("SELECT version FROM schema_version") || !q.next()) {
                    *why = "the schema version cannot be read: " + ErrorText(q.lastError());
                    return false;
                }
                found = q.value(0).toInt();
            }
            if (found > kSchemaVersion) {
                *why = QString("the database has schema version %1, newer than this program's %2; "
                               "update the program")
                           .arg(found)
                           .arg(kSchemaVersion);
                return false;
            }
            for (int v = found; v < kSchemaVersion; ++v) {
                for (const QString &sql : MigrationSteps(v, types))
                    if (!q.exec(sql)) {
                        *why = QString("migration to schema version %1 failed: %2")
                                   .arg(v + 1)
                                   .arg(ErrorText(q.lastError()));
                        return false;
                    }
                if (!q.exec(QString("UPDATE schema_version SET version = %1").arg(v + 1))) {
                    *why = ErrorText(q.lastError());
                    return false;
                }
            }
            return true;
        },
        error);
    if (ok) schemaVersion_ = kSchemaVersion;
    return ok;
}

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
    auto s = [](const std::string &text) { return NotNull(QString::fromStdString(text)); };
    const QVariant nullText{QMetaType(QMetaType::QString)};
    auto cable = [&](const std::string core::CableIdentity::*field) {
        return r.cable ? QVariant(s((*r.cable).*field)) : nullText;
    };
    QStringList signalRows;
    for (const std::string &row : r.options.signalRows) signalRows << s(row);

    bool added = false;
    QString why;
    const bool ok = InTransaction(
        Db(), [this](QString *w) { return BeginWrite(w); },
        [&](QSqlQuery &q, QString *w) {
            added = false;
            if (!Exec(q,
                      "INSERT INTO runs (run_id, started, ended, duration_ms, program, version,"
                      " station, operator, device_port, device_maps_to, connect_port,"
                      " connect_maps_to, simulated, fault_switches, opt_items, opt_signals,"
                      " opt_write_eeprom, opt_sound, verdict, report, cable_node, cable_id_path,"
                      " cable_vid, cable_pid, cable_serial)"
                      " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?,"
                      " ?, ?) ON CONFLICT (run_id) DO NOTHING",
                      {s(r.runId), TimeText(ToDateTime(r.started)), TimeText(ToDateTime(r.ended)),
                       qint64(r.durationMs), s(r.program), s(r.version), s(r.station),
                       s(r.operatorName), s(r.devicePort.name), s(r.devicePort.mapsTo),
                       s(r.connectPort.name), s(r.connectPort.mapsTo), r.simulated,
                       s(r.faultSwitches), JoinInts(r.options.items), NotNull(signalRows.join(',')),
                       r.options.writeEeprom, r.options.sound,
                       QString(core::VerdictName(*r.verdict)), report,
                       cable(&core::CableIdentity::node), cable(&core::CableIdentity::idPath),
                       cable(&core::CableIdentity::vid), cable(&core::CableIdentity::pid),
                       cable(&core::CableIdentity::serial)},
                      w))
                return false;
            if (q.numRowsAffected() != 1) return true;  // stored before
            added = true;
            for (const core::ItemRecord &item : r.items) {
                if (!Exec(q,
                          "INSERT INTO items (run_id, idx, idle_caption, result, duration_ms,"
                          " last_caption, reason) VALUES (?, ?, ?, ?, ?, ?, ?)",
                          {s(r.runId), item.index, s(item.idleCaption),
                           QString(core::ItemResultName(item.result)), qint64(item.durationMs),
                           s(item.lastCaption), s(item.reason)},
                          w))
                    return false;
                for (std::size_t n = 0; n < item.faults.size(); ++n) {
                    const core::TransferFault &f = item.faults[n];
                    if (!Exec(q,
                              "INSERT INTO transfer_faults (run_id, idx, n, direction, attempt,"
                              " written, received, byte_offset, expected, received_byte)"
                              " VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                              {s(r.runId), item.index, int(n), QString(DirectionName(f.direction)),
                               f.attempt, f.written, f.received, f.offset, f.expectedByte,
                               f.receivedByte},
                              w))
                        return false;
                }
            }
            return true;
        },
        &why);
    if (!ok) return fail(why);
    if (inserted) *inserted = added;
    return true;
}

namespace {

bool Select(QSqlDatabase db, QSqlQuery &q, const QString &sql, const QVariantList &values,
            QString *error) {
    if (!db.isOpen() && !db.open()) {
        *error = ErrorText(db.lastError());
        return false;
    }
    q.setForwardOnly(true);
    return Exec(q, sql, values, error);
}

}  // namespace

bool ResultsDb::ListRuns(const Filter &filter, int limit, std::vector<RunRow> *rows,
                         QString *error) {
    const WhereClause w = MakeWhere(filter);
    QString sql =
        "SELECT r.run_id, r.started, r.ended, r.duration_ms, r.station, r.operator, r.version,"
        " r.cable_serial, r.verdict, r.forwarded, f.idx, f.last_caption, f.reason"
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
        rows->push_back(std::move(row));
    }
    return true;
}

bool ResultsDb::Summarize(const Filter &filter, Summary *summary, QString *error) {
    const WhereClause w = MakeWhere(filter);
    Summary s;
    QSqlQuery q(Db());
    QString why;
    auto fail = [&] {
        *error = QString("cannot sum up runs in %1: %2").arg(location_.Display(), why);
        return false;
    };
    if (!Select(Db(), q, "SELECT r.verdict, COUNT(*) FROM runs r WHERE " + w.sql +
                             " GROUP BY r.verdict",
                w.values, &why))
        return fail();
    while (q.next()) {
        Verdict v{};
        if (!core::ParseVerdict(q.value(0).toString().toStdString(), &v)) continue;
        const qint64 n = q.value(1).toLongLong();
        (v == Verdict::OK ? s.ok : v == Verdict::NG ? s.ng : s.cancelled) += n;
        s.runs += n;
    }
    // Each cable has one first run (the earliest; the smaller run id among
    // runs that started at the same millisecond), so counting first runs
    // counts cables.
    if (!Select(Db(), q,
                "SELECT COUNT(*), SUM(CASE WHEN r.verdict = 'OK' THEN 1 ELSE 0 END)"
                " FROM runs r WHERE " +
                    w.sql +
                    " AND r.verdict IN ('OK', 'NG') AND r.cable_serial <> ''"
                    " AND NOT EXISTS (SELECT 1 FROM runs p WHERE p.cable_serial = r.cable_serial"
                    " AND p.started < r.started AND p.verdict IN ('OK', 'NG'))"
                    " AND NOT EXISTS (SELECT 1 FROM runs p WHERE p.cable_serial = r.cable_serial"
                    " AND p.started = r.started AND p.verdict IN ('OK', 'NG')"
                    " AND p.run_id < r.run_id)",
                w.values, &why))
        return fail();
    if (q.next()) {
        s.cables = q.value(0).toLongLong();
        s.firstPassOk = q.value(1).toLongLong();
    }
    if (!Select(Db(), q,
                // A run ends OK only when no item failed, so only NG and
                // cancelled runs are looked into.
                "SELECT i.idx, i.last_caption, COUNT(*) FROM runs r JOIN items i"
                " ON i.run_id = r.run_id AND i.result = 'failed' WHERE " +
                    w.sql + " AND r.verdict IN ('NG', 'cancelled') GROUP BY i.idx, i.last_caption",
                w.values, &why))
        return fail();
    while (q.next()) {
        const int item = q.value(0).toInt();
        const qint64 n = q.value(2).toLongLong();
        s.byStep.push_back({item, q.value(1).toString(), n});
        auto it = std::find_if(s.byItem.begin(), s.byItem.end(),
                               [&](const ItemFailures &f) { return f.item == item; });
        if (it == s.byItem.end())
            s.byItem.push_back({item, n});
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
    *summary = std::move(s);
    return true;
}

bool ResultsDb::LoadRun(const QString &runId, StoredRun *run, QString *error) {
    QSqlQuery q(Db());
    QString why;
    auto fail = [&] {
        *error = QString("cannot read run %1 from %2: %3").arg(runId, location_.Display(), why);
        return false;
    };
    if (!Select(Db(), q,
                "SELECT started, ended, duration_ms, program, version, station, operator,"
                " device_port, device_maps_to, connect_port, connect_maps_to, simulated,"
                " fault_switches, opt_items, opt_signals, opt_write_eeprom, opt_sound, verdict,"
                " report, cable_node, cable_id_path, cable_vid, cable_pid, cable_serial, forwarded"
                " FROM runs WHERE run_id = ?",
                {runId}, &why))
        return fail();
    if (!q.next()) {
        *error = QString("no run %1 in %2").arg(runId, location_.Display());
        return false;
    }
    auto str = [&](int column) { return q.value(column).toString().toStdString(); };
    StoredRun out;
    core::RunRecord &r = out.record;
    r.runId = runId.toStdString();
    r.started = FromDateTime(ReadTime(q.value(0)));
    r.ended = FromDateTime(ReadTime(q.value(1)));
    r.durationMs = q.value(2).toLongLong();
    r.program = str(3);
    r.version = str(4);
    r.station = str(5);
    r.operatorName = str(6);
    r.devicePort = {str(7), str(8)};
    r.connectPort = {str(9), str(10)};
    r.simulated = q.value(11).toBool();
    r.faultSwitches = str(12);
    for (const QString &k : q.value(13).toString().split(',', Qt::SkipEmptyParts))
        r.options.items.push_back(k.toInt());
    for (const QString &row : q.value(14).toString().split(',', Qt::SkipEmptyParts))
        r.options.signalRows.push_back(row.toStdString());
    r.options.writeEeprom = q.value(15).toBool();
    r.options.sound = q.value(16).toBool();
    Verdict v{};
    if (core::ParseVerdict(str(17), &v)) r.verdict = v;
    out.reportJson = q.value(18).toString().toUtf8();
    if (!q.value(19).isNull()) r.cable = core::CableIdentity{str(19), str(20), str(21), str(22), str(23)};
    out.forwarded = ReadTime(q.value(24));

    if (!Select(Db(), q,
                "SELECT idx, idle_caption, result, duration_ms, last_caption, reason FROM items"
                " WHERE run_id = ? ORDER BY idx",
                {runId}, &why))
        return fail();
    while (q.next()) {
        const int k = q.value(0).toInt();
        if (k < 0 || k >= core::kItemCount) continue;
        core::ItemRecord &item = r.items[k];
        item.index = k;
        item.idleCaption = str(1);
        item.result = ParseItemResult(q.value(2).toString());
        item.durationMs = q.value(3).toLongLong();
        item.lastCaption = str(4);
        item.reason = str(5);
    }
    if (!Select(Db(), q,
                "SELECT idx, direction, attempt, written, received, byte_offset, expected,"
                " received_byte FROM transfer_faults WHERE run_id = ? ORDER BY idx, n",
                {runId}, &why))
        return fail();
    while (q.next()) {
        const int k = q.value(0).toInt();
        if (k < 0 || k >= core::kItemCount) continue;
        core::TransferFault f;
        f.direction = q.value(1).toString() == DirectionName(core::TransferFault::DeviceToConnect)
                          ? core::TransferFault::DeviceToConnect
                          : core::TransferFault::ConnectToDevice;
        f.attempt = q.value(2).toInt();
        f.written = q.value(3).toInt();
        f.received = q.value(4).toInt();
        f.offset = q.value(5).toInt();
        f.expectedByte = q.value(6).toInt();
        f.receivedByte = q.value(7).toInt();
        r.items[k].faults.push_back(f);
    }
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

bool ResultsDb::Waiting(int limit, QStringList *runIds, QString *error) {
    QSqlQuery q(Db());
    QString why;
    if (!Select(Db(), q,
                QString("SELECT run_id FROM runs WHERE forwarded IS NULL ORDER BY started LIMIT %1")
                    .arg(std::max(limit, 1)),
                {}, &why)) {
        *error = QString("cannot read the waiting records in %1: %2").arg(location_.Display(), why);
        return false;
    }
    runIds->clear();
    while (q.next()) *runIds << q.value(0).toString();
    return true;
}

bool ResultsDb::CountWaiting(qint64 *count, QString *error) {
    QSqlQuery q(Db());
    QString why;
    if (!Select(Db(), q, "SELECT COUNT(*) FROM runs WHERE forwarded IS NULL", {}, &why) ||
        !q.next()) {
        *error = QString("cannot count the waiting records in %1: %2").arg(location_.Display(), why);
        return false;
    }
    *count = q.value(0).toLongLong();
    return true;
}

bool ResultsDb::MarkForwarded(const QString &runId, QString *error) {
    QString why;
    const bool ok = InTransaction(
        Db(), [this](QString *w) { return BeginWrite(w); },
        [&](QSqlQuery &q, QString *w) {
            return Exec(q, "UPDATE runs SET forwarded = ? WHERE run_id = ? AND forwarded IS NULL",
                        {TimeText(QDateTime::currentDateTimeUtc()), runId}, w);
        },
        &why);
    if (!ok)
        *error = QString("cannot mark run %1 as sent in %2: %3").arg(runId, location_.Display(), why);
    return ok;
}

}  // namespace results
