// The audit trail in the results database: events stored, listed, and the
// outbox of those a local file has not yet sent to its server.
#include <QSqlQuery>
#include <algorithm>

#include "dbstatements.h"
#include "resultsdb.h"
#include "timetext.h"

namespace results {

namespace {

const QStringList kEventColumns{"event_id", "at",        "station",   "slot",  "user_name",
                                "kind",     "old_value", "new_value", "detail"};

QString FromStd(const std::string &s) {
    return QString::fromStdString(s);
}

QVariantList EventValues(const core::AuditEvent &e) {
    return {
        FromStd(e.eventId), UtcText(ToDateTime(e.time)), FromStd(e.station),  e.slot,
        FromStd(e.user),    core::AuditKindText(e.kind), FromStd(e.oldValue), FromStd(e.newValue),
        FromStd(e.detail)};
}

// A row of the columns above, in that order.
core::AuditEvent DecodeEvent(const QSqlQuery &q) {
    core::AuditEvent e;
    e.eventId = q.value(0).toString().toStdString();
    e.time = core::RunRecord::Time(
        std::chrono::milliseconds(StoredTime(q.value(1)).toMSecsSinceEpoch()));
    e.station = q.value(2).toString().toStdString();
    e.slot = q.value(3).toInt();
    e.user = q.value(4).toString().toStdString();
    // A kind this program does not know (a newer one wrote it) keeps its
    // name in the detail rather than pass for another kind.
    if (!core::ParseAuditKind(q.value(5).toString().toStdString(), &e.kind))
        e.detail = "[" + q.value(5).toString().toStdString() + "] ";
    e.oldValue = q.value(6).toString().toStdString();
    e.newValue = q.value(7).toString().toStdString();
    e.detail += q.value(8).toString().toStdString();
    return e;
}

}  // namespace

bool ResultsDb::StoreEvents(const std::vector<core::AuditEvent> &events, QString *error,
                            const CfxQueue *messages) {
    auto fail = [&](const QString &why) {
        *error = QString("cannot store %1 in %2: %3")
                     .arg(events.size() == 1
                              ? QString("the %1 event").arg(core::AuditKindText(events[0].kind))
                              : QString("%1 events").arg(events.size()),
                          location_.Display(), why);
        return false;
    };
    if (events.empty()) return true;
    for (const core::AuditEvent &e : events)
        if (e.eventId.empty()) return fail("the event has no id");
    if (schemaVersion_ < 7) return fail("the database's schema is older than the audit trail");
    QString why;
    const bool ok = InTransaction(
        Db(), [this](QString *w) { return BeginWrite(w); },
        [&](QSqlQuery &q, QString *w) {
            // A few rows a statement: a forward sends at most a batch, and a
            // station stores one at a time.
            constexpr std::size_t kRows = 16;
            for (std::size_t from = 0; from < events.size(); from += kRows) {
                const std::size_t n = std::min(kRows, events.size() - from);
                QStringList marks;
                QVariantList values;
                for (std::size_t i = from; i < from + n; ++i) {
                    marks << Placeholders(int(kEventColumns.size()));
                    values += EventValues(events[i]);
                }
                if (!Exec(q,
                          "INSERT INTO events (" + kEventColumns.join(", ") + ") VALUES " +
                              marks.join(", ") + " ON CONFLICT (event_id) DO NOTHING",
                          values, w))
                    return false;
            }
            return !messages || QueueMessages(q, *messages, QString(), w);
        },
        &why);
    return ok || fail(why);
}

bool ResultsDb::ListEvents(const EventFilter &filter, std::vector<StoredEvent> *events,
                           QString *error) {
    events->clear();
    if (schemaVersion_ < 7) return true;  // written before the trail was kept
    QStringList where{"1 = 1"};
    QVariantList values;
    if (filter.since.isValid()) {
        where << "at >= ?";
        values << UtcText(filter.since);
    }
    if (filter.until.isValid()) {
        where << "at < ?";
        values << UtcText(filter.until);
    }
    if (filter.kind) {
        where << "kind = ?";
        values << core::AuditKindText(*filter.kind);
    }
    if (!filter.station.isEmpty()) {
        where << "station = ?";
        values << filter.station;
    }
    if (filter.slot) {
        where << "slot = ?";
        values << *filter.slot;
    }
    const QString forwarded = location_.kind == Location::Postgres ? "NULL" : "forwarded";
    QSqlQuery q(Db());
    QString why;
    if (!Select(Db(), q,
                "SELECT " + kEventColumns.join(", ") + ", " + forwarded + " FROM events WHERE " +
                    where.join(" AND ") + " ORDER BY at, event_id",
                values, &why)) {
        *error = QString("cannot read events from %1: %2").arg(location_.Display(), why);
        return false;
    }
    while (q.next()) events->push_back({DecodeEvent(q), StoredTime(q.value(9))});
    return true;
}

bool ResultsDb::LoadWaitingEvents(int limit, std::vector<core::AuditEvent> *events,
                                  QString *error) {
    events->clear();
    QSqlQuery q(Db());
    QString why;
    if (!Select(Db(), q,
                "SELECT " + kEventColumns.join(", ") +
                    QString(" FROM events WHERE forwarded IS NULL ORDER BY at LIMIT %1")
                        .arg(std::max(limit, 1)),
                {}, &why)) {
        *error = QString("cannot read the waiting events in %1: %2").arg(location_.Display(), why);
        return false;
    }
    while (q.next()) events->push_back(DecodeEvent(q));
    return true;
}

bool ResultsDb::CountWaitingEvents(qint64 *count, QString *error) {
    QSqlQuery q(Db());
    QString why;
    if (!Select(Db(), q, "SELECT COUNT(*) FROM events WHERE forwarded IS NULL", {}, &why) ||
        !q.next()) {
        *error = QString("cannot count the waiting events in %1: %2").arg(location_.Display(), why);
        return false;
    }
    *count = q.value(0).toLongLong();
    return true;
}

bool ResultsDb::MarkEventsForwarded(const QStringList &eventIds, QString *error) {
    if (eventIds.isEmpty()) return true;
    QString why;
    const bool ok = InTransaction(
        Db(), [this](QString *w) { return BeginWrite(w); },
        [&](QSqlQuery &q, QString *w) {
            QVariantList ids;
            for (const QString &id : eventIds) ids << id;
            return Exec(q,
                        "UPDATE events SET forwarded = ? WHERE event_id IN " +
                            Placeholders(int(ids.size())) + " AND forwarded IS NULL",
                        QVariantList{UtcText(QDateTime::currentDateTimeUtc())} + ids, w);
        },
        &why);
    if (!ok)
        *error = QString("cannot mark %1 event(s) as sent in %2: %3")
                     .arg(eventIds.size())
                     .arg(location_.Display(), why);
    return ok;
}

}  // namespace results
