// The measurements of stored runs: their table, the day tallies of their
// values, storing and reading them back, and the statistics over a range.
#include "dbmeasurements.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QSqlQuery>
#include <QVariant>
#include <algorithm>
#include <bit>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <limits>
#include <map>
#include <set>
#include <string_view>
#include <tuple>

#include "dbstatements.h"
#include "resultsdb.h"
#include "sqlitecopy.h"
#include "timetext.h"

namespace results {

namespace {

std::optional<double> Finite(double v) {
    return std::isfinite(v) ? std::optional<double>(v) : std::nullopt;
}
std::optional<double> Finite(const std::optional<double> &v) {
    return v ? Finite(*v) : v;
}

}  // namespace

const QStringList kMeasurementColumns{"run_id", "data"};

namespace {

void AppendNumber(std::string *out, double v) {
    if (!std::isfinite(v)) {
        out->append("null");
        return;
    }
    // The shortest text that reads back as the same number (up to 17 digits).
    char digits[32];
    const auto end = std::to_chars(digits, digits + sizeof digits, v);
    out->append(digits, end.ptr);
}

void AppendNumber(std::string *out, const std::optional<double> &v) {
    if (v)
        AppendNumber(out, *v);
    else
        out->append("null");
}

void AppendString(std::string *out, std::string_view text) {
    out->push_back('"');
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out->push_back('\\');
            out->push_back(c);
        } else if (u < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", unsigned(u));
            out->append(escaped);
        } else {
            out->push_back(c);
        }
    }
    out->push_back('"');
}

std::optional<double> OptionalNumber(const QJsonValue &v) {
    return v.isDouble() ? std::optional<double>(v.toDouble()) : std::nullopt;
}

}  // namespace

std::string PackMeasurements(const core::RunRecord &r) {
    std::string out;
    std::size_t count = 0;
    for (const core::ItemRecord &item : r.items) count += item.measurements.size();
    if (count == 0) return out;
    out.reserve(count * 96);
    out.push_back('[');
    bool first = true;
    for (std::size_t k = 0; k < r.items.size(); ++k)
        for (const core::Measurement &m : r.items[k].measurements) {
            if (!first) out.push_back(',');
            first = false;
            out.push_back('[');
            out.append(std::to_string(k));
            out.push_back(',');
            AppendString(&out, m.name);
            out.push_back(',');
            AppendNumber(&out, m.value);
            out.push_back(',');
            AppendString(&out, m.unit);
            out.push_back(',');
            if (m.limits) {
                const core::MeasurementLimits &l = *m.limits;
                out.push_back('[');
                AppendNumber(&out, Finite(l.low));
                out.push_back(',');
                AppendNumber(&out, Finite(l.high));
                out.push_back(',');
                AppendNumber(&out, Finite(l.marginalLow));
                out.push_back(',');
                AppendNumber(&out, Finite(l.marginalHigh));
                out.push_back(']');
            } else {
                out.append("null");
            }
            out.push_back(',');
            AppendString(&out, core::MeasurementOutcomeName(m.outcome));
            out.push_back(']');
        }
    out.push_back(']');
    return out;
}

bool UnpackMeasurements(const QByteArray &data, std::vector<PackedMeasurement> *out) {
    out->clear();
    QJsonParseError error{};
    const QJsonDocument doc = QJsonDocument::fromJson(data, &error);
    if (error.error != QJsonParseError::NoError || !doc.isArray()) return false;
    const QJsonArray all = doc.array();
    out->reserve(std::size_t(all.size()));
    for (const QJsonValue &one : all) {
        const QJsonArray e = one.toArray();
        if (e.size() != 6 || !e[0].isDouble() || !e[1].isString()) return false;
        PackedMeasurement p;
        p.item = e[0].toInt(-1);
        core::Measurement &m = p.measurement;
        m.name = e[1].toString().toStdString();
        m.value = e[2].isDouble() ? e[2].toDouble() : std::numeric_limits<double>::quiet_NaN();
        m.unit = e[3].toString().toStdString();
        if (e[4].isArray()) {
            const QJsonArray l = e[4].toArray();
            m.limits = core::MeasurementLimits{OptionalNumber(l[0]), OptionalNumber(l[1]),
                                               OptionalNumber(l[2]), OptionalNumber(l[3])};
        }
        core::ParseMeasurementOutcome(e[5].toString().toStdString(), &m.outcome);
        out->push_back(std::move(p));
    }
    return true;
}

namespace {

QString Day(const Types &t, const QString &column) {
    return QString(t.day).replace("X", column);
}

std::optional<double> OptionalReal(const QVariant &v) {
    if (v.isNull()) return std::nullopt;
    return v.toDouble();
}

}  // namespace

