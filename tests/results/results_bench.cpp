// The load for scripts/bench-results.sh and scripts/bench-forward.sh.
//   results_bench fill PATH COUNT [waiting [STATION] | slots]
//                                   COUNT records over the year before now,
//                                   one transaction, prepared inserts; marked
//                                   sent, or with "waiting" left for a server
//                                   with a report of a real run's size; from
//                                   four stations line-1 to line-4, or all
//                                   from STATION, with serial numbers of its
//                                   own; with "slots" line-1 and line-2
//                                   are stations of 16 test slots each
//   results_bench fillpg URL COUNT STATIONS
//                                   COUNT records over the year before now
//                                   on a PostgreSQL server, from stations
//                                   line-1 to line-STATIONS (the odd ones
//                                   with eight test slots), made by the
//                                   server in statements of 2,000 runs
//                                   through the schema's own triggers, each
//                                   run with the four signal latencies
//                                   each run with the measurements of a
//                                   full run (about 145) when waiting, else
//                                   its eight of the signal rows (the rts
//                                   latency of line-1's slot 3 drifting up
//                                   over the year); $BENCH_MEASUREMENTS sets
//                                   how many (0: none), $BENCH_DAYS over how
//                                   many days before now (default 365)
//   results_bench store PATH        stores one record the normal way and
//                                   prints the milliseconds Store() took
//   results_bench storecost PATH N  stores N records of a full run's
//                                   measurements and N without, in turns,
//                                   and prints the median time of each and
//                                   what the measurements add
//   results_bench mquery WHERE SINCE UNTIL NAME   best of five statistics of
//                                   measurement NAME in the program: all,
//                                   by slot, by day
//   results_bench without-part-tallies WHERE   back to schema 11 (a path
//                                   or a URL): no day tallies by slot and
//                                   part number
//   results_bench downgrade PATH    back to schema 2 (no day tallies, no
//                                   set-aside records or noted failure, no
//                                   slots)
//   results_bench query PATH SINCE UNTIL [summary]   best of five summaries
//                                   and lists (only summaries with "summary":
//                                   all runs, line-1's slot 3, part number
//                                   CT-101 and the summary by part number)
//   results_bench read WHERE        (a path or a URL) best of five summaries
//                                   and lists of 100 of a day, a month, the
//                                   year and every run, for all stations,
//                                   line-1 (slots on a server's fill),
//                                   line-2, line-1's slot 3, NG runs,
//                                   line-1's cancelled runs, one cable,
//                                   one part number, and by part number
//                                   (with "parts": only the slot and the
//                                   part rows)
//   results_bench stream WHERE SINCE UNTIL FORMAT   the list written as the
//                                   command writes it (to nowhere): when the
//                                   first piece is out, the whole time, the
//                                   peak resident memory
//   results_bench copy-script OUT BATCH PATH...   a psql script that stores
//                                   the waiting records of the files as a
//                                   forwarder does: transactions of BATCH
//                                   records, each a COPY per table; BATCH 0:
//                                   all of them in one transaction, one COPY
//                                   per table
#include <sys/resource.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QRandomGenerator>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTimeZone>
#include <QUuid>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <tuple>

#include "dbmeasurements.h"
#include "records.h"
#include "resultsdb.h"
#include "resultsformat.h"

