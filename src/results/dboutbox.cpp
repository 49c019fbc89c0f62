// The outbox of a local results file that feeds a server: the runs waiting
// to be sent, their sent mark, the records set aside, and the last failure.
#include <QSqlQuery>
#include <algorithm>
#include <map>

#include "dbdecode.h"
#include "dbmeasurements.h"
#include "dbstatements.h"
#include "resultsdb.h"
#include "sqlitecopy.h"
#include "timetext.h"

namespace results {

namespace {

// Runs of the outbox that wait: not sent, not set aside.
const char kWaitingWhere[] =
    " WHERE forwarded IS NULL AND NOT EXISTS"
    " (SELECT 1 FROM forward_set_aside s WHERE s.run_id = runs.run_id)";

}  // namespace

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
    if (schemaVersion_ >= 9) {
        if (!Select(Db(), q, MeasurementSelect() + in, ids, &why)) return fail();
        while (q.next())
            if (core::RunRecord *r = into(q); r && !DecodeMeasurements(q, r, &why)) return fail();
    }
    return true;
}

bool ResultsDb::WaitingIds(int limit, const QStringList &skip, QStringList *ids,
                           QString *error) {
    QSqlQuery q(Db());
    q.setForwardOnly(true);
    QString why;
    QVariantList skipped;
    for (const QString &id : skip) skipped << id;
    ids->clear();
    if (!Select(Db(), q,
                QString("SELECT run_id FROM runs") + kWaitingWhere +
                    (skip.isEmpty() ? QString()
                                    : " AND run_id NOT IN " + Placeholders(int(skip.size()))) +
                    QString(" ORDER BY started LIMIT %1").arg(std::max(limit, 1)),
                skipped, &why)) {
        *error = QString("cannot read the waiting records in %1: %2").arg(location_.Display(), why);
        return false;
    }
    while (q.next()) *ids << q.value(0).toString();
    return true;
}

bool ResultsDb::ReadCopyRows(const QString &table, const QStringList &columns, const QStringList &ids,
                         const std::function<bool(const QByteArray &)> &sink, QString *error) {
    QString why;
    if (SqliteRowsAsCopy(Db().driver(),
                         "SELECT " + columns.join(", ") + " FROM " + table + " WHERE run_id IN " +
                             Placeholders(int(ids.size())),
                         ids, sink, &why))
        return true;
    if (!why.isEmpty())
        *error = QString("cannot read the waiting records in %1: %2").arg(location_.Display(), why);
    return false;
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
    const QString now = UtcText(QDateTime::currentDateTimeUtc());
    // The mark need not wait for the disk: one lost with the power is a
    // record sent again, which the server holds already and leaves out.
    // Without the wait, marking a batch fits in the time the server takes
    // for the next one.
    QSqlQuery pragma(Db());
    QString ignored;
    Exec(pragma, "PRAGMA synchronous=NORMAL", {}, &ignored);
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
    Exec(pragma, "PRAGMA synchronous=FULL", {}, &ignored);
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
                        {runId, reason, UtcText(QDateTime::currentDateTimeUtc())}, w);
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
        runs->push_back({q.value(0).toString(), q.value(1).toString(), StoredTime(q.value(2))});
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

bool ResultsDb::NoteSendError(const char *table, const QString &reason, QString *error) {
    QString why;
    const bool ok = InTransaction(
        Db(), [this](QString *w) { return BeginWrite(w); },
        [&](QSqlQuery &q, QString *w) {
            return Exec(q,
                        QString("INSERT INTO %1 (id, reason, since) VALUES (1, ?, ?)"
                                " ON CONFLICT (id) DO UPDATE SET reason = excluded.reason")
                            .arg(table),
                        {reason, UtcText(QDateTime::currentDateTimeUtc())}, w);
        },
        &why);
    if (!ok) *error = QString("cannot note the failure in %1: %2").arg(location_.Display(), why);
    return ok;
}

bool ResultsDb::ClearSendError(const char *table, QString *error) {
    QString why;
    const bool ok = InTransaction(
        Db(), [this](QString *w) { return BeginWrite(w); },
        [&](QSqlQuery &q, QString *w) {
            return Exec(q, QString("DELETE FROM %1").arg(table), {}, w);
        },
        &why);
    if (!ok) *error = QString("cannot clear the failure in %1: %2").arg(location_.Display(), why);
    return ok;
}

bool ResultsDb::NoteForwardError(const QString &reason, QString *error) {
    return NoteSendError("forward_error", reason, error);
}

bool ResultsDb::ClearForwardError(QString *error) { return ClearSendError("forward_error", error); }

}  // namespace results