namespace {

// The columns of a tally row, in the order StoreMeasurements binds them.
const char kTallyInsert[] =
    "INSERT INTO measurement_days%1 (name, day, station, slot, part_number, unit, n, shift,"
    " sum, sum_sq, min, max, marginal, failed, low, high, marginal_low, marginal_high,"
    " limits_changed, latest) ";

// A group of values (EXCLUDED: n, the sums about its shift, ...) added to
// a day's row: its sums moved to the row's shift first; the limits and unit
// of the later group kept, and a change of limits noted.
QString AddGroupSql(const Types &t) {
    const QString d = t.postgres ? "d." : "";
    const QString distinct = t.postgres ? "IS DISTINCT FROM" : "IS NOT";
    const QString least = t.postgres ? "LEAST" : "MIN", greatest = t.postgres ? "GREATEST" : "MAX";
    return QString(
               " ON CONFLICT (day, station, slot, part_number, name) DO UPDATE SET"
               " n = %1n + EXCLUDED.n,"
               " sum = %1sum + EXCLUDED.sum + EXCLUDED.n * (EXCLUDED.shift - %1shift),"
               " sum_sq = %1sum_sq + EXCLUDED.sum_sq"
               " + 2 * (EXCLUDED.shift - %1shift) * EXCLUDED.sum"
               " + EXCLUDED.n * (EXCLUDED.shift - %1shift) * (EXCLUDED.shift - %1shift),"
               " min = %2(%1min, EXCLUDED.min), max = %3(%1max, EXCLUDED.max),"
               " marginal = %1marginal + EXCLUDED.marginal, failed = %1failed + EXCLUDED.failed,"
               " limits_changed = CASE WHEN EXCLUDED.limits_changed = 1"
               " OR EXCLUDED.low %4 %1low OR EXCLUDED.high %4 %1high THEN 1"
               " ELSE %1limits_changed END,"
               " unit = CASE WHEN EXCLUDED.latest >= %1latest THEN EXCLUDED.unit ELSE %1unit END,"
               " low = CASE WHEN EXCLUDED.latest >= %1latest THEN EXCLUDED.low ELSE %1low END,"
               " high = CASE WHEN EXCLUDED.latest >= %1latest THEN EXCLUDED.high ELSE %1high END,"
               " marginal_low = CASE WHEN EXCLUDED.latest >= %1latest THEN EXCLUDED.marginal_low"
               " ELSE %1marginal_low END,"
               " marginal_high = CASE WHEN EXCLUDED.latest >= %1latest"
               " THEN EXCLUDED.marginal_high ELSE %1marginal_high END,"
               " latest = %3(%1latest, EXCLUDED.latest)")
        .arg(d, least, greatest, distinct);
}

}  // namespace

namespace {

void PutU64(std::string *out, quint64 v) {
    for (int i = 0; i < 8; ++i) out->push_back(char((v >> (8 * i)) & 0xff));
}
void PutF64(std::string *out, double v) {
    PutU64(out, std::bit_cast<quint64>(v));
}
void PutText(std::string *out, std::string_view text) {
    const auto size = quint32(text.size());
    for (int i = 0; i < 4; ++i) out->push_back(char((size >> (8 * i)) & 0xff));
    out->append(text);
}

struct Reader {
    const char *at, *end;
    bool ok = true;
    quint64 U64() {
        if (end - at < 8) return ok = false, 0;
        quint64 v = 0;
        for (int i = 0; i < 8; ++i) v |= quint64(static_cast<unsigned char>(at[i])) << (8 * i);
        at += 8;
        return v;
    }
    double F64() { return std::bit_cast<double>(U64()); }
    std::string_view Text() {
        if (end - at < 4) return ok = false, std::string_view();
        quint32 size = 0;
        for (int i = 0; i < 4; ++i) size |= quint32(static_cast<unsigned char>(at[i])) << (8 * i);
        at += 4;
        if (quint64(end - at) < size) return ok = false, std::string_view();
        const std::string_view v(at, size);
        at += size;
        return v;
    }
};

}  // namespace

