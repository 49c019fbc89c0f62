// Storing runs in the results database: one record as the run ends, and a
// forwarder's batch.
#include <QJsonDocument>
#include <QSet>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QStringList>
#include <memory>

#include "dbmeasurements.h"
#include "dbstatements.h"
#include "pgcopy.h"
#include "resultsdb.h"
#include "sqlitecopy.h"
#include "timetext.h"

namespace results {

namespace {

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

// A null QString is bound as SQL NULL; a text column that is only empty
// must get "".
QString NotNull(const QString &text) { return text.isNull() ? QString("") : text; }

QString JoinInts(const std::vector<int> &values) {
    QStringList parts;
    for (int v : values) parts << QString::number(v);
    return NotNull(parts.join(','));
}

// The columns of the three tables of a record, in the order of the values
// below.
const QStringList kRunColumns{"run_id",
                              "started",
                              "ended",
                              "duration_ms",
                              "program",
                              "version",
                              "station",
                              "operator",
                              "device_port",
                              "device_maps_to",
                              "connect_port",
                              "connect_maps_to",
                              "simulated",
                              "fault_switches",
                              "opt_items",
                              "opt_signals",
                              "opt_write_eeprom",
                              "opt_sound",
                              "verdict",
                              "report",
                              "cable_node",
                              "cable_id_path",
                              "cable_vid",
                              "cable_pid",
                              "cable_serial",
                              "slot",
                              "slot_name",
                              "reason",
                              "profile_name",
                              "part_number",
                              "revision",
                              "profile_sha256",
                              "profile_image_sha256",
                              "profile_items",
                              "profile_signals",
                              "image_sha256",
                              "plan",
                              "plan_left_out",
                              "eeprom_note",
                              "operator_id",
                              "label",
                              "label_serial",
                              "label_reason"};
const QStringList kItemColumns{"run_id",      "idx",          "idle_caption", "result",
                               "duration_ms", "last_caption", "reason"};
const QStringList kFaultColumns{"run_id",   "idx",      "n",           "direction", "attempt",
                                "written",  "received", "byte_offset", "expected",  "received_byte"};

QString Text(const std::string &text) { return NotNull(QString::fromStdString(text)); }

// A stored text as a value to bind: NULL stays NULL.
QVariant NullText(const QVariant &v) {
    return v.isNull() ? QVariant(QMetaType(QMetaType::QString)) : QVariant(v.toString());
}

// The profile and the plan columns (profile_name .. eeprom_note).
QVariantList PlanValues(const core::RunRecord &r, const StoredRun::KeptPlan *kept) {
    const QVariant nullText{QMetaType(QMetaType::QString)};
    const core::ProfileRecord *p = r.profile ? &*r.profile : nullptr;
    auto profile = [&](const std::string core::ProfileRecord::*field) {
        return p ? QVariant(Text(p->*field)) : nullText;
    };
    QStringList profileRows;
    if (p)
        for (const std::string &row : p->signalRows) profileRows << Text(row);
    const core::RunPlan plan = core::PlanOf(r);
    return {profile(&core::ProfileRecord::name), profile(&core::ProfileRecord::partNumber),
            profile(&core::ProfileRecord::revision), profile(&core::ProfileRecord::fileSha256),
            profile(&core::ProfileRecord::imageSha256),
            p ? QVariant(JoinInts(p->items)) : nullText,
            p ? QVariant(NotNull(profileRows.join(','))) : nullText,
            r.imageSha256.empty() ? nullText : QVariant(Text(r.imageSha256)),
            kept ? NullText(kept->plan) : QString(plan.full ? core::kPlanFullText : core::kPlanPartialText),
            kept ? NullText(kept->leftOut)
                 : plan.full ? nullText : QVariant(Text(core::LeftOutText(plan))),
            r.eepromNotCompared ? QVariant(QString(core::kEepromNotComparedText)) : nullText};
}

// `report` is the report JSON as text, or a null text; `kept`, a run read
// back, gives its stored plan.
QVariantList RunValues(const core::RunRecord &r, const QVariant &report,
                       const StoredRun::KeptPlan *kept = nullptr) {
    const QVariant nullText{QMetaType(QMetaType::QString)};
    auto cable = [&](const std::string core::CableIdentity::*field) {
        return r.cable ? QVariant(Text((*r.cable).*field)) : nullText;
    };
    QStringList signalRows;
    for (const std::string &row : r.options.signalRows) signalRows << Text(row);
    QVariantList values{Text(r.runId), UtcText(ToDateTime(r.started)), UtcText(ToDateTime(r.ended)),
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
    // The signed-in operator and the label check (NULL: none).
    auto orNull = [&](const std::string &text) {
        return text.empty() ? nullText : QVariant(Text(text));
    };
    const bool scanned = !r.label.empty();
    return values + PlanValues(r, kept) +
           QVariantList{orNull(r.operatorId), orNull(r.label),
                        scanned ? QVariant(Text(r.labelSerial)) : nullText,
                        scanned ? QVariant(Text(r.labelReason)) : nullText};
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

}  // namespace

bool ResultsDb::Store(const core::RunRecord &r, const QByteArray &reportJson, QString *error,
                      bool *inserted, const CfxQueue *messages) {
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
            // Many to a run: in SQLite through its own calls (with the
            // tallies), on a server as multi-row inserts prepared once.
            if (location_.kind == Location::Sqlite) {
                if (!InsertMeasurements(r, w)) {
                    tLastState.clear();
                    return false;
                }
            } else {
                std::vector<QVariantList> measurements;
                AppendMeasurementRows(r, &measurements);
                if (!InsertRows("measurements", kMeasurementColumns, "(run_id)",
                                measurements, w))
                    return false;
            }
            return !messages || QueueMessages(q, *messages, QString::fromStdString(r.runId), w);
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
    std::vector<QVariantList> runRows, itemRows, faultRows, measurementRows;
    for (const StoredRun &run : runs) {
        const core::RunRecord &r = run.record;
        if (r.runId.empty() || !r.verdict) {
            *error = QString("run %1 has no id or no verdict").arg(QString::fromStdString(r.runId));
            if (refused) *refused = true;
            return false;
        }
        runRows.push_back(RunValues(r, run.reportJson.isEmpty()
                                           ? QVariant(QMetaType(QMetaType::QString))
                                           : QVariant(QString::fromUtf8(run.reportJson)),
                                  run.kept ? &*run.kept : nullptr));
        for (const core::ItemRecord &item : r.items) {
            itemRows.push_back(ItemValues(r, item));
            for (std::size_t n = 0; n < item.faults.size(); ++n)
                faultRows.push_back(FaultValues(r, item, int(n)));
        }
        AppendMeasurementRows(r, &measurementRows);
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
                       CopyRows(Db(), "transfer_faults", kFaultColumns, faultRows, held, w) &&
                       CopyRows(Db(), "measurements", kMeasurementColumns, measurementRows, held, w,
                                meanwhile);
            }
            if (meanwhile) meanwhile();
            if (location_.kind == Location::Sqlite) {
                // The measurements of the runs not stored before, with their
                // tallies.
                QStringList ids;
                for (const QVariantList &row : runRows) ids << row.first().toString();
                QSet<QString> held;
                if (!HeldRuns(q, ids, &held, w) ||
                    !InsertRows("runs", kRunColumns, "(run_id)", runRows, w) ||
                    !InsertRows("items", kItemColumns, "(run_id, idx)", itemRows, w) ||
                    !InsertRows("transfer_faults", kFaultColumns, "(run_id, idx, n)", faultRows, w))
                    return false;
                for (const StoredRun &run : runs)
                    if (!held.contains(QString::fromStdString(run.record.runId)) &&
                        !InsertMeasurements(run.record, w))
                        return false;
                return true;
            }
            return InsertRows("runs", kRunColumns, "(run_id)", runRows, w) &&
                   InsertRows("items", kItemColumns, "(run_id, idx)", itemRows, w) &&
                   InsertRows("transfer_faults", kFaultColumns, "(run_id, idx, n)", faultRows, w) &&
                   InsertRows("measurements", kMeasurementColumns, "(run_id)",
                              measurementRows, w);
        },
        &why);
    if (ok) return true;
    if (refused) *refused = RefusesContent(tLastState);
    if (conflict) *conflict = tLastState == "40P01" || tLastState == "40001";
    *error = why;
    return false;
}

QStringList ServerColumns(const QString &table) {
    return table == "runs"           ? kRunColumns
           : table == "items"        ? kItemColumns
           : table == "measurements" ? kMeasurementColumns
                                     : kFaultColumns;
}

bool ResultsDb::CanCopyFrom(const ResultsDb &local) const {
    return location_.kind == Location::Postgres && PgCopyAvailable(Db().driver()) &&
           local.location_.kind == Location::Sqlite && SqliteRowsAvailable(local.Db().driver());
}

bool ResultsDb::CopyBatchFrom(ResultsDb &local, const QStringList &ids, QString *error,
                              bool *refused, bool *conflict, const std::function<void()> &afterRuns,
                              const std::function<void()> &afterLast) {
    if (refused) *refused = false;
    if (conflict) *conflict = false;
    const QSqlDriver *driver = Db().driver();
    QString localWhy;  // a failure of the local file, none of the server's
    QString why;
    const bool ok = InTransaction(
        Db(), [this](QString *w) { return BeginWrite(w); },
        [&](QSqlQuery &q, QString *w) {
            // A run stored before (sent, but its mark was lost) keeps its
            // first copy, items and faults included.
            QSet<QString> held;
            if (!HeldRuns(q, ids, &held, w)) return false;
            QStringList fresh;
            for (const QString &id : ids)
                if (!held.contains(id)) fresh << id;
            struct Table {
                const char *name;
                const QStringList &columns;
                const std::function<void()> &meanwhile;
            };
            static const std::function<void()> kNothing;
            const Table tables[] = {{"runs", kRunColumns, afterRuns},
                                    {"items", kItemColumns, kNothing},
                                    {"transfer_faults", kFaultColumns, kNothing},
                                    {"measurements", kMeasurementColumns, afterLast}};
            for (const Table &t : tables) {
                if (fresh.isEmpty()) {
                    if (t.meanwhile) t.meanwhile();
                    continue;
                }
                // Each table's rows go to the server as they are read from
                // the local file; the COPY starts with the first of them.
                PgCopyError copyWhy;
                SilenceGuard guard(driver);
                PgCopyStream copy(driver, &copyWhy);
                bool sendFailed = false;
                const bool read = local.ReadCopyRows(
                    t.name, t.columns, fresh,
                    [&](const QByteArray &rows) {
                        if (!copy.Copying() && !copy.Begin(t.name, t.columns)) {
                            sendFailed = true;
                            return false;
                        }
                        sendFailed = !copy.Put(rows.constData(), rows.size());
                        return !sendFailed;
                    },
                    &localWhy);
                bool copied = false;
                if (!read && !sendFailed) {
                    copy.Abort("the local file could not be read");
                } else if (read && !copy.Copying()) {
                    // No rows (no run of the batch had a transfer fault).
                    if (t.meanwhile) t.meanwhile();
                    copied = true;
                } else if (read) {
                    copied = copy.End(t.meanwhile);
                }
                if (guard.Fired()) {
                    tLastState.clear();
                    *w = SilenceText();
                    return false;
                }
                if (!read && !sendFailed) {
                    tLastState.clear();
                    *w = localWhy;
                    return false;
                }
                if (!copied) {
                    tLastState = copyWhy.state;
                    *w = MessageText(copyWhy.text);
                    return false;
                }
            }
            return true;
        },
        &why);
    if (ok) return true;
    if (refused) *refused = RefusesContent(tLastState);
    if (conflict) *conflict = tLastState == "40P01" || tLastState == "40001";
    *error = why;
    return false;
}

}  // namespace results