namespace {

// Returns 1 so that each step can end with "return Fail(...)" and have that become the exit
// status; main() keeps 2 for a wrong command line. The reason goes to stderr, which leaves stdout
// to the measured figures.
int Fail(const QString &why) {
    std::fprintf(stderr, "results_bench: %s\n", qPrintable(why));
    return 1;
}

// The window's item captions, and the captions an item that fails ends on.
const char *const kIdle[core::kItemCount] = {
    "Check Port Open Status", "Check All BaudRate Settings",
    "Check All Size, Parity, Stop bits Settings", "Check Signal Events", "Check Port Close Status",
    "Check EEPROM Content"};
// Indexed by item, like kIdle. An empty second entry marks an item with just one caption; Fill()
// tests for that and otherwise draws among all three, so a row needs either one caption or three.
const char *const kSteps[][3] = {
    {"Check Port Open Status", "", ""},
    {"BaudRate: 9600 bps testing...", "BaudRate: 115200 bps testing...",
     "BaudRate: 921600 bps testing..."},
    {"ByteSize: 8 Parity: 0 StopBits: 0 testing...", "ByteSize: 7 Parity: 2 StopBits: 0 testing...",
     "ByteSize: 8 Parity: 1 StopBits: 2 testing..."},
    {"RTS Signal testing...", "DTR Signal testing...", "CTS Signal testing..."},
    {"Check Port Close Status", "", ""},
    {"EEPROM Content comparing...", "", ""},
};

// A report of the size and shape a real run writes (about 1.4 KB).
QString Report(const QString &id, const char *verdict, const QDateTime &t) {
    static const char *const captions[] = {"Check Port Open Status", "Check All BaudRate Settings",
                                           "Check All Data Format Settings", "Check Signal Events",
                                           "Check Port Close Status", "Check EEPROM Content"};
    QStringList items;
    for (int k = 0; k < core::kItemCount; ++k)
        items << QString(R"({"caption":"%1","duration_ms":%2,"index":%3,"last_caption":"%1",)"
                         R"("reason":"","result":"passed"})")
                     .arg(captions[k])
                     .arg(100 * (k + 1))
                     .arg(k);
    return QString(R"({"cable":{"id_path":"pci-0000:00:14.0-usb-0:2:1.0","node":"/dev/ttyUSB0",)"
                   R"("pid":"6001","serial":"SN","vid":"0403"},"duration_ms":14000,"ended":"%1",)"
                   R"("fault_switches":"","items":[%2],"options":{"items":[1,2,3,5],)"
                   R"("signals":["rts","dtr","cts","dsr"],"sound":true,"write_eeprom":false},)"
                   R"("ports":{"connect":{"maps_to":"/dev/ttyS0","name":"COM1"},)"
                   R"("device":{"maps_to":"/dev/ttyUSB0","name":"COM3"}},"program":"cabletest",)"
                   R"("run_id":"%3","simulated":false,"started":"%4","verdict":"%5","version":"2.1.0.9"})")
        .arg(t.addMSecs(14000).toString(Qt::ISODateWithMs), items.join(','), id,
             t.toString(Qt::ISODateWithMs), verdict);
}

int Fill(const QString &path, int count, bool waiting, const QString &onlyStation,
         bool withSlots = false) {
    results::Location where;
    where.kind = results::Location::Sqlite;
    where.path = path;
    QString error;
    if (!results::ResultsDb::Open(where, results::ResultsDb::Mode::Create, &error)) return Fail(error);
    QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "fill");
    db.setDatabaseName(path);
    if (!db.open()) return Fail(db.lastError().text());
    QSqlQuery q(db);
    // One big transaction that may be lost whole: no journal, no syncs. The
    // tables the program keeps per day are filled by its triggers, as on a
    // station.
    q.exec("PRAGMA journal_mode=OFF");
    q.exec("PRAGMA synchronous=OFF");
    q.exec("PRAGMA cache_size=-262144");
    if (!q.exec("BEGIN")) return Fail(q.lastError().text());
    // The measurements each run gets: those of the signal rows first.
    std::vector<core::Measurement> kinds;
    std::vector<int> kindItems;
    {
        core::RunRecord full;
        testrecords::AddMeasurements(&full);
        for (int pass = 0; pass < 2; ++pass)
            for (int k = 0; k < core::kItemCount; ++k)
                if ((k == 3) == (pass == 0))
                    for (const core::Measurement &m : full.items[k].measurements) {
                        kinds.push_back(m);
                        kindItems.push_back(k);
                    }
    }
    const char *wanted = std::getenv("BENCH_MEASUREMENTS");
    const std::size_t perRun = std::min(kinds.size(), wanted    ? std::size_t(std::atoi(wanted))
                                                      : waiting ? kinds.size()
                                                                : 8);
    // The day tallies of the measurements, which the program keeps as it
    // stores a run, added up here and written at the end.
    std::map<std::tuple<QString, QString, int, std::string>, results::MeasurementTally> tallies;
    QSqlQuery run(db), item(db), fault(db), measurement(db);
    measurement.prepare("INSERT INTO measurements (run_id, data) VALUES (?, ?)");
    run.prepare(
        "INSERT INTO runs (run_id, started, ended, duration_ms, program, version, station,"
        " operator, device_port, device_maps_to, connect_port, connect_maps_to, simulated,"
        " fault_switches, opt_items, opt_signals, opt_write_eeprom, opt_sound, verdict, report,"
        " cable_node, cable_id_path, cable_vid, cable_pid, cable_serial, forwarded, slot,"
        " slot_name, part_number)"
        " VALUES (?, ?, ?, ?, 'cabletest', '2.1.0.9', ?, ?, 'COM3', '/dev/ttyUSB0', 'COM1',"
        " '/dev/ttyS0', 0, '', '1,2,3,5', 'rts,dtr,cts,dsr', 0, 1, ?, ?, '/dev/ttyUSB0',"
        " 'pci-0000:00:14.0-usb-0:2:1.0', '0403', '6001', ?, ?, ?, ?, ?)");
    item.prepare(
        "INSERT INTO items (run_id, idx, idle_caption, result, duration_ms, last_caption, reason)"
        " VALUES (?, ?, ?, ?, ?, ?, ?)");
    fault.prepare(
        "INSERT INTO transfer_faults (run_id, idx, n, direction, attempt, written, received,"
        " byte_offset, expected, received_byte) VALUES (?, ?, 0, 'connect to device', 1, 512, 512,"
        " 100, 65, 67)");
    QRandomGenerator rng(7140);
    const qint64 end = QDateTime::currentMSecsSinceEpoch();
    const char *days = std::getenv("BENCH_DAYS");
    const qint64 start = end - (days ? std::max(1, std::atoi(days)) : 365) * 24LL * 3600 * 1000;
    const qint64 step = (end - start) / count;
    int serial = 0;
    for (int n = 0; n < count; ++n) {
        const QString id = QUuid::createUuid().toString(QUuid::WithoutBraces);
        const QDateTime t = QDateTime::fromMSecsSinceEpoch(start + n * step, Qt::UTC);
        const quint32 dice = rng.bounded(1000);
        const bool cancelled = dice < 10;
        const bool ng = !cancelled && dice < 90;
        const int failed = ng ? int(rng.bounded(6)) : -1;
        // About one cable in ten is tested again, a failed one always.
        const bool retest = rng.bounded(10) == 0;
        const QString sn = QString("%1SN%2")
                               .arg(onlyStation.isEmpty() ? QString() : onlyStation + "-")
                               .arg(retest && serial > 0 ? serial - 1 : serial++, 7, 10, QChar('0'));
        const char *verdict = cancelled ? "cancelled" : ng ? "NG" : "OK";
        const QString station =
            onlyStation.isEmpty() ? QString("line-%1").arg(n % 4 + 1) : onlyStation;
        for (const QVariant &v :
             {QVariant(id), QVariant(t.toString("yyyy-MM-ddTHH:mm:ss.zzz") + "Z"),
              QVariant(t.addMSecs(14000).toString("yyyy-MM-ddTHH:mm:ss.zzz") + "Z"), QVariant(14000),
              QVariant(station), QVariant(QString("operator-%1").arg(n % 9)), QVariant(verdict),
              QVariant(waiting ? Report(id, verdict, t)
                               : QString(R"({"run_id":"%1","verdict":"%2","items":[]})").arg(id, verdict)),
              QVariant(sn),
              waiting ? QVariant(QMetaType(QMetaType::QString))
                      : QVariant(t.addSecs(20).toString("yyyy-MM-ddTHH:mm:ss.zzz") + "Z")})
            run.addBindValue(v);
        const int slot = withSlots && n % 4 < 2 ? n / 4 % 16 + 1 : 0;
        run.addBindValue(slot ? QVariant(slot) : QVariant(QMetaType(QMetaType::Int)));
        run.addBindValue(slot ? QVariant(QString("Slot %1").arg(slot))
                              : QVariant(QMetaType(QMetaType::QString)));
        // Three products, one run in ten tested without a profile.
        run.addBindValue(n % 10 == 9 ? QVariant(QMetaType(QMetaType::QString))
                                     : QVariant(QString("CT-10%1").arg(n / 4 % 3 + 1)));
        if (!run.exec()) return Fail(run.lastError().text());
        for (int k = 0; k < core::kItemCount; ++k) {
            // A port that did not open cannot be closed either.
            const bool itemFailed = k == failed || (failed == 0 && k == 4);
            const char *caption =
                k == failed ? kSteps[k][kSteps[k][1][0] ? rng.bounded(3) : 0] : kIdle[k];
            for (const QVariant &v :
                 {QVariant(id), QVariant(k), QVariant(kIdle[k]),
                  QVariant(itemFailed ? "failed" : "passed"), QVariant(100 * (k + 1)),
                  QVariant(caption),
                  QVariant(k == failed ? "byte 100 differs" : itemFailed ? "the port was not open" : "")})
                item.addBindValue(v);
            if (!item.exec()) return Fail(item.lastError().text());
            if (itemFailed && (k == 1 || k == 2)) {
                fault.addBindValue(id);
                fault.addBindValue(k);
                if (!fault.exec()) return Fail(fault.lastError().text());
            }
        }
        core::RunRecord packed;
        for (std::size_t m = 0; m < perRun; ++m) {
            const core::Measurement &kind = kinds[m];
            // Times and ratios vary a little, counts and rates not.
            double value = kind.value;
            if (kind.unit == "ms" || kind.name.find("ratio") != std::string::npos)
                value *= 1 + 0.2 * (rng.generateDouble() - 0.5);
            if (slot == 3 && station == "line-1" && kind.name == "signal_latency_ms.rts")
                value += 30.0 * n / count;  // a fixture that wears
            const core::MeasurementLimits none;
            const core::MeasurementLimits &l = kind.limits ? *kind.limits : none;
            core::Measurement one = kind;
            one.value = value;
            one.outcome = core::JudgeMeasurement(value, kind.limits);
            packed.items[kindItems[m]].measurements.push_back(std::move(one));
            const core::MeasurementOutcome outcome = core::JudgeMeasurement(value, kind.limits);
            results::MeasurementTally &mt =
                tallies[{t.date().toString("yyyy-MM-dd"), station, slot, kind.name}];
            mt.Add(value, outcome == core::MeasurementOutcome::Marginal,
                   outcome == core::MeasurementOutcome::Failed);
            mt.low = l.low;
            mt.high = l.high;
            mt.marginalLow = l.marginalLow;
            mt.marginalHigh = l.marginalHigh;
            mt.unit = QString::fromStdString(kind.unit);
            mt.latest = t;
        }
        if (perRun > 0) {
            measurement.addBindValue(id);
            measurement.addBindValue(QString::fromStdString(results::PackMeasurements(packed)));
            if (!measurement.exec()) return Fail(measurement.lastError().text());
        }
    }
    // Added to what the file holds, as the program adds a run's: each
    // day's row of a station and slot holds its measurements' tallies packed.
    std::map<std::tuple<QString, QString, int>, std::map<std::string, results::MeasurementTally>>
        rows;
    for (const auto &[key, t] : tallies)
        rows[{std::get<0>(key), std::get<1>(key), std::get<2>(key)}][std::get<3>(key)] = t;
    QSqlQuery held(db), tally(db);
    held.prepare(
        "SELECT data FROM measurement_days WHERE day = ? AND station = ? AND slot = ?"
        " AND part_number = ''");
    tally.prepare(
        "INSERT OR REPLACE INTO measurement_days (day, station, slot, part_number, data)"
        " VALUES (?, ?, ?, '', ?)");
    for (auto &[key, row] : rows) {
        for (const QVariant &v : {QVariant(std::get<0>(key)), QVariant(std::get<1>(key)),
                                  QVariant(std::get<2>(key))}) {
            held.addBindValue(v);
            tally.addBindValue(v);
        }
        if (!held.exec()) return Fail(held.lastError().text());
        std::map<std::string, results::MeasurementTally> merged;
        if (held.next()) {
            const QByteArray data = held.value(0).toByteArray();
            if (!results::UnpackTallies(std::string_view(data.constData(), data.size()), &merged))
                return Fail("unreadable tallies in the file");
        }
        held.finish();
        for (const auto &[name, t] : row) merged[name].Merge(t);
        const std::string packed = results::PackTallies(merged);
        tally.addBindValue(QByteArray(packed.data(), qsizetype(packed.size())));
        if (!tally.exec()) return Fail(tally.lastError().text());
    }
    if (!q.exec("COMMIT")) return Fail(q.lastError().text());
    q.exec("ANALYZE");
    q.exec("PRAGMA journal_mode=WAL");
    return 0;
}