std::string PackTallies(const std::map<std::string, MeasurementTally> &tallies) {
    std::string out;
    out.reserve(tallies.size() * 160);
    for (const auto &[name, t] : tallies) {
        PutText(&out, name);
        PutText(&out, t.unit.toStdString());
        PutU64(&out, quint64(t.n));
        for (double v : {t.shift, t.sum, t.sumSquares, t.min, t.max}) PutF64(&out, v);
        PutU64(&out, quint64(t.marginal));
        PutU64(&out, quint64(t.failed));
        quint64 flags = t.limitsChanged ? 16 : 0;
        int bit = 1;
        for (const std::optional<double> *v : {&t.low, &t.high, &t.marginalLow, &t.marginalHigh}) {
            if (*v) flags |= quint64(bit);
            bit <<= 1;
        }
        PutU64(&out, flags);
        for (const std::optional<double> *v : {&t.low, &t.high, &t.marginalLow, &t.marginalHigh})
            PutF64(&out, v->value_or(0));
        PutU64(&out, quint64(t.latest.isValid() ? t.latest.toMSecsSinceEpoch() : -1));
    }
    return out;
}

bool UnpackTallies(std::string_view data, std::map<std::string, MeasurementTally> *tallies) {
    Reader in{data.data(), data.data() + data.size()};
    while (in.ok && in.at < in.end) {
        const std::string_view name = in.Text();
        MeasurementTally t;
        const std::string_view unit = in.Text();
        t.unit = QString::fromUtf8(unit.data(), qsizetype(unit.size()));
        t.n = qint64(in.U64());
        t.shift = in.F64();
        t.sum = in.F64();
        t.sumSquares = in.F64();
        t.min = in.F64();
        t.max = in.F64();
        t.marginal = qint64(in.U64());
        t.failed = qint64(in.U64());
        const quint64 flags = in.U64();
        t.limitsChanged = flags & 16;
        int bit = 1;
        for (std::optional<double> *v : {&t.low, &t.high, &t.marginalLow, &t.marginalHigh}) {
            const double value = in.F64();
            if (flags & quint64(bit)) *v = value;
            bit <<= 1;
        }
        const auto latest = qint64(in.U64());
        if (latest >= 0) t.latest = QDateTime::fromMSecsSinceEpoch(latest, Qt::UTC);
        if (in.ok) (*tallies)[std::string(name)] = std::move(t);
    }
    return in.ok;
}

QString MeasurementInsertSql() {
    return "INSERT INTO measurements (" + kMeasurementColumns.join(", ") + ") VALUES " +
           Placeholders(int(kMeasurementColumns.size()));
}

QString MeasurementTallySelectSql() {
    return "SELECT data FROM measurement_days WHERE day = ? AND station = ? AND slot = ?"
           " AND part_number = ?";
}

QString MeasurementTallySql() {
    return "INSERT OR REPLACE INTO measurement_days (day, station, slot, part_number, data)"
           " VALUES (?, ?, ?, ?, ?)";
}

bool ResultsDb::InsertMeasurements(const core::RunRecord &r, QString *error) {
    bool any = false;
    for (const core::ItemRecord &item : r.items) any = any || !item.measurements.empty();
    if (!any) return true;
    auto statement = [&](const QString &sql) -> SqliteStatement * {
        std::unique_ptr<SqliteStatement> &s = sqliteNative_[sql];
        if (!s) s = std::make_unique<SqliteStatement>(Db().driver(), sql);
        if (s->Prepared()) return s.get();
        *error = s->Error();
        s.reset();
        return nullptr;
    };
    SqliteStatement *insertOne = statement(MeasurementInsertSql());
    SqliteStatement *readOne = insertOne ? statement(MeasurementTallySelectSql()) : nullptr;
    SqliteStatement *tallyOne = readOne ? statement(MeasurementTallySql()) : nullptr;
    if (!tallyOne) return false;
    SqliteStatement &insert = *insertOne, &read = *readOne, &tally = *tallyOne;
    insert.Bind(1, r.runId);
    insert.Bind(2, PackMeasurements(r));
    if (!insert.Run()) {
        *error = insert.Error();
        return false;
    }
    // Each name's values of the run, as one group (a name normally occurs once).
    const QDateTime started = QDateTime::fromMSecsSinceEpoch(
        std::chrono::duration_cast<std::chrono::milliseconds>(r.started.time_since_epoch()).count(),
        Qt::UTC);
    std::map<std::string, MeasurementTally> groups;
    for (const core::ItemRecord &item : r.items)
        for (const core::Measurement &m : item.measurements) {
            if (!std::isfinite(m.value)) continue;
            const core::MeasurementLimits none;
            const core::MeasurementLimits &l = m.limits ? *m.limits : none;
            auto [it, fresh] = groups.try_emplace(m.name);
            MeasurementTally &g = it->second;
            if (!fresh && (Finite(l.low) != g.low || Finite(l.high) != g.high))
                g.limitsChanged = true;
            g.Add(m.value, m.outcome == core::MeasurementOutcome::Marginal,
                  m.outcome == core::MeasurementOutcome::Failed);
            g.low = Finite(l.low);
            g.high = Finite(l.high);
            g.marginalLow = Finite(l.marginalLow);
            g.marginalHigh = Finite(l.marginalHigh);
            g.unit = QString::fromStdString(m.unit);
            g.latest = started;
        }
    if (groups.empty()) return true;
    // The run's groups added to its day's row, which holds every
    // measurement's tally of that day, station, slot and part packed: one
    // row read and written, where a row per measurement cost a statement
    // each.
    const QByteArray day = UtcText(r.started).toUtf8().left(10);
    const std::string part = r.profile ? r.profile->partNumber : std::string();
    const qint64 slot = r.slot > 0 ? r.slot : 0;
    read.Bind(1, day);
    read.Bind(2, r.station);
    read.Bind(3, slot);
    read.Bind(4, part);
    std::string held;
    bool found = false;
    if (!read.Fetch(&held, &found)) {
        *error = read.Error();
        return false;
    }
    std::map<std::string, MeasurementTally> row;
    if (found && !UnpackTallies(held, &row)) {
        *error = "the measurement tallies of " + QString::fromUtf8(day) + " are not readable";
        return false;
    }
    for (const auto &[name, g] : groups) row[name].Merge(g);
    tally.Bind(1, day);
    tally.Bind(2, r.station);
    tally.Bind(3, slot);
    tally.Bind(4, part);
    tally.BindBlob(5, PackTallies(row));
    if (!tally.Run()) {
        *error = tally.Error();
        return false;
    }
    return true;
}

