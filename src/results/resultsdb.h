// The results database: every run record in real tables (runs, items,
// transfer faults) with the run's report JSON beside them, in SQLite or
// PostgreSQL through one code path, and the queries that answer "how many
// passed", "what was the first-pass yield", "what fails most" and "what
// happened to this cable".
//
// A ResultsDb holds one Qt SQL connection: use it only in the thread that
// opened it. Every call returns false with one line in *error on failure.
#pragma once

#include <QDate>
#include <QDateTime>
#include <QSet>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

#include "auditevent.h"
#include "cfxmessages.h"
#include "measurementstats.h"
#include "runrecord.h"

class QSqlDatabase;
class QSqlQuery;

namespace results {

// The schema this program writes. An older database is migrated when a
// command that stores opens it; a reader takes it as it is.
inline constexpr int kSchemaVersion = 12;

// Every statement on a server is bounded: the server cancels one that runs
// longer than kServerStatementMs or waits longer than kServerLockMs for a
// lock, and the program gives up on a server that has said nothing for
// kServerSilenceMs (a stalled peer whose kernel still acknowledges, which
// no server or TCP time-out sees). Connecting takes at most 2 s per address.
inline constexpr int kServerStatementMs = 5000;
inline constexpr int kServerLockMs = 4000;
inline constexpr int kServerSilenceMs = kServerStatementMs + 2000;
// The runs a list reads with one statement.
inline constexpr int kListPage = 1000;
// How long a write to an SQLite file waits for a lock another program holds.
inline constexpr int kSqliteBusyMs = 10000;

// Where records go or come from, as given by --results-db or [results] url:
//   "none", "sqlite:PATH", "postgresql://USER@HOST:PORT/DB" (also postgres://;
//   USER, PORT optional, escapes such as %20 and an IPv6 host in brackets
//   taken; "?sslmode=MODE" and "?target_session_attrs=MODE" allowed). A
//   server with standbys names them all, as libpq does:
//   "postgresql://USER@HOST1:PORT1,HOST2:PORT2/DB"; each connection takes the
//   first that answers (and, for storing, takes writes). A URL with a
//   password (before the @ or as ?password=) is refused: the password comes
//   from PGPASSWORD or ~/.pgpass.
struct Location {
    enum Kind { None, Sqlite, Postgres };
    struct Server {
        QString host;
        int port = 5432;
        bool operator==(const Server &) const = default;
    };
    Kind kind = None;
    QString path;  // Sqlite
    QString user, host, database, sslMode, targetSessionAttrs;
    int port = 5432;  // Postgres
    std::vector<Server> otherServers;  // tried in turn after host:port
    // "sqlite:/x/results.db", "postgresql://u@h:5432/db"; a URL that parses
    // back to the same place.
    QString Display() const;
    bool operator==(const Location &) const = default;
};

// The columns a server's table (runs, items, transfer_faults) takes a
// record's rows in, as a forwarder sends them.
QStringList ServerColumns(const QString &table);

// $XDG_DATA_HOME/cabletest/results.db (or ~/.local/share/...).
QString DefaultSqlitePath();

// Parses `text` (see Location). Empty text gives the default SQLite file.
bool ParseLocation(const QString &text, Location *location, QString *error);

// Which runs a list or a summary covers. Empty fields do not filter.
struct Filter {
    QDateTime since;  // UTC, inclusive (invalid: no bound)
    QDateTime until;  // UTC, exclusive (invalid: no bound)
    QString station;  // exact
    QString serial;   // exact cable serial number
    std::optional<core::Verdict> verdict;
    std::optional<int> slot;  // the station's test slot (runs of a one-pair station have none)
    QString partNumber;       // exact: the profile's part number
};

// The filter of one local calendar day.
Filter DayFilter(const QDate &day);

// One line of the list of runs.
struct RunRow {
    QString runId;
    QDateTime started, ended;  // UTC
    qint64 durationMs = 0;
    QString station, operatorName, version;
    QString serial;  // empty when the cable was not known
    core::Verdict verdict = core::Verdict::OK;
    int failedItem = -1;  // the first failed item, -1 when none failed
    QString failedStep;   // its last caption
    QString failedReason;  // or, for a run that ended without a verdict, why
    QDateTime forwarded;  // local file with a server: when it was sent (invalid: waiting)
    int slot = 0;         // the station's test slot, 0 when none
    QString slotName;
    QString partNumber, revision;  // the profile's; empty: run without one
    bool partialPlan = false;      // the run left out part of its plan
    QString operatorId;            // the signed-in operator's id; empty: none
    QString label;                 // the label scanned; empty: none
    bool labelFailed = false;      // its serial number was not the cable's (failedReason says so)
};

struct ItemFailures {
    int item = 0;
    qint64 count = 0;
};
struct StepFailures {
    int item = 0;
    QString step;  // the last caption of the failed item
    qint64 count = 0;
};

// One test slot's share of a summary.
struct SlotYield {
    int slot = 0;
    QString name;  // as its latest run in the range names it
    qint64 runs = 0, ok = 0, ng = 0, cancelled = 0;
    qint64 cables = 0, firstPassOk = 0;  // as for the whole summary
    std::optional<double> FirstPassYield() const;
};

struct Summary {
    qint64 runs = 0, ok = 0, ng = 0, cancelled = 0;
    // First-pass yield: a cable (known by serial number) counts when its
    // first run with a verdict OK or NG anywhere in the database matches the
    // filter; it passed first time when that run was OK. Cancelled runs are
    // not a try.
    qint64 cables = 0;
    qint64 firstPassOk = 0;
    std::optional<double> FirstPassYield() const;  // 0..1; empty when no cable counts
    // The first failure of each matching NG run (its lowest failed item and
    // that item's last caption), most frequent first (ties: item, then step,
    // ascending). Failures that follow from the first one in the same run
    // (the ports were not open, so closing them failed too) are not counted
    // again; OK and cancelled runs add nothing.
    std::vector<ItemFailures> byItem;
    std::vector<StepFailures> byStep;
    // On a station with test slots, each slot that has runs in the range, by
    // slot number, so that a slot far below the others (a worn fixture)
    // shows at a glance. Empty where no run has a slot, and in a summary of
    // one slot.
    std::vector<SlotYield> bySlot;
    // Runs that left out part of their plan (CountPartialRuns()).
    qint64 partialRuns = 0;
};

// One local calendar day's first-pass yield (see Summary).
struct DayYield {
    QDate day;
    qint64 cables = 0, firstPassOk = 0;
    std::optional<double> FirstPassYield() const;
};

// Which events of the audit trail a list covers. Empty fields do not filter.
struct EventFilter {
    QDateTime since;  // UTC, inclusive (invalid: no bound)
    QDateTime until;  // UTC, exclusive (invalid: no bound)
    std::optional<core::AuditKind> kind;
    QString station;          // exact
    std::optional<int> slot;  // 0: the station as a whole
};

// An event as stored; in a local file that feeds a server, when it was sent.
struct StoredEvent {
    core::AuditEvent event;  // time to the millisecond
    QDateTime forwarded;
};

// A run as stored: the record, the report JSON (empty when none was given)
// and, in a local file that feeds a server, when it was sent.
struct StoredRun {
    core::RunRecord record;  // times to the millisecond
    QByteArray reportJson;
    QDateTime forwarded;
    // A run read back keeps its plan and what it left out as they were
    // stored (NULL for a run stored before plans were kept), so a copy on
    // the server says what the station said, not a plan worked out again.
    struct KeptPlan {
        QVariant plan, leftOut;
    };
    std::optional<KeptPlan> kept;
};

// A record of a local file that the server refused for its own content, and
// why; it stays in the file and waits until it is tried again by hand.
// One part number's share of a summary (SummarizeByPart).
struct PartYield {
    QString partNumber;
    Summary summary;  // as Summarize() counts it with the part number as the filter's
};

// An NG run that counts towards a cable's retest limit (ListRetestRuns).
struct RetestRun {
    QString runId;
    QDateTime started;  // UTC
    QString station;
};

struct SetAsideRun {
    QString runId;
    QString reason;
    QDateTime at;  // UTC
};

class SqliteStatement;
// The ways a station's messages to the factory go (see cfxmessages.h).
enum class CfxTransport { Amqp, Folder };

// Messages to queue with what they tell of, and the transports they wait for.
struct CfxQueue {
    std::vector<CfxMessage> messages;
    bool amqp = false, folder = false;
};

// A message of the outbox as stored, in the order it is sent.
struct QueuedMessage {
    qint64 seq = 0;
    CfxMessage message;
};

// A message a transport refused for its content, and why.
struct SetAsideMessage {
    qint64 seq = 0;
    QString uniqueId, messageName, reason;
    QDateTime at;  // UTC
};

class ResultsDb {
  public:
    enum class Mode {
        // For storing: creates the file and the schema when missing and
        // migrates an older schema.
        Create,
        // For reading: changes nothing (an SQLite file is opened read-only,
        // an older schema is read as it is) and fails when nothing has been
        // stored yet.
        ReadOnly
    };
    // Opens the database. Either mode refuses one that holds tables but not
    // this program's schema ("FILE is not a cabletest results database"). A
    // server that does not answer fails after about 2 s. Null with the
    // reason in *error.
    static std::unique_ptr<ResultsDb> Open(const Location &location, Mode mode, QString *error);
    ~ResultsDb();
    ResultsDb(const ResultsDb &) = delete;
    ResultsDb &operator=(const ResultsDb &) = delete;