// The same year on a server, made by the server itself: each statement
// adds 2,000 runs and their items from generate_series, so that the day
// tallies are kept by the schema's triggers as on a factory's server.
int FillPostgres(const QString &url, int count, int stations) {
    results::Location where;
    QString error;
    if (!results::ParseLocation(url, &where, &error)) return Fail(error);
    if (!results::ResultsDb::Open(where, results::ResultsDb::Mode::Create, &error)) return Fail(error);
    QSqlDatabase db = QSqlDatabase::addDatabase("QPSQL", "fill");
    db.setHostName(where.host);
    db.setPort(where.port);
    db.setDatabaseName(where.database);
    db.setUserName(where.user);
    if (!db.open()) return Fail(db.lastError().text());
    QSqlQuery q(db);
    const qint64 end = QDateTime::currentMSecsSinceEpoch();
    const qint64 start = end - 365LL * 24 * 3600 * 1000;
    const double step = double(end - start) / count;
    // Per run n: its station, its dice (verdict), its failed item and its
    // cable (about one in ten tested again: the cable before it).
    const QString each = QString(
        "SELECT n, 'line-' || (n %% %1 + 1) AS station, (n::bigint * 2654435761) %% 1000 AS dice,"
        " ((n::bigint * 40503) / 7) %% 6 AS failed, (n %% %1) %% 2 = 0 AS slotted,"
        " md5(n::text)::uuid::text AS run_id,"
        " to_timestamp((%2 + n * %3) / 1000.0) AS started,"
        " 'line-' || (n %% %1 + 1) || '-SN' || lpad(((n / %1) - CASE WHEN ((n::bigint * 2654435761) / 1000) %% 10 = 0"
        " AND n >= %1 THEN 1 ELSE 0 END)::text, 7, '0') AS serial"
        " FROM generate_series({A}, {B}) n")
        .arg(stations).arg(start).arg(step, 0, 'f', 3).replace("%%", "%");
    const QString verdict =
        "CASE WHEN dice < 10 THEN 'cancelled' WHEN dice < 90 THEN 'NG' ELSE 'OK' END";
    const QString runs =
        "INSERT INTO runs (run_id, started, ended, duration_ms, program, version, station,"
        " operator, device_port, device_maps_to, connect_port, connect_maps_to, simulated,"
        " fault_switches, opt_items, opt_signals, opt_write_eeprom, opt_sound, verdict, report,"
        " cable_node, cable_id_path, cable_vid, cable_pid, cable_serial, slot, slot_name,"
        " part_number)"
        " SELECT run_id, started, started + interval '14 s', 14000, 'cabletest', '2.1.0.9',"
        " station, 'operator-' || n % 9, 'COM3', '/dev/ttyUSB0', 'COM1', '/dev/ttyS0', false,"
        " '', '1,2,3,5', 'rts,dtr,cts,dsr', false, true, " + verdict + ","
        " jsonb_build_object('run_id', run_id, 'verdict', " + verdict + ", 'items', '[]'::jsonb),"
        " '/dev/ttyUSB0', 'pci-0000:00:14.0-usb-0:2:1.0', '0403', '6001', serial,"
        " CASE WHEN slotted THEN (n / " + QString::number(stations) + ") % 8 + 1 END,"
        " CASE WHEN slotted THEN 'fixture ' || ((n / " + QString::number(stations) + ") % 8 + 1) END,"
        // Three products, one run in ten tested without a profile.
        " CASE WHEN n % 10 <> 9 THEN 'CT-10' || ((n / " + QString::number(stations) + ") % 3 + 1) END"
        " FROM (" + each + ") e";
    QStringList idle, steps;
    for (int k = 0; k < core::kItemCount; ++k) {
        idle << QString("'%1'").arg(kIdle[k]);
        steps << QString("'%1'").arg(kSteps[k][0]);
    }
    // A port that did not open cannot be closed either.
    const QString items =
        "INSERT INTO items (run_id, idx, idle_caption, result, duration_ms, last_caption, reason)"
        " SELECT run_id, k, (ARRAY[" + idle.join(',') + "])[k + 1],"
        " CASE WHEN dice >= 10 AND dice < 90 AND (k = failed OR (failed = 0 AND k = 4))"
        " THEN 'failed' ELSE 'passed' END, 100 * (k + 1),"
        " CASE WHEN dice >= 10 AND dice < 90 AND k = failed THEN (ARRAY[" + steps.join(',') +
        "])[k + 1] ELSE (ARRAY[" + idle.join(',') + "])[k + 1] END,"
        " CASE WHEN dice >= 10 AND dice < 90 AND k = failed THEN 'byte 100 differs'"
        " WHEN dice >= 10 AND dice < 90 AND failed = 0 AND k = 4 THEN 'the port was not open'"
        " ELSE '' END"
        " FROM (" + each + ") e, generate_series(0, 5) k";
    // The signal rows' latencies, a slot of line-1 wearing over the year.
    const QString measurements =
        "INSERT INTO measurements (run_id, data)"
        " SELECT run_id, jsonb_agg(jsonb_build_array(3,"
        " 'signal_latency_ms.' || (ARRAY['rts','dtr','cts','dsr'])[r + 1], v, 'ms',"
        " jsonb_build_array(0, 50, NULL, 40),"
        " CASE WHEN v > 50 THEN 'failed' WHEN v > 40 THEN 'marginal' ELSE 'passed' END)"
        " ORDER BY r)"
        " FROM (SELECT run_id, r, 12 + ((n * 7 + r) % 11 - 5) * 0.25"
        " + CASE WHEN station = 'line-1' AND slotted AND (n / " +
        QString::number(stations) + ") % 8 = 2 AND r = 0 THEN 30.0 * n / " +
        QString::number(count) +
        " ELSE 0 END AS v"
        " FROM (" +
        each + ") e, generate_series(0, 3) r) m GROUP BY run_id";
    constexpr int kChunk = 2000;
    for (int a = 0; a < count; a += kChunk) {
        const int b = std::min(count, a + kChunk) - 1;
        auto bind = [&](QString sql) {
            return sql.replace("{A}", QString::number(a)).replace("{B}", QString::number(b));
        };
        if (!q.exec("BEGIN") || !q.exec(bind(runs)) || !q.exec(bind(items)) ||
            !q.exec(bind(measurements)) || !q.exec("COMMIT"))
            return Fail(q.lastError().text());
        if ((a / kChunk) % 100 == 99)
            std::fprintf(stderr, "results_bench: %d of %d runs\n", b + 1, count);
    }
    if (!q.exec("ANALYZE")) return Fail(q.lastError().text());
    return 0;
}