std::vector<QString> MeasurementSteps(const Types &t) {
    const QString real = t.postgres ? "DOUBLE PRECISION" : "REAL";
    std::vector<QString> steps{
        // A run's measurements in one row, as a JSON array of
        // [item, name, value, unit, limits, outcome] in the items' order
        // (limits: null or [low, high, marginal low, marginal high]): a row
        // per measurement cost more to store and forward than the rest of
        // the run.
        QString("CREATE TABLE measurements (run_id TEXT PRIMARY KEY%1, data %2 NOT NULL)")
            .arg(t.postgres ? "" : " REFERENCES runs (run_id) ON DELETE CASCADE",
                 t.postgres ? "JSONB" : "TEXT"),
    };
    if (!t.postgres) {
        // In the file, a day's row of a station, slot and part holds the
        // tallies of all its measurements packed (PackTallies()): a store
        // reads and writes one row, not one for each measurement.
        steps.push_back(
            "CREATE TABLE measurement_days (day TEXT NOT NULL, station TEXT NOT NULL,"
            " slot INTEGER NOT NULL, part_number TEXT NOT NULL, data BLOB NOT NULL,"
            " PRIMARY KEY (day, station, slot, part_number))");
        return steps;
    }
    steps.insert(
        steps.end(),
        {
            // The key in the order of a batch's rows (one day, station, slot
            // and part: a few pages), a measurement's range of days through
            // the index by name.
            QString("CREATE TABLE measurement_days (name TEXT NOT NULL, day TEXT NOT NULL,"
                    " station TEXT NOT NULL, slot INTEGER NOT NULL, part_number TEXT NOT NULL,"
                    " unit TEXT NOT NULL, n BIGINT NOT NULL, shift %1 NOT NULL, sum %1 NOT NULL,"
                    " sum_sq %1 NOT NULL, min %1 NOT NULL, max %1 NOT NULL,"
                    " marginal BIGINT NOT NULL, failed BIGINT NOT NULL, low %1, high %1,"
                    " marginal_low %1, marginal_high %1, limits_changed INTEGER NOT NULL,"
                    " latest %2 NOT NULL,"
                    " PRIMARY KEY (day, station, slot, part_number, name))")
                .arg(real, t.time),
            "CREATE INDEX measurement_days_name ON measurement_days (name, day)",
        });
    // A group of values (`EXCLUDED`: n, the sums about its shift, ...) added
    // to a day's row: its sums moved to the row's shift first.
    const QString addGroup = AddGroupSql(t);
    const QString columns = QString(kTallyInsert);
    {
        // Once per statement: a forwarder's batch adds each measurement of
        // a day, station, slot and part once, as its mean, count and spread;
        // the rows in the key's order, so that batches that share rows wait
        // for each other rather than deadlock.
        steps.insert(
            steps.end(),
            {
                // The runs of the batch once (a batch's rows name a few hundred);
                // the groups by hashing, and each group's latest limits from the
                // rows of its latest run alone: a sort of all the batch's rows
                // cost more than the rest of the trigger. The planner knows
                // nothing of the batch (a transition table has no statistics)
                // and would sort all its rows by their texts for a merge join.
                // The expansion of each run's array is a nested loop that
                // the setting prices as prohibitive, which made the server
                // compile the statement (0.65 s of a batch's 1 s): no JIT.
                "CREATE OR REPLACE FUNCTION cabletest_tally_measurements() RETURNS trigger"
                " LANGUAGE plpgsql SET work_mem = '64MB' SET enable_mergejoin = off"
                " SET enable_nestloop = off SET jit = off AS $$ BEGIN"
                " WITH runs_of AS (SELECT r.run_id, " +
                    Day(t, "r.started") +
                    " AS day, r.station,"
                    " COALESCE(r.slot, 0) AS slot, COALESCE(r.part_number, '') AS part, r.started"
                    " FROM runs r WHERE r.run_id IN (SELECT DISTINCT run_id FROM added)),"
                    " j AS MATERIALIZED (SELECT e->>1 AS name, o.day, o.station, o.slot, o.part,"
                    " e->>3 AS unit, (e->>2)::float8 AS value, e->>5 AS outcome,"
                    " (e->4->>0)::float8 AS low, (e->4->>1)::float8 AS high,"
                    " (e->4->>2)::float8 AS marginal_low, (e->4->>3)::float8 AS marginal_high,"
                    " o.started, o.run_id FROM added a JOIN runs_of o ON o.run_id = a.run_id,"
                    " jsonb_array_elements(a.data) e WHERE e->>2 IS NOT NULL),"
                    " g AS (SELECT day, station, slot, part, name, COUNT(*) AS n, AVG(value) AS "
                    "shift,"
                    " VAR_POP(value) * COUNT(*) AS sq, MIN(value) AS lo, MAX(value) AS hi,"
                    " COUNT(*) FILTER (WHERE outcome = 'marginal') AS marginal,"
                    " COUNT(*) FILTER (WHERE outcome = 'failed') AS failed,"
                    // Limits that differ, or that some runs had and others not.
                    " CASE WHEN MIN(low) <> MAX(low) OR MIN(high) <> MAX(high)"
                    " OR COUNT(low) NOT IN (0, COUNT(*)) OR COUNT(high) NOT IN (0, COUNT(*))"
                    " THEN 1 ELSE 0 END AS changed, MAX(started) AS latest"
                    " FROM j GROUP BY day, station, slot, part, name),"
                    " l AS (SELECT DISTINCT ON (j.day, j.station, j.slot, j.part, j.name) j.day,"
                    " j.station, j.slot, j.part, j.name, j.unit, j.low, j.high, j.marginal_low,"
                    " j.marginal_high FROM j JOIN g ON g.day = j.day AND g.station = j.station"
                    " AND g.slot = j.slot AND g.part = j.part AND g.name = j.name"
                    " AND j.started = g.latest"
                    " ORDER BY j.day, j.station, j.slot, j.part, j.name, j.run_id DESC) " +
                    QString(columns).arg(" AS d") +
                    "SELECT g.name, g.day, g.station, g.slot, g.part, l.unit, g.n, g.shift, 0, "
                    "g.sq,"
                    " g.lo, g.hi, g.marginal, g.failed, l.low, l.high, l.marginal_low,"
                    " l.marginal_high, g.changed, g.latest FROM g JOIN l ON l.day = g.day"
                    " AND l.station = g.station AND l.slot = g.slot AND l.part = g.part"
                    " AND l.name = g.name ORDER BY g.day, g.station, g.slot, g.part, g.name" +
                    addGroup + "; RETURN NULL; END $$",
                "CREATE TRIGGER measurements_tally AFTER INSERT ON measurements"
                " REFERENCING NEW TABLE AS added"
                " FOR EACH STATEMENT EXECUTE FUNCTION cabletest_tally_measurements()",
                // As for the items: the runs are checked once per statement,
                // and a deleted run takes its measurements along.
                "CREATE OR REPLACE FUNCTION cabletest_check_measurements() RETURNS trigger"
                " LANGUAGE plpgsql AS $$ BEGIN"
                " IF EXISTS (SELECT 1 FROM added a"
                " WHERE NOT EXISTS (SELECT 1 FROM runs p WHERE p.run_id = a.run_id))"
                " THEN RAISE foreign_key_violation USING MESSAGE ="
                " 'insert into table \"measurements\" names a row not in table \"runs\"';"
                " END IF; RETURN NULL; END $$",
                "CREATE TRIGGER measurements_of_items AFTER INSERT ON measurements"
                " REFERENCING NEW TABLE AS added"
                " FOR EACH STATEMENT EXECUTE FUNCTION cabletest_check_measurements()",
                "CREATE OR REPLACE FUNCTION cabletest_delete_measurements() RETURNS trigger"
                " LANGUAGE plpgsql AS $$ BEGIN"
                " DELETE FROM measurements m USING removed r"
                " WHERE m.run_id = r.run_id; RETURN NULL; END $$",
                "CREATE TRIGGER runs_delete_measurements AFTER DELETE ON runs"
                " REFERENCING OLD TABLE AS removed"
                " FOR EACH STATEMENT EXECUTE FUNCTION cabletest_delete_measurements()",
            });
    }
    return steps;
}

