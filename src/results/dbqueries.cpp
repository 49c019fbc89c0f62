// What the results database holds: the list of runs, one run in full, the
// stations.
#include <QSqlQuery>

#include "dbdecode.h"
#include "dbstatements.h"
#include "timetext.h"
#include "resultsdb.h"

namespace results {

Filter DayFilter(const QDate &day) {
    Filter f;
    f.since = day.startOfDay().toUTC();
    f.until = day.addDays(1).startOfDay().toUTC();
    return f;
}

bool ResultsDb::ListRuns(const Filter &filter, int limit, std::vector<RunRow> *rows,
                         QString *error) {
    const WhereClause w = MakeWhere(filter, Column("r.cable_serial"));
    QString sql =
        "SELECT r.run_id, r.started, r.ended, r.duration_ms, r.station, r.operator, r.version, " +
        Column("r.cable_serial") + ", r.verdict, " + Column("r.forwarded") +
        ", f.idx, f.last_caption, " + Column("f.reason") + ", " + Column("r.slot") + ", " +
        Column("r.slot_name") + ", " + (schemaVersion_ >= 4 ? "r.reason" : "NULL") + ", " +
        Column("r.part_number") + ", " + Column("r.revision") + ", " + Column("r.plan") +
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
        row.started = StoredTime(q.value(1));
        row.ended = StoredTime(q.value(2));
        row.durationMs = q.value(3).toLongLong();
        row.station = q.value(4).toString();
        row.operatorName = q.value(5).toString();
        row.version = q.value(6).toString();
        row.serial = q.value(7).toString();
        core::ParseVerdict(q.value(8).toString().toStdString(), &row.verdict);
        row.forwarded = StoredTime(q.value(9));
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
        row.partNumber = q.value(16).toString();
        row.revision = q.value(17).toString();
        row.partialPlan = q.value(18).toString() == core::kPlanPartialText;
        rows->push_back(std::move(row));
    }
    return true;
}

bool ResultsDb::CountPartialRuns(const Filter &filter, qint64 *count, QString *error) {
    *count = 0;
    if (schemaVersion_ < 6) return true;
    const WhereClause w = MakeWhere(filter, Column("r.cable_serial"));
    QSqlQuery q(Db());
    QString why;
    if (!Select(Db(), q, "SELECT COUNT(*) FROM runs r WHERE " + w.sql + " AND r.plan = 'partial'",
                w.values, &why)) {
        *error = QString("cannot count runs in %1: %2").arg(location_.Display(), why);
        return false;
    }
    if (q.next()) *count = q.value(0).toLongLong();
    return true;
}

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

}  // namespace results