    const Location &Where() const { return location_; }

    // Stores one finished run (a verdict is required) with its items and
    // faults in one transaction; committed and durable when it returns true.
    // A run id already stored is left as it is and counts as stored, so a
    // retry never makes a duplicate. *inserted tells which happened.
    // `messages`, when given, are queued in the same transaction, with a
    // record newly stored (none with one stored before).
    bool Store(const core::RunRecord &record, const QByteArray &reportJson, QString *error,
               bool *inserted = nullptr, const CfxQueue *messages = nullptr);

    // Stores several runs in one transaction, all or none (on a server by
    // COPY, else with multi-row inserts prepared once per connection); runs
    // already stored are left as they are. On failure *refused tells
    // whether the database refused the content (an SQL error of class 22,
    // 23 or 42 but 42501: sending the same again fails the same way) rather
    // than failing for a reason of its own (connection, time-out, lock,
    // resources). *conflict tells whether the server gave the transaction up
    // for a concurrent one (a deadlock or a serialization failure): nothing
    // was stored, and the same batch may be sent again at once. `meanwhile`,
    // when given, is called once while the server works on the batch (on a
    // server: after the last rows were sent, before their answer is read),
    // for the caller's own work.
    bool StoreBatch(const std::vector<StoredRun> &runs, QString *error, bool *refused = nullptr,
                    bool *conflict = nullptr, const std::function<void()> &meanwhile = {});

