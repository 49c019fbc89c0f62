// A cable's retest count: its NG runs with the full plan of one profile since
// an engineer last released it.
#include <QSqlQuery>

#include "dbstatements.h"
#include "resultsdb.h"
#include "timetext.h"

namespace results {

bool ResultsDb::ListRetestRuns(const QString &serial, const QString &profile,
                               std::vector<RetestRun> *runs, QDateTime *released, QString *error) {
    runs->clear();
    *released = QDateTime();
    if (schemaVersion_ < 8) return true;  // no plan kept: nothing counts
    auto fail = [&](const QString &why) {
        *error = QString("cannot count the NG runs of cable %1 in %2: %3")
                     .arg(serial, location_.Display(), why);
        return false;
    };
    QString why;
    QSqlQuery q(Db());
    if (!Select(Db(), q, "SELECT MAX(at) FROM events WHERE kind = ? AND new_value = ?",
                {core::AuditKindText(core::AuditKind::RetestReleased), serial}, &why))
        return fail(why);
    if (q.next() && !q.value(0).isNull()) *released = StoredTime(q.value(0));
    q.finish();
    QStringList where{"cable_serial = ?", "profile_name = ?", "verdict = ?", "plan = 'full'"};
    QVariantList values{serial, profile, core::VerdictName(core::Verdict::NG)};
    if (released->isValid()) {
        where << "started > ?";
        values << UtcText(*released);
    }
    if (!Select(Db(), q,
                "SELECT run_id, started, station FROM runs WHERE " + where.join(" AND ") +
                    " ORDER BY started, run_id",
                values, &why))
        return fail(why);
    while (q.next())
        runs->push_back({q.value(0).toString(), StoredTime(q.value(1)), q.value(2).toString()});
    return true;
}

}  // namespace results