int StoreOne(const QString &path) {
    results::Location where;
    where.kind = results::Location::Sqlite;
    where.path = path;
    QString error;
    auto db = results::ResultsDb::Open(where, results::ResultsDb::Mode::Create, &error);
    if (!db) return Fail(error);
    testrecords::Spec spec;
    spec.started = QDateTime::currentDateTimeUtc();
    spec.serial = QUuid::createUuid().toString(QUuid::WithoutBraces);
    core::RunRecord record = testrecords::Make(spec);
    testrecords::AddMeasurements(&record);

    QElapsedTimer t;
    t.start();
    if (!db->Store(record, "{\"pad\":\"" + QByteArray(3000, 'x') + "\"}", &error)) return Fail(error);
    std::printf("%.2f\n", t.nsecsElapsed() / 1e6);
    return 0;
}

int StoreCost(const QString &path, int count) {
    results::Location where;
    where.kind = results::Location::Sqlite;
    where.path = path;
    QString error;
    auto db = results::ResultsDb::Open(where, results::ResultsDb::Mode::Create, &error);
    if (!db) return Fail(error);
    std::vector<double> with, without;
    std::size_t rows = 0;
    for (int n = 0; n < 2 * count; ++n) {
        testrecords::Spec spec;
        spec.started = QDateTime::currentDateTimeUtc();
        spec.serial = QUuid::createUuid().toString(QUuid::WithoutBraces);
        spec.slot = n % 16 + 1;
        core::RunRecord record = testrecords::Make(spec);
        const bool measured = n % 2 == 0;
        if (measured) testrecords::AddMeasurements(&record, 10 + n % 7);
        for (const core::ItemRecord &item : record.items)
            rows += measured ? item.measurements.size() : 0;
        QElapsedTimer t;
        t.start();
        if (!db->Store(record, "{\"pad\":\"" + QByteArray(3000, 'x') + "\"}", &error))
            return Fail(error);
        (measured ? with : without).push_back(t.nsecsElapsed() / 1e6);
    }
    auto median = [](std::vector<double> v) {
        std::sort(v.begin(), v.end());
        return v[v.size() / 2];
    };
    std::printf(
        "%d records each, %zu measurements per record: median store %.3f ms with, %.3f ms "
        "without, %+.3f ms for the measurements\n",
        count, rows / std::size_t(count), median(with), median(without),
        median(with) - median(without));
    return 0;
}

