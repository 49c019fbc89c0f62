// What the results database holds: the list of runs, one run in full, the
// stations.
#include <QSqlDriver>
#include <QSqlQuery>
#include <algorithm>

#include "dbdecode.h"
#include "dbmeasurements.h"
#include "dbstatements.h"
#include "resultsdb.h"
#include "timetext.h"

namespace results {

Filter DayFilter(const QDate &day) {
    Filter f;
    f.since = day.startOfDay().toUTC();
    f.until = day.addDays(1).startOfDay().toUTC();
    return f;
}

bool ResultsDb::ListRuns(const Filter &filter, int limit, std::vector<RunRow> *rows,
                         QString *error) {
    rows->clear();
    return ForEachRun(
        filter, limit,
        [&](const RunRow &row, QString *) {
            rows->push_back(row);
            return true;
        },
        error);
}

bool ResultsDb::ForEachRun(const Filter &filter, int limit,
                           const std::function<bool(const RunRow &, QString *)> &row,
                           QString *error) {
    const WhereClause w = MakeWhere(filter, Column("r.cable_serial"));
    const bool sqlite = location_.kind == Location::Sqlite;
    // A server's times as UTC text: the driver would make each a local
    // QDateTime, which asks the C library for the zone every time.
    auto time = [&](const char *column) {
        return sqlite ? QString(column)
                      : QString("to_char(%1 AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"')")
                            .arg(column);
    };
    const QString select =
        "SELECT r.run_id, " + time("r.started") + ", " + time("r.ended") +
        ", r.duration_ms, r.station, r.operator, r.version, " + Column("r.cable_serial") +
        ", r.verdict, " + Column("r.forwarded") + ", f.idx, f.last_caption, " + Column("f.reason") +
        ", " + Column("r.slot") + ", " + Column("r.slot_name") + ", " +
        (schemaVersion_ >= 4 ? "r.reason" : "NULL") + ", " + Column("r.part_number") + ", " +
        Column("r.revision") + ", " + Column("r.plan") + ", " + Column("r.operator_id") + ", " +
        Column("r.label") + ", " + Column("r.label_reason") +
        " FROM runs r LEFT JOIN items f ON f.run_id = r.run_id AND f.idx ="
        " (SELECT MIN(i.idx) FROM items i WHERE i.run_id = r.run_id AND i.result = 'failed')"
        " WHERE ";
    // After the first page the last run read is the upper bound: with the
    // filter's own as well, a planner may take that one and scan from it
    // down to the page on every page.
    Filter rest = filter;
    rest.until = {};
    const WhereClause after = MakeWhere(rest, Column("r.cable_serial"));
    // Page by page, each page one short statement that goes on after the
    // last row of the one before (the list's order is the index on started
    // and run id): a server's statement stays within its bound however long
    // the list, no snapshot or lock is held while a slow reader takes its
    // time (an SQLite file outside WAL mode would keep a station from
    // storing), and memory holds one page.
    QVariant lastStarted;
    QString lastId;
    bool more = false;  // a page was read
    int listed = 0;
    QSqlQuery q(Db());
    for (;;) {
        const int page = limit > 0 ? std::min(kListPage, limit - listed) : kListPage;
        if (page <= 0) return true;
        QString sql = select + (more ? after.sql : w.sql);
        QVariantList values = more ? after.values : w.values;
        if (more) {
            sql += " AND r.started <= ? AND (r.started, r.run_id) < (?, ?)";
            values << lastStarted << lastStarted << lastId;
        }
        sql += QString(" ORDER BY r.started DESC, r.run_id DESC LIMIT %1").arg(page);
        QString why;
        if (!Select(Db(), q, sql, values, &why)) {
            *error = QString("cannot read runs from %1: %2").arg(location_.Display(), why);
            return false;
        }
        int got = 0;
        RunRow r;
        while (q.next()) {
            ++got;
            r = RunRow();
            r.runId = q.value(0).toString();
            r.started = StoredTime(q.value(1));
            r.ended = StoredTime(q.value(2));
            r.durationMs = q.value(3).toLongLong();
            r.station = q.value(4).toString();
            r.operatorName = q.value(5).toString();
            r.version = q.value(6).toString();
            r.serial = q.value(7).toString();
            core::ParseVerdict(q.value(8).toString().toStdString(), &r.verdict);
            r.forwarded = StoredTime(q.value(9));
            if (!q.value(10).isNull()) {
                r.failedItem = q.value(10).toInt();
                r.failedStep = q.value(11).toString();
                r.failedReason = q.value(12).toString();
            }
            r.slot = q.value(13).toInt();
            r.slotName = q.value(14).toString();
            // A run without a verdict of its own has no failed item; its
            // reason is the run's.
            if (r.failedReason.isEmpty()) r.failedReason = q.value(15).toString();
            r.partNumber = q.value(16).toString();
            r.revision = q.value(17).toString();
            r.partialPlan = q.value(18).toString() == core::kPlanPartialText;
            r.operatorId = q.value(19).toString();
            r.label = q.value(20).toString();
            // A label that was not the cable's failed the run before item 0.
            if (!q.value(21).toString().isEmpty() && r.failedItem < 0) {
                r.labelFailed = true;
                r.failedReason = q.value(21).toString();
            }
            // The next page starts after this row, at the time as it was read.
            lastStarted = q.value(1);
            lastId = r.runId;
            more = true;
            if (!row(r, error)) return false;
        }
        listed += got;
        if (got < page) return true;
    }
}

bool ResultsDb::CountPartialRuns(const Filter &filter, qint64 *count, QString *error) {
    *count = 0;
    if (schemaVersion_ < 8) return true;
    const WhereClause w = MakeWhere(filter, Column("r.cable_serial"));
    QSqlQuery q(Db());
    QString why;
    // Such runs are few: SQLite would rather go through the part number's
    // or the slot's index, which holds every run of that part in the range.
    const bool sqlite = Db().driver()->dbmsType() != QSqlDriver::PostgreSQL;
    if (!Select(Db(), q,
                QString("SELECT COUNT(*) FROM runs r%1 WHERE ")
                        .arg(sqlite ? " INDEXED BY runs_partial" : "") +
                    w.sql + " AND r.plan = 'partial'",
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
    if (schemaVersion_ >= 9) {
        if (!Select(Db(), q, MeasurementSelect() + " WHERE run_id = ?", {runId}, &why))
            return fail();
        while (q.next())
            if (!DecodeMeasurements(q, &out.record, &why)) return fail();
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

}  // namespace results
