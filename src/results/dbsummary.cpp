// The summary of the results database: runs by verdict, first-pass yield,
// the first failures, by slot; from the day tallies where whole days allow.
#include <QSqlDriver>
#include <QSqlQuery>
#include <algorithm>
#include <map>
#include <vector>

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

// A slot's share, added up from parts, with the start of its latest run
// (whose slot name it takes).
struct SlotPart {
    SlotYield y;
    QDateTime latest;
};
using Slots = std::map<int, SlotPart>;

// Runs by verdict, as a verdict filter keeps them.
void AddVerdicts(const std::optional<Verdict> &v, qint64 ok, qint64 ng, qint64 cancelled,
                 qint64 *runs, qint64 *okOut, qint64 *ngOut, qint64 *cancelledOut) {
    if (!v || *v == Verdict::OK) *okOut += ok, *runs += ok;
    if (!v || *v == Verdict::NG) *ngOut += ng, *runs += ng;
    if (!v || *v == Verdict::Cancelled) *cancelledOut += cancelled, *runs += cancelled;
}

// Cables whose first run counts, as a verdict filter keeps them.
void AddFirsts(const std::optional<Verdict> &v, qint64 cables, qint64 ok, qint64 *cablesOut,
               qint64 *okOut) {
    if (!v) {
        *cablesOut += cables;
        *okOut += ok;
    } else if (*v == Verdict::OK) {
        *cablesOut += ok;
        *okOut += ok;
    } else if (*v == Verdict::NG) {
        *cablesOut += cables - ok;
    }
}

void NoteLatest(SlotPart *part, const QDateTime &latest, const QString &name) {
    if (part->latest.isValid() && latest < part->latest) return;
    part->latest = latest;
    part->y.name = name;
}

// The slots of the runs matching `filter`, counted run by run (a few per
// slot and verdict: the groups of one statement).
bool AddSlotsFromRuns(QSqlDatabase db, const Filter &filter, const QString &serial, bool plans,
                      Slots *out, QString *why) {
    WhereClause w = MakeWhere(filter, serial);
    w.sql += " AND " + Counted(plans, "r");
    const QString countedP = " AND " + Counted(plans, "p");
    QSqlQuery q(db);
    if (!Select(db, q,
                "SELECT r.slot, r.verdict, COUNT(*), MAX(r.started) FROM runs r WHERE " + w.sql +
                    " AND r.slot IS NOT NULL GROUP BY r.slot, r.verdict",
                w.values, why))
        return false;
    std::map<int, QDateTime> latest;
    while (q.next()) {
        const int slot = q.value(0).toInt();
        SlotPart &part = (*out)[slot];
        part.y.slot = slot;
        const QDateTime at = StoredTime(q.value(3));
        if (!latest[slot].isValid() || latest[slot] < at) latest[slot] = at;
        Verdict v{};
        if (!core::ParseVerdict(q.value(1).toString().toStdString(), &v) || v == Verdict::Error)
            continue;
        const qint64 n = q.value(2).toLongLong();
        (v == Verdict::OK ? part.y.ok : v == Verdict::NG ? part.y.ng : part.y.cancelled) += n;
        part.y.runs += n;
    }
    // The name of each slot's latest run here: one seek of (slot, started).
    for (const auto &[slot, at] : latest) {
        SlotPart &part = (*out)[slot];
        if (part.latest.isValid() && at < part.latest) continue;
        Filter one = filter;
        one.slot = slot;
        const WhereClause ws = MakeWhere(one, serial);
        if (!Select(db, q,
                    "SELECT r.slot_name FROM runs r WHERE " + ws.sql +
                        " ORDER BY r.started DESC LIMIT 1",
                    ws.values, why))
            return false;
        NoteLatest(&part, at, q.next() ? q.value(0).toString() : QString());
    }
    if (serial == "NULL") return true;
    if (!Select(db, q,
                "SELECT r.slot, COUNT(*), SUM(CASE WHEN r.verdict = 'OK' THEN 1 ELSE 0 END)"
                " FROM runs r WHERE " +
                    w.sql +
                    " AND r.slot IS NOT NULL AND r.verdict IN ('OK', 'NG') AND r.cable_serial <> ''"
                    " AND NOT EXISTS (SELECT 1 FROM runs p WHERE p.cable_serial = r.cable_serial"
                    " AND p.started < r.started AND p.verdict IN ('OK', 'NG')" +
                    countedP +
                    ")"
                    " AND NOT EXISTS (SELECT 1 FROM runs p WHERE p.cable_serial = r.cable_serial"
                    " AND p.started = r.started AND p.verdict IN ('OK', 'NG')"
                    " AND p.run_id < r.run_id" +
                    countedP + ") GROUP BY r.slot",
                w.values, why))
        return false;
    while (q.next()) {
        SlotPart &part = (*out)[q.value(0).toInt()];
        part.y.cables += q.value(1).toLongLong();
        part.y.firstPassOk += q.value(2).toLongLong();
    }
    return true;
}

