// The results database's schema: which version a database holds, whose it
// is, the migrations to this program's version, and the columns a schema
// read as it is has.
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <algorithm>
#include <chrono>
#include <iterator>
#include <thread>

#include "dbmeasurements.h"
#include "dbstatements.h"
#include "dbtallies.h"
#include "resultsdb.h"

namespace results {

namespace {

// The statement bound of a schema migration on a server, which may rewrite
// a large table once.
const int kMigrationStatementMs = 300000;

const Types kSqliteTypes{"TEXT", "INTEGER", "TEXT", "substr(X, 1, 10)", false};
const Types kPostgresTypes{"TIMESTAMPTZ", "BOOLEAN", "JSONB",
                           "to_char(X AT TIME ZONE 'UTC', 'YYYY-MM-DD')", true};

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
    if (from == 4 && t.postgres) return ServerStatementTallySteps(t);
    if (from == 5) {
        std::vector<QString> steps = SlotTallySteps(t);
        // No query reads runs by verdict first: the list and the partial
        // days of a summary go by time (runs_started), the first runs of
        // cables by serial number (runs_serial).
        steps.push_back("DROP INDEX IF EXISTS runs_verdict");
        if (!t.postgres) return steps;
        // A server checks that the items and faults of a statement belong to
        // a stored run and item once per statement, in one join of the added
        // rows, rather than by a look-up of its own for each row (which cost
        // the server as much as the rest of a record's rows and indexes); a
        // run deleted by hand takes its items and faults with it as before.
        auto check = [](const char *name, const char *table, const char *parent,
                        const char *join, const char *key) {
            return QString("CREATE OR REPLACE FUNCTION cabletest_check_%1() RETURNS trigger"
                           " LANGUAGE plpgsql AS $$ BEGIN"
                           " IF EXISTS (SELECT 1 FROM (SELECT DISTINCT %5 FROM added) a"
                           " WHERE NOT EXISTS (SELECT 1 FROM %3 p WHERE %4)) THEN RAISE foreign_key_violation USING MESSAGE ="
                           " 'insert into table \"%2\" names a row not in table \"%3\"';"
                           " END IF; RETURN NULL; END $$")
                .arg(name, table, parent, join, key);
        };
        steps.insert(steps.end(), {
            "ALTER TABLE transfer_faults DROP CONSTRAINT IF EXISTS transfer_faults_run_id_idx_fkey",
            "ALTER TABLE items DROP CONSTRAINT IF EXISTS items_run_id_fkey",
            check("items", "items", "runs", "p.run_id = a.run_id", "run_id"),
            "CREATE TRIGGER items_of_runs AFTER INSERT ON items REFERENCING NEW TABLE AS added"
            " FOR EACH STATEMENT EXECUTE FUNCTION cabletest_check_items()",
            check("faults", "transfer_faults", "items", "p.run_id = a.run_id AND p.idx = a.idx",
                  "run_id, idx"),
            "CREATE TRIGGER faults_of_items AFTER INSERT ON transfer_faults"
            " REFERENCING NEW TABLE AS added"
            " FOR EACH STATEMENT EXECUTE FUNCTION cabletest_check_faults()",
            "CREATE OR REPLACE FUNCTION cabletest_delete_items() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN"
            " DELETE FROM items i USING removed r WHERE i.run_id = r.run_id;"
            " RETURN NULL; END $$",
            "CREATE TRIGGER runs_delete_items AFTER DELETE ON runs REFERENCING OLD TABLE AS removed"
            " FOR EACH STATEMENT EXECUTE FUNCTION cabletest_delete_items()",
            "CREATE OR REPLACE FUNCTION cabletest_delete_faults() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN"
            " DELETE FROM transfer_faults f USING removed r"
            " WHERE f.run_id = r.run_id AND f.idx = r.idx; RETURN NULL; END $$",
            "CREATE TRIGGER items_delete_faults AFTER DELETE ON items"
            " REFERENCING OLD TABLE AS removed"
            " FOR EACH STATEMENT EXECUTE FUNCTION cabletest_delete_faults()",
        });
        return steps;
    }
    if (from == 6) {
        // The audit trail: what changed the meaning of an OK, beside the
        // runs. The event id keeps a forward that is repeated from doubling
        // one; the sent mark is the local file's.
        std::vector<QString> steps{
            sub("CREATE TABLE events ("
                " event_id TEXT PRIMARY KEY,"
                " at $TIME NOT NULL,"
                " station TEXT NOT NULL,"
                " slot INTEGER NOT NULL,"
                " user_name TEXT NOT NULL,"
                " kind TEXT NOT NULL,"
                " old_value TEXT NOT NULL,"
                " new_value TEXT NOT NULL,"
                " detail TEXT NOT NULL" +
                QString(t.postgres ? ")" : ", forwarded $TIME)")),
            "CREATE INDEX events_at ON events (at, event_id)",
        };
        if (!t.postgres)
            steps.push_back("CREATE INDEX events_waiting ON events (at) WHERE forwarded IS NULL");
        return steps;
    }
    if (from == 7)
        return {
            // The profile a run was tested with and what it really tested.
            // Older runs have none of it (NULL): they are neither full nor
            // partial.
            "ALTER TABLE runs ADD COLUMN profile_name TEXT",
            "ALTER TABLE runs ADD COLUMN part_number TEXT",
            "ALTER TABLE runs ADD COLUMN revision TEXT",
            "ALTER TABLE runs ADD COLUMN profile_sha256 TEXT",
            "ALTER TABLE runs ADD COLUMN profile_image_sha256 TEXT",
            "ALTER TABLE runs ADD COLUMN profile_items TEXT",
            "ALTER TABLE runs ADD COLUMN profile_signals TEXT",
            "ALTER TABLE runs ADD COLUMN image_sha256 TEXT",
            "ALTER TABLE runs ADD COLUMN plan TEXT",
            "ALTER TABLE runs ADD COLUMN plan_left_out TEXT",
            "ALTER TABLE runs ADD COLUMN eeprom_note TEXT",
            "CREATE INDEX runs_part ON runs (part_number, started)",
            // Few runs, looked for before the day tallies are used.
            "CREATE INDEX runs_partial ON runs (started) WHERE plan = 'partial'",
        };
    if (from == 8) return MeasurementSteps(t);
    if (from == 9) {
        // The messages to the factory, queued with the run or event they
        // tell of and sent in `seq` order. Each transport's state: 0 not
        // meant for it, 1 waiting, 2 sent.
        return {
            sub(QString("CREATE TABLE cfx_outbox (") +
                (t.postgres ? " seq BIGINT GENERATED BY DEFAULT AS IDENTITY PRIMARY KEY,"
                            : " seq INTEGER PRIMARY KEY,") +
                " unique_id TEXT NOT NULL UNIQUE,"
                " run_id TEXT,"
                " name TEXT NOT NULL,"
                " source TEXT NOT NULL,"
                " at $TIME NOT NULL,"
                " body TEXT NOT NULL,"
                " amqp INTEGER NOT NULL,"
                " folder INTEGER NOT NULL,"
                " set_aside TEXT,"
                " set_aside_at $TIME)"),
            "CREATE INDEX cfx_outbox_waiting ON cfx_outbox (seq) WHERE amqp = 1 OR folder = 1",
            // Why sending them last failed, and since when (as forward_error).
            sub("CREATE TABLE cfx_error (id INTEGER PRIMARY KEY, reason TEXT NOT NULL,"
                " since $TIME NOT NULL)"),
        };
    }
    if (from == 10)
        return {
            // Who tested the unit (the signed-in operator's id; the name
            // stays in operator) and the label scanned off it: its text,
            // the serial number read from it and why it was not the
            // cable's (empty: it was). NULL where no one signed in or no
            // label was scanned.
            "ALTER TABLE runs ADD COLUMN operator_id TEXT",
            "ALTER TABLE runs ADD COLUMN label TEXT",
            "ALTER TABLE runs ADD COLUMN label_serial TEXT",
            "ALTER TABLE runs ADD COLUMN label_reason TEXT",
            "CREATE INDEX runs_operator ON runs (operator_id, started) WHERE operator_id IS NOT "
            "NULL",
        };
    if (from == 11) {
        std::vector<QString> steps = PartTallySteps(t);
        const std::vector<QString> months = MonthTallySteps(t);
        steps.insert(steps.end(), months.begin(), months.end());
        return steps;
    }
    return {};
}

QString NewerSchemaText(int found) {
    return QString("the database has schema version %1, newer than this program's %2; "
                   "update the program")
        .arg(found)
        .arg(kSchemaVersion);
}

// The tables of every schema version so far.
const char *const kOurTables[] = {"schema_version",  "runs",         "items",
                                  "transfer_faults", "day_counts",   "cable_first",
                                  "day_first",       "day_failures", "slot_days",
                                  "events",          "measurements", "measurement_days",
                                  "cfx_outbox",      "cfx_error"};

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
    static const QStringList kSince8{"profile_name", "part_number", "revision", "profile_sha256",
                                     "profile_image_sha256", "profile_items", "profile_signals",
                                     "image_sha256", "plan", "plan_left_out", "eeprom_note"};
    if (schemaVersion_ < 8 && kSince8.contains(name)) return "NULL";
    static const QStringList kSince11{"operator_id", "label", "label_serial", "label_reason"};
    if (schemaVersion_ < 11 && kSince11.contains(name)) return "NULL";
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
    for (const char *name : {"profile_name", "part_number", "revision", "profile_sha256",
                             "profile_image_sha256", "profile_items", "profile_signals",
                             "image_sha256", "plan", "plan_left_out", "eeprom_note"})
        columns << Column(name);
    for (const char *name : {"operator_id", "label", "label_serial", "label_reason"})
        columns << Column(name);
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

}  // namespace results
