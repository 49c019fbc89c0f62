#include "runningtally.h"

#include <iterator>
#include <vector>

namespace results {

namespace {

// How far back of the latest run counted a new one may have started: runs
// are stored as they end, and slots end out of order.
constexpr qint64 kLateMs = 10 * 60 * 1000;

}  // namespace

bool RunningTally::Recount(ResultsDb &db, const QDate &today, QString *error) {
    Filter f = Base;
    const Filter day = DayFilter(today);
    f.since = day.since;
    f.until = day.until;
    Summary fresh;
    std::vector<RunRow> recent;
    if (!db.Summarize(f, &fresh, error)) return false;
    // The runs near the end of what was counted, to know them again.
    Filter tail = f;
    tail.since = QDateTime::currentDateTimeUtc().addMSecs(-2 * kLateMs);
    if (tail.since < f.since) tail.since = f.since;
    if (!db.ListRuns(tail, 0, &recent, error)) return false;
    Day = today;
    Count = fresh;
    Counted.clear();
    LastStarted = {};
    for (const RunRow &r : recent) {
        Counted.insert(r.runId, r.started);
        if (!LastStarted.isValid() || r.started > LastStarted) LastStarted = r.started;
    }
    return true;
}

bool RunningTally::Update(ResultsDb &db, const QDate &today, QString *error) {
    if (Day != today) return Recount(db, today, error);
    const Filter day = DayFilter(today);
    Filter f = Base;
    f.since = LastStarted.isValid() ? LastStarted.addMSecs(-kLateMs) : day.since;
    if (f.since < day.since) f.since = day.since;
    f.until = day.until;
    std::vector<RunRow> rows;
    if (!db.ListRuns(f, 0, &rows, error)) return false;
    Summary next = Count;
    QHash<QString, QDateTime> counted = Counted;
    QDateTime last = LastStarted;
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) {  // oldest first
        const RunRow &r = *it;
        if (counted.contains(r.runId)) continue;
        counted.insert(r.runId, r.started);
        if (!last.isValid() || r.started > last) last = r.started;
        if (r.partialPlan) continue;  // not a tested cable, as the summary counts
        switch (r.verdict) {
            case core::Verdict::OK:
                ++next.ok;
                break;
            case core::Verdict::NG:
                ++next.ng;
                break;
            case core::Verdict::Cancelled:
                ++next.cancelled;
                break;
            case core::Verdict::Error:
                continue;  // listed, never counted
        }
        ++next.runs;
        if (r.serial.isEmpty() || r.verdict == core::Verdict::Cancelled) continue;
        // The cable counts for the first-pass yield when this is its first
        // run with a verdict anywhere; its own runs are few.
        Filter cable;
        cable.serial = r.serial;
        std::vector<RunRow> tries;
        if (!db.ListRuns(cable, 0, &tries, error)) return false;
        const RunRow *first = nullptr;
        for (const RunRow &t : tries)  // newest first: the last one kept is the first try
            if ((t.verdict == core::Verdict::OK || t.verdict == core::Verdict::NG) && !t.partialPlan)
                first = &t;
        if (first && first->runId == r.runId) {
            // Only where that first try is this day's, of what is counted.
            ++next.cables;
            if (r.verdict == core::Verdict::OK) ++next.firstPassOk;
        }
    }
    // Forget the runs too old to be listed again.
    for (auto it = counted.begin(); it != counted.end();)
        it = it.value() < last.addMSecs(-2 * kLateMs) ? counted.erase(it) : std::next(it);
    Count = next;
    Counted = counted;
    LastStarted = last;
    return true;
}

}  // namespace results