// Takes the file back to schema version 2, as the previous release left
// it: no day tallies (a summary counts run by run), no slot columns.
int Downgrade(const QString &path) {
    {
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "downgrade");
        db.setDatabaseName(path);
        if (!db.open()) return Fail(db.lastError().text());
        QSqlQuery q(db);
        for (const char *sql : {"DROP TRIGGER runs_tally_parts",
                                "DROP TRIGGER cable_first_parts_added",
                                "DROP TRIGGER cable_first_parts_moved",
                                "DROP TRIGGER items_first_failure_parts",
                                "DROP TABLE part_days",
                                "DROP TABLE part_failures",
                                "DROP TRIGGER day_failures_added",
                                "DROP TRIGGER day_failures_changed",
                                "DROP TABLE month_failures",
                                "DROP INDEX runs_operator",
                                "ALTER TABLE runs DROP COLUMN operator_id",
                                "ALTER TABLE runs DROP COLUMN label",
                                "ALTER TABLE runs DROP COLUMN label_serial",
                                "ALTER TABLE runs DROP COLUMN label_reason",
                                "DROP TABLE cfx_outbox",
                                "DROP TABLE cfx_error",
                                "DROP TABLE measurements",
                                "DROP TABLE measurement_days",
                                "DROP INDEX runs_part",
                                "DROP INDEX runs_partial",
                                "ALTER TABLE runs DROP COLUMN profile_name",
                                "ALTER TABLE runs DROP COLUMN part_number",
                                "ALTER TABLE runs DROP COLUMN revision",
                                "ALTER TABLE runs DROP COLUMN profile_sha256",
                                "ALTER TABLE runs DROP COLUMN profile_image_sha256",
                                "ALTER TABLE runs DROP COLUMN profile_items",
                                "ALTER TABLE runs DROP COLUMN profile_signals",
                                "ALTER TABLE runs DROP COLUMN image_sha256",
                                "ALTER TABLE runs DROP COLUMN plan",
                                "ALTER TABLE runs DROP COLUMN plan_left_out",
                                "ALTER TABLE runs DROP COLUMN eeprom_note",
                                "DROP TRIGGER runs_tally",
                                "DROP TRIGGER items_first_failure",
                                "DROP TABLE day_counts",
                                "DROP TABLE cable_first",
                                "DROP TABLE day_first",
                                "DROP TABLE day_failures",
                                "DROP TABLE forward_set_aside",
                                "DROP TABLE forward_error",
                                "DROP TABLE slot_days",
                                "DROP TABLE events",
                                "DROP INDEX runs_slot",
                                "ALTER TABLE runs DROP COLUMN slot",
                                "ALTER TABLE runs DROP COLUMN slot_name",
                                "ALTER TABLE runs DROP COLUMN reason",
                                "UPDATE schema_version SET version = 2",
                                "VACUUM"})
            if (!q.exec(sql)) return Fail(q.lastError().text());
    }
    QSqlDatabase::removeDatabase("downgrade");
    return 0;
}