    // The same from the waiting runs `ids` of a local file (see WaitingIds),
    // each table's rows read from the file as they are sent (by COPY), on
    // a server that CanCopyFrom() it. `afterRuns` is called while the server
    // stores the runs (the caller's marking of the batch before), `afterLast`
    // while it stores the last rows (its reading of the next batch).
    bool CanCopyFrom(const ResultsDb &local) const;
    bool CopyBatchFrom(ResultsDb &local, const QStringList &ids, QString *error, bool *refused,
                       bool *conflict, const std::function<void()> &afterRuns,
                       const std::function<void()> &afterLast);

    // Newest first; limit <= 0 lists all.
    bool ListRuns(const Filter &filter, int limit, std::vector<RunRow> *rows, QString *error);
    // The runs of `filter` whose plan was partial (0 in a schema before
    // plans were kept).
    bool CountPartialRuns(const Filter &filter, qint64 *count, QString *error);
    // The same list, each run given to `row` as it is read, kListPage runs
    // at a time, so that a list of any length holds one page. A false from
    // `row` stops the list: ForEachRun then returns false with the *error
    // that `row` set.
    bool ForEachRun(const Filter &filter, int limit,
                    const std::function<bool(const RunRow &, QString *)> &row, QString *error);
    bool Summarize(const Filter &filter, Summary *summary, QString *error);
    // The first-pass yield of each local day from `first` to `last`
    // (inclusive), each day as Summarize() counts it with the filter's
    // station, serial number, verdict and slot (its times are replaced by
    // the day's). `stop`, when given, is asked between days: true ends the
    // read early (false with an empty *error).
    bool YieldByDay(const Filter &filter, const QDate &first, const QDate &last,
                    std::vector<DayYield> *days, QString *error,
                    const std::function<bool()> &stop = {});
    // False with "no run ID" when it is not stored (*missing, when given,
    // tells that case from a failed read).
    bool LoadRun(const QString &runId, StoredRun *run, QString *error, bool *missing = nullptr);
    // Every station name stored, sorted.
    bool ListStations(QStringList *stations, QString *error);

