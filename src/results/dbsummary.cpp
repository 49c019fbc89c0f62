// The summary of the results database: runs by verdict, first-pass yield,
// the first failures, by slot; from the day tallies where whole days allow.
#include <QSqlQuery>
#include <algorithm>
#include <map>

#include "dbstatements.h"
#include "resultsdb.h"
#include "timetext.h"

namespace results {

namespace {

using core::Verdict;

std::optional<double> Yield(qint64 firstPassOk, qint64 cables) {
    if (cables == 0) return std::nullopt;
    return double(firstPassOk) / double(cables);
}

}  // namespace

std::optional<double> Summary::FirstPassYield() const { return Yield(firstPassOk, cables); }
std::optional<double> SlotYield::FirstPassYield() const { return Yield(firstPassOk, cables); }
std::optional<double> DayYield::FirstPassYield() const { return Yield(firstPassOk, cables); }

namespace {

// A summary added up from parts: the day tallies and the runs of the
// partial days at either end.
struct Tally {
    Summary s;
    std::map<std::pair<int, QString>, qint64> steps;  // (item, step) -> NG runs
};

QString DayText(const QDate &day) { return day.toString("yyyy-MM-dd"); }

// A run whose plan was partial tested less than the plan asks for: it is
// not counted as a tested cable, nor as its first try. `alias` is the runs
// table's; `plans` is false in a schema that keeps no plan.
QString Counted(bool plans, const char *alias) {
    if (!plans) return "1 = 1";
    return QString("(%1.plan IS NULL OR %1.plan <> '%2')").arg(alias, core::kPlanPartialText);
}

bool AddFromRuns(QSqlDatabase db, const Filter &filter, const QString &serial, bool plans,
                 Tally *t, QString *why);

// Each slot with runs that match `filter`, counted run by run. The slots are
// found by seeking the index on (slot, started) once per slot.
bool AddSlots(QSqlDatabase db, const Filter &filter, const QString &serial, bool plans,
              Summary *s, QString *why) {
    const WhereClause w = MakeWhere(filter, serial);
    QSqlQuery q(db);
    int after = 0;
    for (;;) {
        if (!Select(db, q,
                    "SELECT r.slot FROM runs r WHERE r.slot > ? AND " + w.sql +
                        " ORDER BY r.slot LIMIT 1",
                    QVariantList{after} + w.values, why))
            return false;
        if (!q.next()) return true;
        const int slot = q.value(0).toInt();
        Filter one = filter;
        one.slot = slot;
        const WhereClause ws = MakeWhere(one, serial);
        if (!Select(db, q,
                    "SELECT r.slot_name FROM runs r WHERE " + ws.sql +
                        " ORDER BY r.started DESC LIMIT 1",
                    ws.values, why))
            return false;
        SlotYield y;
        y.slot = slot;
        y.name = q.next() ? q.value(0).toString() : QString();
        Tally t;
        if (!AddFromRuns(db, one, serial, plans, &t, why)) return false;
        y.runs = t.s.runs;
        y.ok = t.s.ok;
        y.ng = t.s.ng;
        y.cancelled = t.s.cancelled;
        y.cables = t.s.cables;
        y.firstPassOk = t.s.firstPassOk;
        s->bySlot.push_back(y);
        after = slot;
    }
}

// The runs matching `filter`, counted run by run. `serial` is the serial
// number column (NULL in a schema without one).
bool AddFromRuns(QSqlDatabase db, const Filter &filter, const QString &serial, bool plans,
                 Tally *t, QString *why) {
    WhereClause w = MakeWhere(filter, serial);
    w.sql += " AND " + Counted(plans, "r");
    const QString countedP = " AND " + Counted(plans, "p");
    QSqlQuery q(db);
    if (!Select(db, q, "SELECT r.verdict, COUNT(*) FROM runs r WHERE " + w.sql + " GROUP BY r.verdict",
                w.values, why))
        return false;
    while (q.next()) {
        Verdict v{};
        // A run without a verdict of its own (error) is listed, not counted,
        // as the day tallies count only OK, NG and cancelled.
        if (!core::ParseVerdict(q.value(0).toString().toStdString(), &v) || v == Verdict::Error)
            continue;
        const qint64 n = q.value(1).toLongLong();
        (v == Verdict::OK ? t->s.ok : v == Verdict::NG ? t->s.ng : t->s.cancelled) += n;
        t->s.runs += n;
    }
    // Each cable has one first run (the earliest; the smaller run id among
    // runs that started at the same millisecond), so counting first runs
    // counts cables.
    if (serial != "NULL") {
        if (!Select(db, q,
                    "SELECT COUNT(*), SUM(CASE WHEN r.verdict = 'OK' THEN 1 ELSE 0 END)"
                    " FROM runs r WHERE " +
                        w.sql +
                        " AND r.verdict IN ('OK', 'NG') AND r.cable_serial <> ''"
                        " AND NOT EXISTS (SELECT 1 FROM runs p WHERE p.cable_serial = r.cable_serial"
                        " AND p.started < r.started AND p.verdict IN ('OK', 'NG')" +
                        countedP +
                        ")"
                        " AND NOT EXISTS (SELECT 1 FROM runs p WHERE p.cable_serial = r.cable_serial"
                        " AND p.started = r.started AND p.verdict IN ('OK', 'NG')"
                        " AND p.run_id < r.run_id" +
                        countedP + ")",
                    w.values, why))
            return false;
        if (q.next()) {
            t->s.cables += q.value(0).toLongLong();
            t->s.firstPassOk += q.value(1).toLongLong();
        }
    }
    // An NG run counts once, at its lowest failed item.
    if (!Select(db, q,
                "SELECT i.idx, i.last_caption, COUNT(*) FROM runs r JOIN items i"
                " ON i.run_id = r.run_id AND i.result = 'failed' WHERE " +
                    w.sql +
                    " AND r.verdict = 'NG' AND NOT EXISTS (SELECT 1 FROM items j"
                    " WHERE j.run_id = r.run_id AND j.result = 'failed' AND j.idx < i.idx)"
                    " GROUP BY i.idx, i.last_caption",
                w.values, why))
        return false;
    while (q.next()) t->steps[{q.value(0).toInt(), q.value(1).toString()}] += q.value(2).toLongLong();
    return true;
}

// The whole UTC days [from, to) (an empty text: no bound) from the day
// tallies. Only the station and the verdict of `filter` apply.
bool AddFromDays(QSqlDatabase db, const QString &from, const QString &to, const Filter &filter,
                 Tally *t, QString *why) {
    QStringList terms{"1 = 1"};
    QVariantList values;
    auto term = [&](const char *sql, const QString &value) {
        if (value.isEmpty()) return;
        terms << sql;
        values << value;
    };
    term("day >= ?", from);
    term("day < ?", to);
    term("station = ?", filter.station);
    const QString where = " WHERE " + terms.join(" AND ");
    QSqlQuery q(db);
    if (!Select(db, q,
                "SELECT COALESCE(SUM(ok), 0), COALESCE(SUM(ng), 0), COALESCE(SUM(cancelled), 0)"
                " FROM day_counts" + where,
                values, why))
        return false;
    if (q.next()) {
        const qint64 ok = q.value(0).toLongLong(), ng = q.value(1).toLongLong(),
                     cancelled = q.value(2).toLongLong();
        const std::optional<Verdict> v = filter.verdict;
        const bool all = !v;
        if (all || *v == Verdict::OK) t->s.ok += ok;
        if (all || *v == Verdict::NG) t->s.ng += ng;
        if (all || *v == Verdict::Cancelled) t->s.cancelled += cancelled;
        t->s.runs += (all || *v == Verdict::OK ? ok : 0) + (all || *v == Verdict::NG ? ng : 0) +
                     (all || *v == Verdict::Cancelled ? cancelled : 0);
    }
    if (!Select(db, q,
                "SELECT COALESCE(SUM(cables), 0), COALESCE(SUM(first_ok), 0) FROM day_first" +
                    where,
                values, why))
        return false;
    if (q.next()) {
        const qint64 cables = q.value(0).toLongLong(), ok = q.value(1).toLongLong();
        // A verdict filter keeps the cables whose first run had it.
        if (!filter.verdict) {
            t->s.cables += cables;
            t->s.firstPassOk += ok;
        } else if (*filter.verdict == Verdict::OK) {
            t->s.cables += ok;
            t->s.firstPassOk += ok;
        } else if (*filter.verdict == Verdict::NG) {
            t->s.cables += cables - ok;
        }
    }
    if (filter.verdict && *filter.verdict != Verdict::NG) return true;
    // Added up here: the rows come in the table's order, which a GROUP BY
    // would sort again.
    if (!Select(db, q, "SELECT idx, step, runs FROM day_failures" + where, values, why)) return false;
    while (q.next())
        if (const qint64 n = q.value(2).toLongLong(); n != 0)
            t->steps[{q.value(0).toInt(), q.value(1).toString()}] += n;
    return true;
}

// Whether a run with a partial plan started in the whole UTC days [from, to)
// (an invalid day: no bound), found by the index of such runs.
bool PartialRunIn(QSqlDatabase db, const QDate &from, const QDate &to, bool *found, QString *why) {
    QString sql = QString("SELECT 1 FROM runs r WHERE r.plan = '%1'").arg(core::kPlanPartialText);
    QVariantList values;
    if (from.isValid()) {
        sql += " AND r.started >= ?";
        values << UtcText(from.startOfDay(Qt::UTC));
    }
    if (to.isValid()) {
        sql += " AND r.started < ?";
        values << UtcText(to.startOfDay(Qt::UTC));
    }
    QSqlQuery q(db);
    if (!Select(db, q, sql + " LIMIT 1", values, why)) return false;
    *found = q.next();
    return true;
}

}  // namespace

bool ResultsDb::Summarize(const Filter &filter, Summary *summary, QString *error) {
    return Sum(filter, true, summary, error);
}

bool ResultsDb::YieldByDay(const Filter &filter, const QDate &first, const QDate &last,
                           std::vector<DayYield> *days, QString *error,
                           const std::function<bool()> &stop) {
    days->clear();
    for (QDate day = first; day.isValid() && day <= last; day = day.addDays(1)) {
        if (stop && stop()) {
            error->clear();
            return false;
        }
        Filter one = filter;
        const Filter bounds = DayFilter(day);
        one.since = bounds.since;
        one.until = bounds.until;
        Summary s;
        if (!Sum(one, false, &s, error)) return false;
        days->push_back({day, s.cables, s.firstPassOk});
    }
    return true;
}

bool ResultsDb::Sum(const Filter &filter, bool bySlot, Summary *summary, QString *error) {
    Tally t;
    QString why;
    auto fail = [&] {
        *error = QString("cannot sum up runs in %1: %2").arg(location_.Display(), why);
        return false;
    };
    const QString serial = Column("r.cable_serial");
    // With the day tallies, whole days cost a row each and only the partial
    // days at the ends are counted run by run. One cable's runs are few:
    // they are counted directly.
    const QDateTime since = filter.since.toUTC(), until = filter.until.toUTC();
    QDate from, to;  // the whole UTC days [from, to) in the range
    if (since.isValid()) from = since.date().addDays(since.time() == QTime(0, 0) ? 0 : 1);
    if (until.isValid()) to = until.date();
    const bool plans = schemaVersion_ >= 6;
    bool days = schemaVersion_ >= 3 && filter.serial.isEmpty() && !filter.slot &&
                filter.partNumber.isEmpty() && !(from.isValid() && to.isValid() && from >= to);
    // The day tallies count every run; where a run of the whole days had a
    // partial plan, they are counted run by run instead.
    if (days && plans) {
        bool partial = false;
        if (!PartialRunIn(Db(), from, to, &partial, &why)) return fail();
        days = !partial;
    }
    if (!days) {
        if (!AddFromRuns(Db(), filter, serial, plans, &t, &why)) return fail();
    } else {
        if (!AddFromDays(Db(), from.isValid() ? DayText(from) : QString(),
                         to.isValid() ? DayText(to) : QString(), filter, &t, &why))
            return fail();
        if (since.isValid() && since != from.startOfDay(Qt::UTC)) {
            Filter head = filter;
            head.until = from.startOfDay(Qt::UTC);
            if (!AddFromRuns(Db(), head, serial, plans, &t, &why)) return fail();
        }
        if (until.isValid() && until != to.startOfDay(Qt::UTC)) {
            Filter tail = filter;
            tail.since = to.startOfDay(Qt::UTC);
            if (!AddFromRuns(Db(), tail, serial, plans, &t, &why)) return fail();
        }
    }
    Summary &s = t.s;
    for (const auto &[key, n] : t.steps) {
        if (n <= 0) continue;  // a step whose only run moved to another first failure
        s.byStep.push_back({key.first, key.second, n});
        auto it = std::find_if(s.byItem.begin(), s.byItem.end(),
                               [&](const ItemFailures &f) { return f.item == key.first; });
        if (it == s.byItem.end())
            s.byItem.push_back({key.first, n});
        else
            it->count += n;
    }
    // Sorted here rather than in SQL, so that ties fall the same way
    // whatever collation the server uses.
    std::sort(s.byItem.begin(), s.byItem.end(), [](const ItemFailures &a, const ItemFailures &b) {
        return a.count != b.count ? a.count > b.count : a.item < b.item;
    });
    std::sort(s.byStep.begin(), s.byStep.end(), [](const StepFailures &a, const StepFailures &b) {
        if (a.count != b.count) return a.count > b.count;
        if (a.item != b.item) return a.item < b.item;
        return a.step < b.step;
    });
    if (bySlot && !filter.slot && schemaVersion_ >= 4 &&
        !AddSlots(Db(), filter, serial, plans, &s, &why))
        return fail();
    *summary = std::move(s);
    return true;
}

}  // namespace results
