// The load for scripts/bench-results.sh and scripts/bench-forward.sh.
//   results_bench fill PATH COUNT [waiting [STATION]]
//                                   COUNT records over the year before now,
//                                   one transaction, prepared inserts; marked
//                                   sent, or with "waiting" left for a server
//                                   with a report of a real run's size; from
//                                   four stations line-1 to line-4, or all
//                                   from STATION, with serial numbers of its
//                                   own
//   results_bench store PATH        stores one record the normal way and
//                                   prints the milliseconds Store() took
//   results_bench downgrade PATH    back to schema 2 (no day tallies, no
//                                   set-aside records or noted failure)
//   results_bench query PATH SINCE UNTIL [summary]   best of five summaries
//                                   and lists (only summaries with "summary")
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QUuid>
#include <algorithm>
#include <cstdio>

#include "records.h"
#include "resultsdb.h"

namespace {

int Fail(const QString &why) {
    std::fprintf(stderr, "results_bench: %s\n", qPrintable(why));
    return 1;
}

// The window's item captions, and the captions an item that fails ends on.
const char *const kIdle[core::kItemCount] = {
    "Check Port Open Status", "Check All BaudRate Settings",
    "Check All Size, Parity, Stop bits Settings", "Check Signal Events", "Check Port Close Status",
    "Check EEPROM Content"};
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

int Fill(const QString &path, int count, bool waiting, const QString &onlyStation) {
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
    QSqlQuery run(db), item(db), fault(db);
    run.prepare(
        "INSERT INTO runs (run_id, started, ended, duration_ms, program, version, station,"
        " operator, device_port, device_maps_to, connect_port, connect_maps_to, simulated,"
        " fault_switches, opt_items, opt_signals, opt_write_eeprom, opt_sound, verdict, report,"
        " cable_node, cable_id_path, cable_vid, cable_pid, cable_serial, forwarded)"
        " VALUES (?, ?, ?, ?, 'cabletest', '2.1.0.9', ?, ?, 'COM3', '/dev/ttyUSB0', 'COM1',"
        " '/dev/ttyS0', 0, '', '1,2,3,5', 'rts,dtr,cts,dsr', 0, 1, ?, ?, '/dev/ttyUSB0',"
        " 'pci-0000:00:14.0-usb-0:2:1.0', '0403', '6001', ?, ?)");
    item.prepare(
        "INSERT INTO items (run_id, idx, idle_caption, result, duration_ms, last_caption, reason)"
        " VALUES (?, ?, ?, ?, ?, ?, ?)");
    fault.prepare(
        "INSERT INTO transfer_faults (run_id, idx, n, direction, attempt, written, received,"
        " byte_offset, expected, received_byte) VALUES (?, ?, 0, 'connect to device', 1, 512, 512,"
        " 100, 65, 67)");
    QRandomGenerator rng(7140);
    const qint64 end = QDateTime::currentMSecsSinceEpoch();
    const qint64 start = end - 365LL * 24 * 3600 * 1000;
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
    }
    if (!q.exec("COMMIT")) return Fail(q.lastError().text());
    q.exec("ANALYZE");
    q.exec("PRAGMA journal_mode=WAL");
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
    const core::RunRecord record = testrecords::Make(spec);

    QElapsedTimer t;
    t.start();
    if (!db->Store(record, "{\"pad\":\"" + QByteArray(3000, 'x') + "\"}", &error)) return Fail(error);
    std::printf("%.2f\n", t.nsecsElapsed() / 1e6);
    return 0;
}

// Takes the file back to schema version 2, as the previous release left
// it: no day tallies, so a summary counts run by run.
int Downgrade(const QString &path) {
    {
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "downgrade");
        db.setDatabaseName(path);
        if (!db.open()) return Fail(db.lastError().text());
        QSqlQuery q(db);
        for (const char *sql :
             {"DROP TRIGGER runs_tally", "DROP TRIGGER items_first_failure", "DROP TABLE day_counts",
              "DROP TABLE cable_first", "DROP TABLE day_first", "DROP TABLE day_failures",
              "DROP TABLE forward_set_aside", "DROP TABLE forward_error", "DROP TABLE events",
              "UPDATE schema_version SET version = 2", "VACUUM"})
            if (!q.exec(sql)) return Fail(q.lastError().text());
    }
    QSqlDatabase::removeDatabase("downgrade");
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
    if (summaryOnly)
        std::printf("%lld runs, %lld cables: summary %.1f ms (open %.1f ms)\n", s.runs, s.cables,
                    summary, openMs);
    else
        std::printf("%lld runs, %lld cables: summary %.1f ms, list %.1f ms (open %.1f ms)\n",
                    s.runs, s.cables, summary, list, openMs);
    return 0;
}

}  // namespace

int main(int argc, char *argv[]) {
    QCoreApplication app(argc, argv);
    const QStringList args = app.arguments();
    if ((args.size() == 4 || (args.size() >= 5 && args.size() <= 6 && args[4] == "waiting")) &&
        args[1] == "fill")
        return Fill(args[2], args[3].toInt(), args.size() >= 5, args.size() == 6 ? args[5] : "");
    if (args.size() == 3 && args[1] == "store") return StoreOne(args[2]);
    if (args.size() == 3 && args[1] == "downgrade") return Downgrade(args[2]);
    if ((args.size() == 5 || (args.size() == 6 && args[5] == "summary")) && args[1] == "query")
        return Query(args[2], args[3], args[4], args.size() == 6);
    std::fprintf(stderr,
                 "usage: results_bench fill PATH COUNT [waiting [STATION]] | store PATH |\n"
                 "       downgrade PATH |\n"
                 "       query PATH SINCE UNTIL [summary]\n");
    return 2;
}