    // The outbox of a local file that feeds a server: runs not yet sent and
    // not set aside, oldest first, and the mark that they were sent.
    // `skip`: runs not to load (a batch on its way).
    bool LoadWaiting(int limit, std::vector<StoredRun> *runs, QString *error,
                     const QStringList &skip = {});
    // Only the ids of the runs LoadWaiting() would load.
    bool WaitingIds(int limit, const QStringList &skip, QStringList *ids, QString *error);
    // The rows of `table` (`columns`, as the server's table has them) of the
    // runs `ids`, in COPY's text format, handed to `sink` in pieces as they
    // are read. False with the reason in *error (empty when `sink` stopped).
    bool ReadCopyRows(const QString &table, const QStringList &columns, const QStringList &ids,
                      const std::function<bool(const QByteArray &)> &sink, QString *error);
    bool CountWaiting(qint64 *count, QString *error);
    bool MarkForwarded(const QStringList &runIds, QString *error);
    // Records the server refused for their content: set aside with the
    // reason (they leave the queue, nothing is deleted), listed, and put
    // back into the queue.
    bool SetAside(const QString &runId, const QString &reason, QString *error);
    bool ListSetAside(std::vector<SetAsideRun> *runs, QString *error);
    bool ReleaseSetAside(QString *error);
    // The last reason forwarding failed and since when it has failed (the
    // first failure after the last success); cleared by a success.
    bool NoteForwardError(const QString &reason, QString *error);
    bool ClearForwardError(QString *error);

    // The audit trail (dbevents.cpp). StoreEvents() stores all in one
    // transaction, committed and durable when it returns true; an event id
    // already stored is left as it is and counts as stored. ListEvents() is
    // oldest first; a database of a schema older than the trail has none.
    bool StoreEvents(const std::vector<core::AuditEvent> &events, QString *error,
                     const CfxQueue *messages = nullptr);
    bool ListEvents(const EventFilter &filter, std::vector<StoredEvent> *events, QString *error);
    // The events of a local file that feeds a server: not yet sent, oldest
    // first, and the mark that they were.
    bool LoadWaitingEvents(int limit, std::vector<core::AuditEvent> *events, QString *error);
    bool CountWaitingEvents(qint64 *count, QString *error);
    bool MarkEventsForwarded(const QStringList &eventIds, QString *error);

    // A cable's retest count (dbretests.cpp): the NG runs with a full plan of
    // profile `profile` of the cable `serial`, oldest first, started after
    // its latest release (a retest-released event naming it, in *released;
    // invalid when none). A schema older than plans has none.
    bool ListRetestRuns(const QString &serial, const QString &profile, std::vector<RetestRun> *runs,
                        QDateTime *released, QString *error);

    // The summary of each part number that has runs matching `filter` (dbparts.cpp),
    // by part number; runs without a profile are in none (a schema older
    // than profiles has none). Each part's runs with a partial plan are in
    // its summary's partialRuns.
    bool SummarizeByPart(const Filter &filter, std::vector<PartYield> *parts, QString *error);