// Takes a database (a path or a URL) back to schema 11, without the day
// tallies by slot and part number: a slot or a part counted run by run.
int WithoutPartTallies(const QString &whereText) {
    results::Location where;
    QString error;
    if (!results::ParseLocation(whereText.contains(':') ? whereText : "sqlite:" + whereText,
                                &where, &error))
        return Fail(error);
    const bool sqlite = where.kind == results::Location::Sqlite;
    const QStringList statements =
        sqlite ? QStringList{"DROP TRIGGER runs_tally_parts", "DROP TRIGGER cable_first_parts_added",
                             "DROP TRIGGER cable_first_parts_moved",
                             "DROP TRIGGER items_first_failure_parts", "DROP TABLE part_days",
                             "DROP TABLE part_failures", "DROP TRIGGER day_failures_added",
                             "DROP TRIGGER day_failures_changed", "DROP TABLE month_failures",
                             "UPDATE schema_version SET version = 11"}
               : QStringList{"DROP TABLE part_days, part_failures",
                             "DROP FUNCTION cabletest_tally_parts() CASCADE",
                             "DROP FUNCTION cabletest_tally_first_parts_added() CASCADE",
                             "DROP FUNCTION cabletest_tally_first_parts_moved() CASCADE",
                             "DROP FUNCTION cabletest_tally_failure_parts() CASCADE",
                             "DROP TABLE month_failures",
                             "DROP FUNCTION cabletest_tally_months() CASCADE",
                             "UPDATE schema_version SET version = 11", "ANALYZE"};
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(sqlite ? "QSQLITE" : "QPSQL", "without");
        db.setDatabaseName(sqlite ? where.path : where.database);
        db.setHostName(where.host);
        db.setPort(where.port);
        db.setUserName(where.user);
        if (!db.open()) return Fail(db.lastError().text());
        QSqlQuery q(db);
        for (const QString &sql : statements)
            if (!q.exec(sql)) return Fail(q.lastError().text());
    }
    QSqlDatabase::removeDatabase("without");
    return 0;
}

// Opens the file, then times the summary and the list of [SINCE, UNTIL)
// five times each and prints the best in milliseconds.
int Query(const QString &path, const QString &since, const QString &until, bool summaryOnly) {
    results::Location where;
    where.kind = results::Location::Sqlite;
    where.path = path;
    QString error;
    QElapsedTimer opening;
    opening.start();
    auto db = results::ResultsDb::Open(where, results::ResultsDb::Mode::ReadOnly, &error);
    if (!db) return Fail(error);
    const double openMs = opening.nsecsElapsed() / 1e6;
    results::Filter f;
    f.since = QDateTime(QDate::fromString(since, Qt::ISODate), {}, Qt::UTC);
    f.until = QDateTime(QDate::fromString(until, Qt::ISODate), {}, Qt::UTC);
    double summary = 1e9, list = 1e9;
    results::Summary s;
    std::vector<results::RunRow> rows;
    for (int n = 0; n < 5; ++n) {
        QElapsedTimer t;
        t.start();
        if (!db->Summarize(f, &s, &error)) return Fail(error);
        summary = std::min(summary, t.nsecsElapsed() / 1e6);
        if (summaryOnly) continue;
        t.restart();
        if (!db->ListRuns(f, 0, &rows, &error)) return Fail(error);
        list = std::min(list, t.nsecsElapsed() / 1e6);
    }
    if (summaryOnly) {
        // One slot, one part number, and the summary by part number.
        results::Filter slot = f, part = f;
        slot.station = "line-1";
        slot.slot = 3;
        part.partNumber = "CT-101";
        double slotMs = 1e9, partMs = 1e9, byPartMs = 1e9;
        results::Summary one;
        std::vector<results::PartYield> parts;
        for (int n = 0; n < 5; ++n) {
            QElapsedTimer t;
            t.start();
            if (!db->Summarize(slot, &one, &error)) return Fail(error);
            slotMs = std::min(slotMs, t.nsecsElapsed() / 1e6);
            t.restart();
            if (!db->Summarize(part, &one, &error)) return Fail(error);
            partMs = std::min(partMs, t.nsecsElapsed() / 1e6);
            t.restart();
            if (!db->SummarizeByPart(f, &parts, &error)) return Fail(error);
            byPartMs = std::min(byPartMs, t.nsecsElapsed() / 1e6);
        }
        std::printf("%lld runs, %lld cables, %zu slots: summary %.1f ms; line-1 slot 3 %.1f ms,"
                    " CT-101 %.1f ms, by part (%zu) %.1f ms (open %.1f ms)\n",
                    s.runs, s.cables, s.bySlot.size(), summary, slotMs, partMs, parts.size(),
                    byPartMs, openMs);
    }
    else
        std::printf("%lld runs, %lld cables: summary %.1f ms, list %.1f ms (open %.1f ms)\n",
                    s.runs, s.cables, summary, list, openMs);
    return 0;
}

