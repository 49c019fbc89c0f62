// A summary by part number: the product's own yields, each counted as the
// whole summary counts them.
#include <QSqlQuery>
#include <set>

#include "dbstatements.h"
#include "resultsdb.h"

namespace results {

namespace {

// The part numbers of the runs matching `filter`, in order: with the tallies
// by part (`tallies`), those of the whole UTC days from them and only the
// partial days at the ends from the runs.
bool PartNumbers(QSqlDatabase db, const Filter &filter, const QString &serial, bool tallies,
                 QStringList *names, QString *why) {
    std::set<QString> found;
    auto fromRuns = [&](const Filter &f) {
        const WhereClause w = MakeWhere(f, serial);
        QSqlQuery q(db);
        if (!Select(db, q,
                    "SELECT DISTINCT r.part_number FROM runs r WHERE " + w.sql +
                        " AND r.part_number IS NOT NULL",
                    w.values, why))
            return false;
        while (q.next()) found.insert(q.value(0).toString());
        return true;
    };
    const QDateTime since = filter.since.toUTC(), until = filter.until.toUTC();
    QDate from, to;  // the whole UTC days [from, to) in the range
    if (since.isValid()) from = since.date().addDays(since.time() == QTime(0, 0) ? 0 : 1);
    if (until.isValid()) to = until.date();
    const bool days = tallies && filter.serial.isEmpty() &&
                      (!filter.verdict || *filter.verdict != core::Verdict::Error) &&
                      !(from.isValid() && to.isValid() && from >= to);
    if (!days) {
        if (!fromRuns(filter)) return false;
    } else {
        QStringList terms{"part_number <> ''"};
        QVariantList values;
        if (from.isValid()) terms << "day >= ?", values << from.toString("yyyy-MM-dd");
        if (to.isValid()) terms << "day < ?", values << to.toString("yyyy-MM-dd");
        if (!filter.station.isEmpty()) terms << "station = ?", values << filter.station;
        if (filter.slot) terms << "slot = ?", values << *filter.slot;
        // A part is listed when it has runs that match.
        const std::optional<core::Verdict> &v = filter.verdict;
        const char *matching = !v                           ? "runs"
                               : *v == core::Verdict::OK ? "ok"
                               : *v == core::Verdict::NG ? "ng"
                                                          : "cancelled";
        QSqlQuery q(db);
        if (!Select(db, q,
                    QString("SELECT part_number FROM part_days WHERE %1 GROUP BY part_number"
                            " HAVING SUM(%2) > 0")
                        .arg(terms.join(" AND "), matching),
                    values, why))
            return false;
        while (q.next()) found.insert(q.value(0).toString());
        if (since.isValid() && since != from.startOfDay(Qt::UTC)) {
            Filter head = filter;
            head.until = from.startOfDay(Qt::UTC);
            if (!fromRuns(head)) return false;
        }
        if (until.isValid() && until != to.startOfDay(Qt::UTC)) {
            Filter tail = filter;
            tail.since = to.startOfDay(Qt::UTC);
            if (!fromRuns(tail)) return false;
        }
    }
    for (const QString &name : found) *names << name;
    return true;
}

}  // namespace

bool ResultsDb::SummarizeByPart(const Filter &filter, std::vector<PartYield> *parts,
                                QString *error) {
    parts->clear();
    if (schemaVersion_ < 8) return true;  // no profiles kept
    QStringList names;
    if (!filter.partNumber.isEmpty()) {
        names << filter.partNumber;
    } else {
        QString why;
        if (!PartNumbers(Db(), filter, Column("r.cable_serial"), schemaVersion_ >= 12, &names,
                         &why)) {
            *error =
                QString("cannot list the part numbers in %1: %2").arg(location_.Display(), why);
            return false;
        }
    }
    for (const QString &name : names) {
        Filter one = filter;
        one.partNumber = name;
        PartYield part{name, {}};
        if (!Summarize(one, &part.summary, error) ||
            !CountPartialRuns(one, &part.summary.partialRuns, error))
            return false;
        parts->push_back(std::move(part));
    }
    return true;
}

}  // namespace results