    // The measurements of the runs (dbmeasurements.cpp); none in a schema
    // older than them. MeasurementStats(): each measurement of `names` (all
    // when empty) over the runs of `filter`, in one group per value of the
    // groupings `by` (none: one per measurement), by name and group; from
    // the day tallies for whole UTC days, value by value for the partial
    // days at the ends and for a filter by serial number or verdict.
    // MeasurementValues(): the latest `limit` values of one (all when
    // limit <= 0), oldest first.
    bool MeasurementNames(QStringList *names, QString *error);
    bool MeasurementStats(const Filter &filter, const QStringList &names,
                          const std::vector<MeasurementGroup> &by,
                          std::vector<MeasurementStat> *stats, QString *error);
    bool MeasurementValues(const Filter &filter, const QString &name, int limit,
                           std::vector<MeasurementValue> *values, QString *error);

    // The outbox of messages to the factory (dbcfx.cpp), in a local file:
    // those that wait for `transport` and are not set aside, in the order
    // they were queued; their sent mark; the ones a transport refused, set
    // aside with the reason (listed, and put back by ReleaseSetAside()).
    // `after`: only messages queued after that one.
    bool LoadWaitingMessages(CfxTransport transport, int limit,
                             std::vector<QueuedMessage> *messages, QString *error,
                             qint64 after = 0);
    bool MarkMessagesSent(CfxTransport transport, const std::vector<qint64> &seqs, QString *error);
    bool SetMessageAside(qint64 seq, const QString &reason, QString *error);
    bool ListSetAsideMessages(std::vector<SetAsideMessage> *messages, QString *error);
    bool ReleaseSetAsideMessages(QString *error);
    // Messages that wait for any transport (0 in a schema before the outbox).
    bool CountWaitingMessages(qint64 *count, QString *error);
    // Why sending messages last failed and since when; cleared by a success.
    bool NoteMessageError(const QString &reason, QString *error);
    bool ClearMessageError(QString *error);

    int SchemaVersion() const { return schemaVersion_; }

  private:
    // The one row of `table` (forward_error, cfx_error) that says why the
    // last sending failed and since when; cleared by a success.
    bool NoteSendError(const char *table, const QString &reason, QString *error);
    bool ClearSendError(const char *table, QString *error);
    ResultsDb(Location location, QString connectionName);
    QSqlDatabase Db() const;
    bool Connect(Mode mode, QString *error);
    bool EnsureSchema(QString *error);
    bool UseWriteAheadLog(QSqlQuery &q, QString *error);
    bool CheckSchema(QString *error);
    bool ReadSchemaVersion(int *version, QString *error);
    bool EnsureOpen(QString *error);
    // Summarize(), with each slot's share only where `bySlot`.
    bool Sum(const Filter &filter, bool bySlot, Summary *summary, QString *error);
    bool BeginWrite(QString *error);
    // Inside a write transaction.
    bool QueueMessages(QSqlQuery &q, const CfxQueue &queue, const QString &runId, QString *error);
    bool InsertRows(const QString &table, const QStringList &columns, const QString &conflict,
                    const std::vector<QVariantList> &rows, QString *error);
    // SQLite: the measurements of a run just inserted, with their tallies.
    bool InsertMeasurements(const core::RunRecord &record, QString *error);
    // `column` ("r.cable_serial"), or NULL where the schema read is older
    // than the column.
    QString Column(const QString &column) const;
    // The run columns added since the first schema, each through Column().
    QStringList LaterRunColumns() const;

    Location location_;
    QString connectionName_;
    int schemaVersion_ = 0;
    QSet<QString> prepared_;  // server statements prepared on the open connection
    std::map<QString, std::unique_ptr<QSqlQuery>> sqlitePrepared_;
    // Statements of SQLite's own calls (a run's measurements), prepared once.
    std::map<QString, std::unique_ptr<SqliteStatement>> sqliteNative_;
    bool foreign_ = false;  // the database holds something else
    bool locked_ = false;   // SQLite: another program held the file past the busy time-out
};

}  // namespace results
