// A summary by part number: the product's own yields, each counted as the
// whole summary counts them.
#include <QSqlQuery>

#include "dbstatements.h"
#include "resultsdb.h"

namespace results {

bool ResultsDb::SummarizeByPart(const Filter &filter, std::vector<PartYield> *parts,
                                QString *error) {
    parts->clear();
    if (schemaVersion_ < 8) return true;  // no profiles kept
    QStringList names;
    if (!filter.partNumber.isEmpty()) {
        names << filter.partNumber;
    } else {
        const WhereClause w = MakeWhere(filter, Column("r.cable_serial"));
        QSqlQuery q(Db());
        QString why;
        if (!Select(Db(), q,
                    "SELECT DISTINCT r.part_number FROM runs r WHERE " + w.sql +
                        " AND r.part_number IS NOT NULL ORDER BY r.part_number",
                    w.values, &why)) {
            *error =
                QString("cannot list the part numbers in %1: %2").arg(location_.Display(), why);
            return false;
        }
        while (q.next()) names << q.value(0).toString();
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