void AppendMeasurementRows(const core::RunRecord &r, std::vector<QVariantList> *rows) {
    std::string data = PackMeasurements(r);
    if (data.empty()) return;
    rows->push_back({QString::fromStdString(r.runId), QString::fromStdString(data)});
}

QString MeasurementSelect() {
    return "SELECT " + kMeasurementColumns.join(", ") + " FROM measurements";
}

bool DecodeMeasurements(const QSqlQuery &q, core::RunRecord *r, QString *error) {
    std::vector<PackedMeasurement> all;
    if (!UnpackMeasurements(q.value(1).toString().toUtf8(), &all)) {
        *error = "the measurements of run " + q.value(0).toString() + " are not readable";
        return false;
    }
    for (PackedMeasurement &p : all)
        if (p.item >= 0 && p.item < core::kItemCount)
            r->items[p.item].measurements.push_back(std::move(p.measurement));
    return true;
}

}  // namespace results

namespace results {

namespace {

// A group's key: the measurement's name, then the values of the groupings.
using GroupKey = std::pair<QString, QStringList>;

// A time column as UTC text: a server's would become a local QDateTime in
// the driver, which asks the C library for the zone every time.
QString UtcTextColumn(bool sqlite, const char *column) {
    return sqlite ? QString(column)
                  : QString("to_char(%1 AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"')")
                        .arg(column);
}

// Slot numbers in their order, everything else as text.
bool GroupLess(const GroupKey &a, const GroupKey &b) {
    if (a.first != b.first) return a.first < b.first;
    for (qsizetype i = 0; i < std::min(a.second.size(), b.second.size()); ++i) {
        bool na = false, nb = false;
        const int ia = a.second[i].toInt(&na), ib = b.second[i].toInt(&nb);
        if (na && nb && ia != ib) return ia < ib;
        if (a.second[i] != b.second[i]) return a.second[i] < b.second[i];
    }
    return a.second.size() < b.second.size();
}

using Groups = std::map<GroupKey, MeasurementTally, decltype(&GroupLess)>;

// The values of the groupings `by` of a row whose columns day, station,
// slot and part number start at `at`.
QStringList GroupOf(const QSqlQuery &q, int at, const std::vector<MeasurementGroup> &by) {
    QStringList group;
    for (MeasurementGroup g : by) switch (g) {
            case MeasurementGroup::Day:
                group << q.value(at).toString();
                break;
            case MeasurementGroup::Station:
                group << q.value(at + 1).toString();
                break;
            case MeasurementGroup::Slot: {
                const int slot = q.value(at + 2).toInt();
                group << (slot > 0 ? QString::number(slot) : QString());
                break;
            }
            case MeasurementGroup::Part:
                group << q.value(at + 3).toString();
                break;
            case MeasurementGroup::None:
                break;
        }
    return group;
}

QString NameTerm(const QString &column, const QStringList &names, QVariantList *values) {
    if (names.isEmpty()) return QString();
    for (const QString &n : names) *values << n;
    return " AND " + column + " IN " + Placeholders(int(names.size()));
}

}  // namespace

bool ResultsDb::MeasurementNames(QStringList *names, QString *error) {
    names->clear();
    if (schemaVersion_ < 9) return true;
    QSqlQuery q(Db());
    q.setForwardOnly(true);
    QString why;
    const bool sqlite = location_.kind == Location::Sqlite;
    if (!Select(Db(), q,
                sqlite ? "SELECT day, data FROM measurement_days"
                       : "SELECT DISTINCT name FROM measurement_days ORDER BY name",
                {}, &why)) {
        *error = QString("cannot read measurements from %1: %2").arg(location_.Display(), why);
        return false;
    }
    if (!sqlite) {
        while (q.next()) *names << q.value(0).toString();
        return true;
    }
    std::set<std::string> all;
    std::map<std::string, MeasurementTally> row;
    while (q.next()) {
        const QByteArray data = q.value(1).toByteArray();
        row.clear();
        if (!UnpackTallies(std::string_view(data.constData(), std::size_t(data.size())), &row)) {
            *error = QString("cannot read measurements from %1: the tallies of %2 are not readable")
                         .arg(location_.Display(), q.value(0).toString());
            return false;
        }
        for (const auto &entry : row) all.insert(entry.first);
    }
    for (const std::string &name : all) *names << QString::fromStdString(name);
    return true;
}

bool ResultsDb::MeasurementStats(const Filter &filter, const QStringList &names,
                                 const std::vector<MeasurementGroup> &by,
                                 std::vector<MeasurementStat> *stats, QString *error) {
    stats->clear();
    if (schemaVersion_ < 9) return true;
    QString why;
    auto fail = [&] {
        *error = QString("cannot sum up measurements in %1: %2").arg(location_.Display(), why);
        return false;
    };
    const bool sqlite = location_.kind == Location::Sqlite;
    const QString runDay =
        sqlite ? "substr(r.started, 1, 10)" : "to_char(r.started AT TIME ZONE 'UTC', 'YYYY-MM-DD')";
    const QString runStarted = UtcTextColumn(sqlite, "r.started");
    Groups groups(&GroupLess);
    QSqlQuery q(Db());
    q.setForwardOnly(true);

    // The values themselves of the runs of `part`.
    auto fromRuns = [&](const Filter &part) {
        WhereClause w = MakeWhere(part);
        if (!Select(Db(), q,
                    "SELECT m.run_id, m.data, " + runDay +
                        ", r.station, COALESCE(r.slot, 0), COALESCE(r.part_number, ''), " +
                        runStarted +
                        " FROM runs r JOIN measurements m ON m.run_id = r.run_id WHERE " + w.sql,
                    w.values, &why))
            return false;
        std::vector<PackedMeasurement> all;
        while (q.next()) {
            if (!UnpackMeasurements(q.value(1).toString().toUtf8(), &all)) {
                why = "the measurements of run " + q.value(0).toString() + " are not readable";
                return false;
            }
            const QStringList group = GroupOf(q, 2, by);
            const QDateTime latest = StoredTime(q.value(6));
            for (const PackedMeasurement &p : all) {
                const core::Measurement &m = p.measurement;
                if (!std::isfinite(m.value)) continue;
                const QString name = QString::fromStdString(m.name);
                if (!names.isEmpty() && !names.contains(name)) continue;
                MeasurementTally one;
                one.Add(m.value, m.outcome == core::MeasurementOutcome::Marginal,
                        m.outcome == core::MeasurementOutcome::Failed);
                if (m.limits) {
                    one.low = m.limits->low;
                    one.high = m.limits->high;
                    one.marginalLow = m.limits->marginalLow;
                    one.marginalHigh = m.limits->marginalHigh;
                }
                one.unit = QString::fromStdString(m.unit);
                one.latest = latest;
                groups.try_emplace({name, group}).first->second.Merge(one);
            }
        }
        return true;
    };
    // The day tallies of the whole UTC days [from, to) (invalid: no bound).
    auto fromDays = [&](const QDate &from, const QDate &to) {
        QString sql =
            sqlite ? QString(
                         "SELECT '', day, station, slot, part_number, data"
                         " FROM measurement_days WHERE 1 = 1")
                   : "SELECT name, day, station, slot, part_number, unit, n, shift, sum, sum_sq,"
                     " min, max, marginal, failed, low, high, marginal_low, marginal_high,"
                     " limits_changed, " +
                         UtcTextColumn(sqlite, "latest") + " FROM measurement_days WHERE 1 = 1";
        QVariantList values;
        if (!sqlite) sql += NameTerm("name", names, &values);
        auto term = [&](const char *text, const QVariant &v) {
            sql += text;
            values << v;
        };
        if (from.isValid()) term(" AND day >= ?", from.toString("yyyy-MM-dd"));
        if (to.isValid()) term(" AND day < ?", to.toString("yyyy-MM-dd"));
        if (!filter.station.isEmpty()) term(" AND station = ?", filter.station);
        if (filter.slot) term(" AND slot = ?", *filter.slot);
        if (!filter.partNumber.isEmpty()) term(" AND part_number = ?", filter.partNumber);
        if (!Select(Db(), q, sql, values, &why)) return false;
        std::set<std::string> wanted;
        for (const QString &n : names) wanted.insert(n.toStdString());
        std::map<std::string, MeasurementTally> row;
        while (q.next()) {
            if (sqlite) {
                const QByteArray data = q.value(5).toByteArray();
                row.clear();
                if (!UnpackTallies(std::string_view(data.constData(), std::size_t(data.size())),
                                   &row)) {
                    why =
                        "the measurement tallies of " + q.value(1).toString() + " are not readable";
                    return false;
                }
                const QStringList group = GroupOf(q, 1, by);
                for (const auto &[name, t] : row)
                    if (wanted.empty() || wanted.count(name))
                        groups.try_emplace({QString::fromStdString(name), group})
                            .first->second.Merge(t);
                continue;
            }
            MeasurementTally t;
            t.unit = q.value(5).toString();
            t.n = q.value(6).toLongLong();
            t.shift = q.value(7).toDouble();
            t.sum = q.value(8).toDouble();
            t.sumSquares = q.value(9).toDouble();
            t.min = q.value(10).toDouble();
            t.max = q.value(11).toDouble();
            t.marginal = q.value(12).toLongLong();
            t.failed = q.value(13).toLongLong();
            t.low = OptionalReal(q.value(14));
            t.high = OptionalReal(q.value(15));
            t.marginalLow = OptionalReal(q.value(16));
            t.marginalHigh = OptionalReal(q.value(17));
            t.limitsChanged = q.value(18).toInt() != 0;
            t.latest = StoredTime(q.value(19));
            groups.try_emplace({q.value(0).toString(), GroupOf(q, 1, by)}).first->second.Merge(t);
        }
        return true;
    };

    // Whole days from the tallies, the partial days at the ends value by
    // value; a cable's or a verdict's runs are not tallied apart.
    const QDateTime since = filter.since.toUTC(), until = filter.until.toUTC();
    QDate from, to;
    if (since.isValid()) from = since.date().addDays(since.time() == QTime(0, 0) ? 0 : 1);
    if (until.isValid()) to = until.date();
    const bool days = filter.serial.isEmpty() && !filter.verdict &&
                      !(from.isValid() && to.isValid() && from >= to);
    if (!days) {
        if (!fromRuns(filter)) return fail();
    } else {
        if (!fromDays(from, to)) return fail();
        if (since.isValid() && since != from.startOfDay(Qt::UTC)) {
            Filter head = filter;
            head.until = from.startOfDay(Qt::UTC);
            if (!fromRuns(head)) return fail();
        }
        if (until.isValid() && until != to.startOfDay(Qt::UTC)) {
            Filter tail = filter;
            tail.since = to.startOfDay(Qt::UTC);
            if (!fromRuns(tail)) return fail();
        }
    }
    for (auto &[key, tally] : groups) stats->push_back({key.first, key.second, tally});
    return true;
}

bool ResultsDb::MeasurementValues(const Filter &filter, const QString &name, int limit,
                                  std::vector<MeasurementValue> *values, QString *error) {
    values->clear();
    if (schemaVersion_ < 9) return true;
    WhereClause w = MakeWhere(filter);
    QSqlQuery q(Db());
    q.setForwardOnly(true);
    QString why;
    auto fail = [&] {
        *error =
            QString("cannot read measurement %1 from %2: %3").arg(name, location_.Display(), why);
        return false;
    };
    // Newest first, each run's values in its items' order, until `limit`.
    if (!Select(Db(), q,
                "SELECT m.run_id, m.data, " +
                    UtcTextColumn(location_.kind == Location::Sqlite, "r.started") +
                    ", r.station, COALESCE(r.slot, 0) FROM runs r"
                    " JOIN measurements m ON m.run_id = r.run_id WHERE " +
                    w.sql + " ORDER BY r.started DESC, r.run_id DESC",
                w.values, &why))
        return fail();
    const std::string wanted = name.toStdString();
    std::vector<PackedMeasurement> all;
    std::vector<double> ofRun;
    while ((limit <= 0 || values->size() < std::size_t(limit)) && q.next()) {
        if (!UnpackMeasurements(q.value(1).toString().toUtf8(), &all)) {
            why = "the measurements of run " + q.value(0).toString() + " are not readable";
            return fail();
        }
        ofRun.clear();
        std::stable_sort(
            all.begin(), all.end(),
            [](const PackedMeasurement &a, const PackedMeasurement &b) { return a.item < b.item; });
        for (const PackedMeasurement &p : all)
            if (p.measurement.name == wanted && std::isfinite(p.measurement.value))
                ofRun.push_back(p.measurement.value);
        if (ofRun.empty()) continue;
        const QDateTime started = StoredTime(q.value(2));
        const QString station = q.value(3).toString();
        const int slot = q.value(4).toInt();
        for (const double v : ofRun) {
            if (limit > 0 && values->size() >= std::size_t(limit)) break;
            values->push_back({started, station, slot, v});
        }
    }
    std::reverse(values->begin(), values->end());
    return true;
}

}  // namespace results