// A path or a URL as --results-db takes it.
std::unique_ptr<results::ResultsDb> OpenForReading(const QString &where, QString *error) {
    results::Location location;
    if (!results::ParseLocation(where.contains(':') ? where : "sqlite:" + where, &location, error))
        return nullptr;
    return results::ResultsDb::Open(location, results::ResultsDb::Mode::ReadOnly, error);
}

// Best of five, in milliseconds.
template <typename F>
double Best(F &&f, bool *ok) {
    double best = 1e9;
    for (int n = 0; n < 5 && *ok; ++n) {
        QElapsedTimer t;
        t.start();
        *ok = f();
        best = std::min(best, t.nsecsElapsed() / 1e6);
    }
    return best;
}

int Read(const QString &whereText, bool partsOnly) {
    QString error;
    auto db = OpenForReading(whereText, &error);
    if (!db) return Fail(error);
    const QDate today = QDate::currentDate();
    auto day = [](const QDate &d) { return d.startOfDay(QTimeZone::utc()); };
    struct Range {
        const char *name;
        QDateTime since, until;
    };
    const Range ranges[] = {{"one day", day(today.addDays(-30)), day(today.addDays(-29))},
                            {"one month", day(today.addDays(-60)), day(today.addDays(-30))},
                            {"the year", day(today.addDays(-365)), day(today.addDays(1))},
                            {"every run", {}, {}}};
    struct Which {
        const char *name;
        QString station;
        std::optional<int> slot;
        std::optional<core::Verdict> verdict = {};
        QString serial = {};
        QString part = {};
        bool byPart = false;  // SummarizeByPart rather than Summarize
    };
    const Which whiches[] = {{"all stations", {}, {}},
                             {"line-1", "line-1", {}},
                             {"line-2", "line-2", {}},
                             {"line-1 slot 3", "line-1", 3},
                             {"NG", {}, {}, core::Verdict::NG},
                             {"line-1 cancelled", "line-1", {}, core::Verdict::Cancelled},
                             {"one cable", {}, {}, {}, "line-8-SN0000017"},
                             {"CT-101", {}, {}, {}, {}, "CT-101"},
                             {"line-1 by part", "line-1", {}, {}, {}, {}, true},
                             {"by part", {}, {}, {}, {}, {}, true}};
    std::printf("%-10s %-16s %12s %10s %8s %12s\n", "range", "runs of", "runs", "summary", "slots",
                "list of 100");
    for (const Range &r : ranges)
        for (const Which &w : whiches) {
            // Only the slot and part rows, once their tallies are gone.
            if (partsOnly && !w.slot && w.part.isEmpty() && !w.byPart) continue;
            results::Filter f;
            f.since = r.since;
            f.until = r.until;
            f.station = w.station;
            f.slot = w.slot;
            f.verdict = w.verdict;
            f.serial = w.serial;
            f.partNumber = w.part;
            results::Summary s;
            std::vector<results::RunRow> rows;
            std::vector<results::PartYield> parts;
            bool ok = true;
            const double summary = Best(
                [&] {
                    if (!w.byPart) return db->Summarize(f, &s, &error);
                    if (!db->SummarizeByPart(f, &parts, &error)) return false;
                    s = {};
                    for (const auto &p : parts) s.runs += p.summary.runs;
                    return true;
                },
                &ok);
            const double list = Best([&] { return db->ListRuns(f, 100, &rows, &error); }, &ok);
            if (!ok) return Fail(error);
            std::printf("%-10s %-16s %12lld %7.1f ms %8zu %9.1f ms\n", r.name, w.name, s.runs,
                        summary, s.bySlot.size(), list);
        }
    return 0;
}

int MeasurementQuery(const QString &whereText, const QString &since, const QString &until,
                     const QString &name) {
    results::Location location;
    QString error;
    if (!results::ParseLocation(whereText.contains(':') ? whereText : "sqlite:" + whereText,
                                &location, &error))
        return Fail(error);
    auto db = results::ResultsDb::Open(location, results::ResultsDb::Mode::ReadOnly, &error);
    if (!db) return Fail(error);
    results::Filter f;
    if (!since.isEmpty())
        f.since = QDate::fromString(since, Qt::ISODate).startOfDay(QTimeZone::utc());
    if (!until.isEmpty())
        f.until = QDate::fromString(until, Qt::ISODate).startOfDay(QTimeZone::utc());
    using G = results::MeasurementGroup;
    for (const auto &[label, by] : std::initializer_list<std::pair<const char *, std::vector<G>>>{
             {"all", {}}, {"by slot", {G::Slot}}, {"by day", {G::Day}}}) {
        std::vector<results::MeasurementStat> stats;
        bool ok = true;
        const double ms =
            Best([&] { return db->MeasurementStats(f, {name}, by, &stats, &error); }, &ok);
        if (!ok) return Fail(error);
        qint64 n = 0;
        for (const auto &s : stats) n += s.tally.n;
        std::printf("  %s: %lld values in %zu groups, %.1f ms\n", label, n, stats.size(), ms);
    }
    return 0;
}