// The slots of the whole UTC days [from, to) (an empty text: no bound),
// from the slot tallies: a row per day, station and slot.
bool AddSlotsFromDays(QSqlDatabase db, const QString &from, const QString &to,
                      const Filter &filter, Slots *out, QString *why) {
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
    // One part number's slots from the tallies by slot and part.
    const bool byPart = !filter.partNumber.isEmpty();
    term("part_number = ?", filter.partNumber);
    if (byPart) terms << "slot <> 0";
    QSqlQuery q(db);
    q.setForwardOnly(true);
    // The name of each slot's latest row comes with its sums: SQLite takes
    // a bare column from the row of the MAX().
    const bool server = db.driver()->dbmsType() == QSqlDriver::PostgreSQL;
    if (!Select(db, q,
                QString("SELECT slot, SUM(ok), SUM(ng), SUM(cancelled), SUM(cables), SUM(first_ok),"
                        " MAX(latest), SUM(runs), %1 FROM %2 WHERE ")
                        .arg(server ? "(array_agg(slot_name ORDER BY latest DESC))[1]"
                                    : "slot_name",
                             byPart ? "part_days" : "slot_days") +
                    terms.join(" AND ") + " GROUP BY slot",
                values, why))
        return false;
    while (q.next()) {
        // A slot is shown when it has runs that match (with a verdict
        // filter: runs of that verdict; without, runs of any verdict).
        const std::optional<Verdict> &v = filter.verdict;
        const int matching = !v ? 7 : *v == Verdict::OK ? 1 : *v == Verdict::NG ? 2 : 3;
        if (q.value(matching).toLongLong() == 0) continue;
        const int slot = q.value(0).toInt();
        SlotPart &part = (*out)[slot];
        part.y.slot = slot;
        AddVerdicts(filter.verdict, q.value(1).toLongLong(), q.value(2).toLongLong(),
                    q.value(3).toLongLong(), &part.y.runs, &part.y.ok, &part.y.ng,
                    &part.y.cancelled);
        AddFirsts(filter.verdict, q.value(4).toLongLong(), q.value(5).toLongLong(),
                  &part.y.cables, &part.y.firstPassOk);
        NoteLatest(&part, StoredTime(q.value(6)), q.value(8).toString());
    }
    return true;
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
// tallies. Only the station, the slot, the part number and the verdict of
// `filter` apply; a slot or a part number is read from the tallies by slot
// and part.
bool AddFromDays(QSqlDatabase db, const QString &from, const QString &to, const Filter &filter,
                 bool months, Tally *t, QString *why) {
    QStringList terms{"1 = 1"};
    QVariantList values;
    auto term = [&](const char *sql, const QVariant &value) {
        if (value.toString().isEmpty()) return;
        terms << sql;
        values << value;
    };
    term("day >= ?", from);
    term("day < ?", to);
    term("station = ?", filter.station);
    term("part_number = ?", filter.partNumber);
    if (filter.slot) term("slot = ?", *filter.slot);
    const bool parts = filter.slot || !filter.partNumber.isEmpty();
    const QString where = " WHERE " + terms.join(" AND ");
    QSqlQuery q(db);
    if (!Select(db, q,
                "SELECT COALESCE(SUM(ok), 0), COALESCE(SUM(ng), 0), COALESCE(SUM(cancelled), 0)"
                " FROM " + QString(parts ? "part_days" : "day_counts") + where,
                values, why))
        return false;
    if (q.next()) {
        const qint64 ok = q.value(0).toLongLong(), ng = q.value(1).toLongLong(),
                     cancelled = q.value(2).toLongLong();
        AddVerdicts(filter.verdict, ok, ng, cancelled, &t->s.runs, &t->s.ok, &t->s.ng,
                    &t->s.cancelled);
    }
    if (!Select(db, q,
                "SELECT COALESCE(SUM(cables), 0), COALESCE(SUM(first_ok), 0) FROM " +
                    QString(parts ? "part_days" : "day_first") + where,
                values, why))
        return false;
    if (q.next()) {
        const qint64 cables = q.value(0).toLongLong(), ok = q.value(1).toLongLong();
        // A verdict filter keeps the cables whose first run had it.
        AddFirsts(filter.verdict, cables, ok, &t->s.cables, &t->s.firstPassOk);
    }
    if (filter.verdict && *filter.verdict != Verdict::NG) return true;
    // Summed by the database: a year of a station is thousands of rows,
    // which cost more to hand over one by one than to sort.
    auto failures = [&](const QString &sql, const QVariantList &values) {
        if (!Select(db, q, sql, values, why)) return false;
        while (q.next())
            if (const qint64 n = q.value(2).toLongLong(); n != 0)
                t->steps[{q.value(0).toInt(), q.value(1).toString()}] += n;
        return true;
    };
    if (parts || !months)
        return failures("SELECT idx, step, SUM(runs) FROM " +
                            QString(parts ? "part_failures" : "day_failures") + where +
                            " GROUP BY idx, step",
                        values);
    // The whole months [first, end) from their roll-up, the days at the
    // ends from the day rows.
    const QDate a = QDate::fromString(from, "yyyy-MM-dd"), b = QDate::fromString(to, "yyyy-MM-dd");
    QDate first, end;
    if (a.isValid()) first = a.day() == 1 ? a : QDate(a.year(), a.month(), 1).addMonths(1);
    if (b.isValid()) end = QDate(b.year(), b.month(), 1);
    if (first.isValid() && end.isValid() && first >= end)
        return failures("SELECT idx, step, SUM(runs) FROM day_failures" + where +
                            " GROUP BY idx, step",
                        values);
    QStringList monthTerms{"1 = 1"}, dayTerms;
    QVariantList monthValues, dayValues;
    if (first.isValid()) monthTerms << "month >= ?", monthValues << first.toString("yyyy-MM");
    if (end.isValid()) monthTerms << "month < ?", monthValues << end.toString("yyyy-MM");
    if (first.isValid() && a < first)
        dayTerms << "(day >= ? AND day < ?)", dayValues << from << DayText(first);
    if (end.isValid() && end < b) dayTerms << "(day >= ? AND day < ?)", dayValues << DayText(end) << to;
    if (!filter.station.isEmpty()) {
        monthTerms << "station = ?";
        monthValues << filter.station;
    }
    QString sql = "SELECT idx, step, SUM(runs) FROM (SELECT idx, step, runs FROM month_failures"
                  " WHERE " + monthTerms.join(" AND ");
    QVariantList all = monthValues;
    if (!dayTerms.isEmpty()) {
        sql += " UNION ALL SELECT idx, step, runs FROM day_failures WHERE (" +
               dayTerms.join(" OR ") + ")";
        all += dayValues;
        if (!filter.station.isEmpty()) {
            sql += " AND station = ?";
            all << filter.station;
        }
    }
    return failures(sql + ") u GROUP BY idx, step", all);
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

// The parts of `filter` outside its whole UTC days [from, to): the partial
// days at its two ends, which the day tallies cannot answer.
std::vector<Filter> PartialDays(const Filter &filter, const QDateTime &since,
                                const QDateTime &until, const QDate &from, const QDate &to) {
    std::vector<Filter> parts;
    if (since.isValid() && since != from.startOfDay(Qt::UTC)) {
        Filter head = filter;
        head.until = from.startOfDay(Qt::UTC);
        parts.push_back(head);
    }
    if (until.isValid() && until != to.startOfDay(Qt::UTC)) {
        Filter tail = filter;
        tail.since = to.startOfDay(Qt::UTC);
        parts.push_back(tail);
    }
    return parts;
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
    const bool plans = schemaVersion_ >= 8;
    bool days = schemaVersion_ >= 3 && filter.serial.isEmpty() &&
                ((!filter.slot && filter.partNumber.isEmpty()) || schemaVersion_ >= 12) &&
                !(from.isValid() && to.isValid() && from >= to);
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
                         to.isValid() ? DayText(to) : QString(), filter, schemaVersion_ >= 12, &t,
                         &why))
            return fail();
        for (const Filter &part : PartialDays(filter, since, until, from, to))
            if (!AddFromRuns(Db(), part, serial, plans, &t, &why)) return fail();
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
    if (bySlot && !filter.slot && schemaVersion_ >= 4) {
        // With the slot tallies, by whole days too.
        Slots perSlot;
        if (days && schemaVersion_ >= 6) {
            if (!AddSlotsFromDays(Db(), from.isValid() ? DayText(from) : QString(),
                                  to.isValid() ? DayText(to) : QString(), filter, &perSlot, &why))
                return fail();
            for (const Filter &part : PartialDays(filter, since, until, from, to))
                if (!AddSlotsFromRuns(Db(), part, serial, plans, &perSlot, &why)) return fail();
        } else if (!AddSlotsFromRuns(Db(), filter, serial, plans, &perSlot, &why)) {
            return fail();
        }
        for (const auto &[slot, part] : perSlot) s.bySlot.push_back(part.y);
    }
    *summary = std::move(s);
    return true;
}

}  // namespace results