int CopyScript(const QString &out, int batch, const QStringList &paths) {
    QFile file(out);
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate)) return Fail(file.errorString());
    struct Local {
        std::unique_ptr<results::ResultsDb> db;
        QStringList ids;
    };
    std::vector<Local> locals;
    for (const QString &path : paths) {
        results::Location where;
        where.kind = results::Location::Sqlite;
        where.path = path;
        QString error;
        Local l;
        l.db = results::ResultsDb::Open(where, results::ResultsDb::Mode::ReadOnly, &error);
        if (!l.db || !l.db->WaitingIds(1 << 30, {}, &l.ids, &error)) return Fail(error);
        locals.push_back(std::move(l));
    }
    QString error;
    auto copy = [&](results::ResultsDb &db, const QString &table, const QStringList &ids) {
        return db.ReadCopyRows(table, results::ServerColumns(table), ids,
                               [&](const QByteArray &rows) { return file.write(rows) == rows.size(); },
                               &error);
    };
    QStringList tables{"runs", "items", "transfer_faults"};
    if (!locals.empty() && locals.front().db->SchemaVersion() >= 9) tables << "measurements";
    auto head = [&](const QString &table) {
        file.write(("COPY " + table + " (" + results::ServerColumns(table).join(", ") +
                    ") FROM STDIN;\n")
                       .toUtf8());
    };
    if (batch <= 0) {
        file.write("BEGIN;\n");
        for (const QString &table : tables) {
            head(table);
            for (Local &l : locals)
                for (qsizetype at = 0; at < l.ids.size(); at += 5000)
                    if (!copy(*l.db, table, l.ids.mid(at, 5000))) return Fail(error);
            file.write("\\.\n");
        }
        file.write("COMMIT;\n");
        return 0;
    }
    for (Local &l : locals)
        for (qsizetype at = 0; at < l.ids.size(); at += batch) {
            file.write("BEGIN;\n");
            for (const QString &table : tables) {
                head(table);
                if (!copy(*l.db, table, l.ids.mid(at, batch))) return Fail(error);
                file.write("\\.\n");
            }
            file.write("COMMIT;\n");
        }
    return 0;
}

int Stream(const QString &whereText, const QString &since, const QString &until,
           const QString &formatName) {
    QString error;
    auto db = OpenForReading(whereText, &error);
    if (!db) return Fail(error);
    results::Format format;
    if (!results::ParseFormat(formatName, &format)) return Fail("no format " + formatName);
    results::Filter f;
    if (!since.isEmpty()) f.since = QDate::fromString(since, Qt::ISODate).startOfDay(QTimeZone::utc());
    if (!until.isEmpty()) f.until = QDate::fromString(until, Qt::ISODate).startOfDay(QTimeZone::utc());
    QElapsedTimer t;
    t.start();
    double first = -1;
    qint64 bytes = 0, runs = 0;
    results::RunsWriter writer(format, [&](const QByteArray &piece) {
        if (first < 0) first = t.nsecsElapsed() / 1e6;
        bytes += piece.size();
        return true;
    });
    if (!db->ForEachRun(
            f, 0,
            [&](const results::RunRow &row, QString *) {
                ++runs;
                return writer.Add(row);
            },
            &error))
        return Fail(error);
    writer.Finish();
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    std::printf("%lld runs, %.1f MB of %s: first piece out after %.1f ms, all in %.0f ms, peak %.1f MB\n",
                runs, bytes / 1e6, qPrintable(formatName), first, t.nsecsElapsed() / 1e6,
                usage.ru_maxrss / 1024.0);
    return 0;
}

}  // namespace

int main(int argc, char *argv[]) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if ((args.size() == 4 || (args.size() >= 5 && args.size() <= 6 && args[4] == "waiting")) &&
        args[1] == "fill")
        return Fill(args[2], args[3].toInt(), args.size() >= 5, args.size() == 6 ? args[5] : "");
    if (args.size() == 5 && args[1] == "fillpg")
        return FillPostgres(args[2], args[3].toInt(), std::max(1, args[4].toInt()));
    if (args.size() == 5 && args[1] == "fill" && args[4] == "slots")
        return Fill(args[2], args[3].toInt(), false, "", true);
    if (args.size() == 3 && args[1] == "store") return StoreOne(args[2]);
    if (args.size() == 4 && args[1] == "storecost") return StoreCost(args[2], args[3].toInt());
    if (args.size() == 6 && args[1] == "mquery")
        return MeasurementQuery(args[2], args[3], args[4], args[5]);
    if ((args.size() == 3 || (args.size() == 4 && args[3] == "parts")) && args[1] == "read")
        return Read(args[2], args.size() == 4);
    if (args.size() == 3 && args[1] == "without-part-tallies") return WithoutPartTallies(args[2]);
    if (args.size() == 6 && args[1] == "stream") return Stream(args[2], args[3], args[4], args[5]);
    if (args.size() == 3 && args[1] == "downgrade") return Downgrade(args[2]);
    if (args.size() >= 5 && args[1] == "copy-script")
        return CopyScript(args[2], args[3].toInt(), args.mid(4));
    if ((args.size() == 5 || (args.size() == 6 && args[5] == "summary")) && args[1] == "query")
        return Query(args[2], args[3], args[4], args.size() == 6);
    std::fprintf(stderr,
                 "usage: results_bench fill PATH COUNT [waiting [STATION] | slots] |\n"
                 "       fillpg URL COUNT STATIONS | store PATH | storecost PATH N |\n"
                 "       mquery WHERE SINCE UNTIL NAME |\n"
                 "       downgrade PATH | without-part-tallies WHERE |\n"
                 "       read WHERE [parts] | stream WHERE SINCE UNTIL FORMAT |\n"
                 "       copy-script OUT BATCH PATH... |\n"
                 "       query PATH SINCE UNTIL [summary]\n");
    return 2;
}
