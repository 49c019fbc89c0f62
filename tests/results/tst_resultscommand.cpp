// `cabletest results` as an operator types it: the list and the summary in
// each format, the filters, the station file, bad input (exit 2 with one
// line), options before the word "results", output that cannot be written,
// stored text that must not reach a terminal raw, and databases that are
// only read: older schemas, other programs' files, read-only folders. Also
// a run whose record cannot be stored in its SQLite file.
#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTemporaryDir>
#include <QTest>

#include "program.h"
#include "rawsql.h"
#include "records.h"
#include "resultsdb.h"
#include "resultsformat.h"
#include "timetext.h"
#include "testmain.h"

namespace {

// The tables of a schema-2 file (as the previous release wrote it), with
// one NG run whose port did not open.
const char *const kVersion2[] = {
    "CREATE TABLE schema_version (version INTEGER NOT NULL)",
    "INSERT INTO schema_version VALUES (2)",
    "CREATE TABLE runs (run_id TEXT PRIMARY KEY, started TEXT NOT NULL, ended TEXT NOT NULL,"
    " duration_ms BIGINT NOT NULL, program TEXT NOT NULL, version TEXT NOT NULL,"
    " station TEXT NOT NULL, operator TEXT NOT NULL, device_port TEXT NOT NULL,"
    " device_maps_to TEXT NOT NULL, connect_port TEXT NOT NULL, connect_maps_to TEXT NOT NULL,"
    " simulated INTEGER NOT NULL, fault_switches TEXT NOT NULL, opt_items TEXT NOT NULL,"
    " opt_signals TEXT NOT NULL, opt_write_eeprom INTEGER NOT NULL, opt_sound INTEGER NOT NULL,"
    " verdict TEXT NOT NULL, report TEXT, cable_node TEXT, cable_id_path TEXT, cable_vid TEXT,"
    " cable_pid TEXT, cable_serial TEXT, forwarded TEXT)",
    "CREATE TABLE items (run_id TEXT NOT NULL, idx INTEGER NOT NULL, idle_caption TEXT NOT NULL,"
    " result TEXT NOT NULL, duration_ms BIGINT NOT NULL, last_caption TEXT NOT NULL, reason TEXT,"
    " PRIMARY KEY (run_id, idx))",
    "CREATE TABLE transfer_faults (run_id TEXT NOT NULL, idx INTEGER NOT NULL, n INTEGER NOT NULL,"
    " direction TEXT NOT NULL, attempt INTEGER NOT NULL, written INTEGER NOT NULL,"
    " received INTEGER NOT NULL, byte_offset INTEGER NOT NULL, expected INTEGER NOT NULL,"
    " received_byte INTEGER NOT NULL, PRIMARY KEY (run_id, idx, n))",
    "CREATE INDEX items_failed ON items (run_id, idx) WHERE result = 'failed'",
    "INSERT INTO runs VALUES ('old-1', '2024-03-01T09:00:00.000Z', '2024-03-01T09:00:05.000Z',"
    " 5000, 'cabletest', '2.1.0.8', 'line-9', 'bo', 'COM3', '/dev/ttyUSB0', 'COM1', '/dev/ttyS0',"
    " 0, '', '1,2,3,5', 'rts,dtr,cts,dsr', 0, 1, 'NG', NULL, '/dev/ttyUSB0', 'pci-1', '0403',"
    " '6001', 'OLD1', NULL)",
    "INSERT INTO items VALUES ('old-1', 0, 'Open COM Ports', 'failed', 10, 'Open COM Ports',"
    " 'the port is busy')",
    "INSERT INTO items VALUES ('old-1', 4, 'Close COM Ports', 'failed', 10, 'Close COM Ports',"
    " 'the port was not open')",
};

QByteArray FileHash(const QString &path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256);
}

// Runs `statements` on the SQLite file `path`; an empty list only reads.
// Returns the first column of the last statement's rows.
QStringList Sql(const QString &path, const QStringList &statements) {
    return testsupport::ExecRaw("QSQLITE", [&](QSqlDatabase &db) { db.setDatabaseName(path); },
                                statements);
}

}  // namespace

class ResultsCommand : public QObject {
    Q_OBJECT
    QTemporaryDir dir;
    QString db;

    using Out = testsupport::ProgramResult;
    // The program with `args` as given (no "results" put first); `how` says
    // what else differs from a plain start.
    Out RunRaw(const QStringList &args, testsupport::Launch how = {}) {
        how.args = args;
        how.env = testsupport::ProgramEnvironment();
        how.env.insert("XDG_CONFIG_HOME", dir.filePath("config"));  // no station file of the machine
        how.env.insert("XDG_DATA_HOME", dir.filePath("data"));
        how.env.insert("TZ", "UTC");
        how.workDir = dir.path();
        return testsupport::Run(CABLETEST_PROGRAM, how, 60000);
    }
    Out Run(const QStringList &args, const testsupport::Launch &how = {}) {
        return RunRaw(QStringList{"results"} + args, how);
    }

    // A file of schema version 2 at `path`.
    static void MakeVersion2(const QString &path) {
        QStringList sql;
        for (const char *s : kVersion2) sql << s;
        const QStringList r = Sql(path, sql);
        QVERIFY2(r.isEmpty(), qPrintable(r.join(' ')));
    }

    // A short headless run on the simulated cable (no item but the port
    // open and close) whose record goes to `resultsDb`.
    Out RunStation(const QString &resultsDb, QStringList prefix = {}) {
        testsupport::Launch how;
        how.prefix = prefix;
        return RunRaw({"--headless", "--no-sound", "--simulate", "--items", "none", "--drive-c",
                       dir.filePath("c"), "--results-db", resultsDb},
                      how);
    }

    // The program's exit code and the peak of its resident memory, as
    // time(1) reads it from the kernel, standard output to `outFile`. The
    // address space cannot be limited instead (ulimit -v): a sanitizer build
    // reserves terabytes for its shadow memory at start.
    struct Measured {
        Out run;
        qint64 peakKb = 0;
    };
    Measured RunMeasured(const QStringList &args, const QString &outFile) {
        const QString peakFile = dir.filePath("peak.txt");
        testsupport::Launch how;
        how.args = QStringList{"results"} + args;
        how.env = testsupport::ProgramEnvironment();
        how.env.insert("XDG_CONFIG_HOME", dir.filePath("config"));
        how.env.insert("XDG_DATA_HOME", dir.filePath("data"));
        how.env.insert("TZ", "UTC");
        // A sanitizer keeps freed memory aside for a while (256 MB by
        // default), which says nothing of what the program holds.
        how.env.insert("ASAN_OPTIONS", how.env.value("ASAN_OPTIONS") + ":quarantine_size_mb=4");
        how.workDir = dir.path();
        how.prefix = {"/usr/bin/time", "-f", "%M", "-o", peakFile};
        how.stdoutFile = outFile;
        Measured m;
        m.run = testsupport::Run(CABLETEST_PROGRAM, how, 120000);
        QFile peak(peakFile);
        if (peak.open(QIODevice::ReadOnly)) m.peakKb = peak.readAll().trimmed().toLongLong();
        return m;
    }

  private slots:
    void initTestCase() {
        // Runs as another user (below) read the folder too.
        QFile::setPermissions(dir.path(),
                              QFile::permissions(dir.path()) | QFile::ReadOther | QFile::ExeOther);
        db = "sqlite:" + dir.filePath("r.db");
        results::Location where;
        QString error;
        QVERIFY(results::ParseLocation(db, &where, &error));
        auto d = results::ResultsDb::Open(where, results::ResultsDb::Mode::Create, &error);
        QVERIFY2(d, qPrintable(error));
        testrecords::Spec ok;
        ok.started = QDateTime(QDate(2024, 5, 6), QTime(8, 0), Qt::UTC);
        testrecords::Spec ng = ok;
        ng.started = ok.started.addSecs(600);
        ng.verdict = core::Verdict::NG;
        ng.serial = "FT0002";
        ng.failedItem = 3;
        ng.step = "CTS, DSR";
        ng.reason = "no change of CTS";
        ng.station = "=line 2";
        ng.alsoFailed = {4, 5};  // counted in the run, not in the Pareto
        testrecords::Spec cancelled = ok;
        cancelled.started = QDateTime(QDate(2024, 5, 7), QTime(8, 0), Qt::UTC);
        cancelled.verdict = core::Verdict::Cancelled;
        for (const auto &s : {ok, ng, cancelled})
            QVERIFY2(d->Store(testrecords::Make(s), {}, &error), qPrintable(error));
    }

    void badInput_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("message");
        QTest::newRow("bad date") << QStringList{"--since", "2024-02-30"} << "--since takes YYYY-MM-DD";
        QTest::newRow("bad date, =") << QStringList{"--since=2024-02-30"} << "--since takes YYYY-MM-DD";
        QTest::newRow("bad time") << QStringList{"--until", "2024-05-06T25:00"} << "--until takes";
        QTest::newRow("no date") << QStringList{"--since"} << "--since needs a value";
        QTest::newRow("since after until")
            << QStringList{"--since", "2024-05-07", "--until", "2024-05-06"} << "--since must lie before";
        QTest::newRow("verdict") << QStringList{"--verdict", "maybe"} << "--verdict takes OK, NG, cancelled or error";
        QTest::newRow("format") << QStringList{"--format", "xml"} << "--format takes table, csv or json";
        QTest::newRow("limit") << QStringList{"--limit", "0"} << "--limit takes a count";
        QTest::newRow("two modes") << QStringList{"--summary", "--sync"} << "--summary and --sync go alone";
        QTest::newRow("unknown") << QStringList{"--colour"} << "unknown option '--colour'";
        QTest::newRow("unknown, =") << QStringList{"--colour=red"} << "unknown option '--colour'";
        QTest::newRow("value on a switch") << QStringList{"--summary=yes"} << "--summary takes no value";
        QTest::newRow("word") << QStringList{"today"} << "unexpected argument 'today'";
        QTest::newRow("twice") << QStringList{"--station", "a", "--station=b"}
                               << "--station is given more than once";
        QTest::newRow("empty station") << QStringList{"--station="} << "--station needs a value";
        QTest::newRow("password") << QStringList{"--results-db", "postgresql://qa:s3cret@db/r"}
                                  << "--results-db: the results URL must not hold a password";
        QTest::newRow("memory") << QStringList{"--results-db", "sqlite::memory:"}
                                << "--results-db: sqlite::memory: names no file";
        QTest::newRow("leading colon") << QStringList{"--results-db=sqlite::x.db"}
                                       << "--results-db: sqlite::x.db names no file";
        QTest::newRow("missing file") << QStringList{"--results-db", "sqlite:/nonexistent/r.db"}
                                      << "sqlite:/nonexistent/r.db: no results stored yet";
        QTest::newRow("none") << QStringList{"--results-db", "none"} << "--results-db none: no results";
        QTest::newRow("by what") << QStringList{"--measurements", "--by", "week"}
                                 << "--by takes day, station, slot or part, got 'week'";
        QTest::newRow("by alone") << QStringList{"--by", "day"} << "--by goes with --measurements";
        QTest::newRow("measurements and summary")
            << QStringList{"--measurements", "--summary"} << "--measurements goes alone";
    }
    void badInput() {
        QFETCH(QStringList, args);
        QFETCH(QString, message);
        const Out r = Run(args);
        QCOMPARE(r.exitCode, 2);
        QVERIFY2(r.err.startsWith("cabletest: results: " + message.toUtf8()), r.err.constData());
        QCOMPARE(r.err.count('\n'), 1);
        QVERIFY(!r.err.contains("s3cret"));
        QVERIFY(r.out.isEmpty());
    }

    void listsAsJsonNewestFirst() {
        const Out r = Run({"--results-db", db, "--format", "json"});
        QCOMPARE(r.exitCode, 0);
        const QJsonArray runs = QJsonDocument::fromJson(r.out).array();
        QCOMPARE(runs.size(), 3);
        QCOMPARE(runs[0]["verdict"].toString(), QString("cancelled"));
        QCOMPARE(runs[1]["verdict"].toString(), QString("NG"));
        QCOMPARE(runs[1]["started"].toString(), QString("2024-05-06T08:10:00.000Z"));
        QCOMPARE(runs[1]["failed"]["item"].toInt(), 3);
        QCOMPARE(runs[1]["failed"]["step"].toString(), QString("CTS, DSR"));
        QCOMPARE(runs[1]["failed"]["reason"].toString(), QString("no change of CTS"));
        QVERIFY(!runs[2].toObject().contains("failed"));
    }

    void filtersAndFormats() {
        Out r = Run({"--results-db", db, "--format=csv", "--since=2024-05-06", "--until",
                     "2024-05-06", "--verdict", "ng"});
        QCOMPARE(r.exitCode, 0);
        const QList<QByteArray> lines = r.out.split('\n');
        QCOMPARE(lines.size(), 3);  // header, one run, the empty rest
        QCOMPARE(lines[0],
                 "started,ended,duration_ms,station,operator,version,serial,verdict,"
                 "failed_item,failed_item_name,failed_step,failed_reason,run_id,slot,slot_name,"
                 "part_number,"
                 "revision,plan,operator_id,label\r");
        // Local times with their offset (TZ=UTC here); the comma in the
        // step is quoted; a formula-like station is defused.
        QVERIFY2(lines[1].startsWith("2024-05-06T08:10:00.000+00:00,2024-05-06T08:10:12.345+00:00,"
                                     "12345,'=line 2,anna,2.1.0.9,FT0002,NG,3,"),
                 lines[1].constData());
        QVERIFY2(lines[1].contains(",\"CTS, DSR\",no change of CTS,"), lines[1].constData());

        r = Run({"--results-db", db, "--serial", "FT0001"});
        QCOMPARE(r.exitCode, 0);
        QVERIFY2(r.out.contains("2 run(s)"), r.out.constData());
        QVERIFY(r.out.startsWith("STARTED"));
        QVERIFY(r.out.contains("2024-05-07 08:00:00"));  // local time (TZ=UTC here)

        r = Run({"--results-db", db, "--station", "nowhere", "--format", "json"});
        QCOMPARE(r.exitCode, 0);
        QCOMPARE(QJsonDocument::fromJson(r.out).array().size(), 0);
    }

    void summaryInEachFormat() {
        Out r = Run({"--results-db", db, "--summary", "--format", "json"});
        QCOMPARE(r.exitCode, 0);
        const QJsonObject s = QJsonDocument::fromJson(r.out).object();
        QCOMPARE(s["runs"].toInt(), 3);
        QCOMPARE(s["ok"].toInt(), 1);
        QCOMPARE(s["ng"].toInt(), 1);
        QCOMPARE(s["cancelled"].toInt(), 1);
        QCOMPARE(s["cables"].toInt(), 2);
        QCOMPARE(s["first_pass_yield"].toDouble(), 0.5);
        // The NG run failed items 3, 4 and 5: only its first failure counts.
        const QJsonArray byItem = s["failures_by_item"].toArray();
        QCOMPARE(byItem.size(), 1);
        QCOMPARE(byItem[0]["item"].toInt(), 3);
        QCOMPARE(byItem[0]["count"].toInt(), 1);
        QCOMPARE(byItem[0]["name"].toString(), QString("Signal events"));
        QCOMPARE(s["failures_by_step"].toArray().size(), 1);
        QCOMPARE(s["failures_by_step"].toArray()[0].toObject()["step"].toString(), QString("CTS, DSR"));

        r = Run({"--results-db", db, "--summary", "--format", "csv", "--since", "2024-05-07"});
        QCOMPARE(r.exitCode, 0);
        QVERIFY2(r.out.startsWith("metric,item,step,slot,slot_name,value\r\n") &&
                     r.out.contains("runs,,,,,1\r\n") &&
                     r.out.contains("first_pass_yield,,,,,\r\n"),
                 r.out.constData());

        r = Run({"--results-db", db, "--summary"});
        QCOMPARE(r.exitCode, 0);
        QVERIFY2(r.out.contains("First-pass yield: 50.0 % (1 of 2 cables)"), r.out.constData());
        QVERIFY2(r.out.contains("3 Signal events"), r.out.constData());
        QVERIFY2(!r.out.contains("Close ports"), r.out.constData());
    }

    // The statistics of a small set whose figures are worked out here: two
    // slots' rts latencies, one slot judged against 0..50 with a marginal
    // band above 40, over two days.
    void measurementsInEachFormat() {
        const QString mdb = "sqlite:" + dir.filePath("measured.db");
        struct Value {
            int slot, day;
            double ms;
        };
        const Value values[] = {{1, 6, 10}, {1, 6, 12}, {1, 7, 14},
                                {2, 6, 20}, {2, 7, 30}, {2, 7, 45}};
        {
            results::Location where;
            QString error;
            QVERIFY(results::ParseLocation(mdb, &where, &error));
            auto d = results::ResultsDb::Open(where, results::ResultsDb::Mode::Create, &error);
            QVERIFY2(d, qPrintable(error));
            int n = 0;
            for (const Value &v : values) {
                testrecords::Spec spec;
                spec.started = QDateTime(QDate(2024, 5, v.day), QTime(8, n++), Qt::UTC);
                spec.slot = v.slot;
                core::RunRecord r = testrecords::Make(spec);
                std::optional<core::MeasurementLimits> limits;
                if (v.slot == 2) limits = core::MeasurementLimits{0, 50, {}, 40};
                r.items[3].measurements.push_back({"signal_latency_ms.rts", v.ms, "ms", limits,
                                                   core::JudgeMeasurement(v.ms, limits)});
                r.items[0].measurements.push_back({"open_ms.device", 1, "ms", {}, {}});
                QVERIFY2(d->Store(r, {}, &error), qPrintable(error));
            }
        }
        // Slot 1: 10, 12, 14: mean 12, sd 2. Slot 2: 20, 30, 45: mean
        // 31.6667, sd sqrt(((20-m)^2 + (30-m)^2 + (45-m)^2) / 2), one of three
        // marginal, Cpk min(50 - m, m - 0) / 3 sd.
        const double m2 = (20.0 + 30 + 45) / 3;
        const double sd2 =
            std::sqrt(((20 - m2) * (20 - m2) + (30 - m2) * (30 - m2) + (45 - m2) * (45 - m2)) / 2);
        const double cpk2 = (50 - m2) / (3 * sd2);
        Out r = Run({"--results-db", mdb, "--measurements", "--by", "slot", "--format", "json",
                     "signal_latency_ms.rts"});
        QCOMPARE(r.exitCode, 0);
        const QJsonArray a = QJsonDocument::fromJson(r.out).array();
        QCOMPARE(a.size(), 2);
        QCOMPARE(a[0]["measurement"].toString(), QString("signal_latency_ms.rts"));
        QCOMPARE(a[0]["slot"].toInt(), 1);
        QCOMPARE(a[0]["n"].toInt(), 3);
        QCOMPARE(a[0]["mean"].toDouble(), 12.0);
        QCOMPARE(a[0]["sd"].toDouble(), 2.0);
        QVERIFY(a[0]["cpk"].isNull());
        QCOMPARE(a[1]["slot"].toInt(), 2);
        QCOMPARE(a[1]["min"].toDouble(), 20.0);
        QCOMPARE(a[1]["max"].toDouble(), 45.0);
        QVERIFY(qAbs(a[1]["mean"].toDouble() - m2) < 1e-12);
        QVERIFY(qAbs(a[1]["sd"].toDouble() - sd2) < 1e-12);
        QVERIFY(qAbs(a[1]["cpk"].toDouble() - cpk2) < 1e-12);
        QVERIFY(qAbs(a[1]["marginal_share"].toDouble() - 1.0 / 3) < 1e-12);
        QCOMPARE(a[1]["failed_share"].toDouble(), 0.0);
        QCOMPARE(a[1]["high"].toDouble(), 50.0);
        QCOMPARE(a[1]["limits_changed"].toBool(), false);

        // One day, every measurement, as CSV; then the table.
        r = Run({"--results-db", mdb, "--measurements", "--format", "csv", "--since", "2024-05-07",
                 "--until", "2024-05-07"});
        QCOMPARE(r.exitCode, 0);
        // Day 7: 14 (slot 1, not judged), 30 and 45 (slot 2, 0..50): the
        // limits differ, the latest (0..50) are kept.
        const double m7 = (14.0 + 30 + 45) / 3;
        const double sd7 =
            std::sqrt(((14 - m7) * (14 - m7) + (30 - m7) * (30 - m7) + (45 - m7) * (45 - m7)) / 2);
        const QList<QByteArray> lines = r.out.split('\n');
        QCOMPARE(lines.size(), 4);
        QCOMPARE(lines[0], QByteArray("measurement,n,mean,sd,min,max,unit,marginal_share,"
                                      "failed_share,low,high,limits_changed,cpk\r"));
        QCOMPARE(lines[1], QByteArray("open_ms.device,3,1,0,1,1,ms,0,0,,,false,\r"));
        const QList<QByteArray> f = lines[2].trimmed().split(',');
        QCOMPARE(f.size(), 13);
        QCOMPARE(f[0], QByteArray("signal_latency_ms.rts"));
        QCOMPARE(f[1], QByteArray("3"));
        auto near = [](const QByteArray &text, double want) {
            return qAbs(text.toDouble() - want) <= 1e-12 * qMax(1.0, qAbs(want));
        };
        QVERIFY2(near(f[2], m7), f[2].constData());
        QVERIFY2(near(f[3], sd7), f[3].constData());
        QCOMPARE(f.mid(4, 3), (QList<QByteArray>{"14", "45", "ms"}));
        QVERIFY2(near(f[7], 1.0 / 3), f[7].constData());
        QCOMPARE(f.mid(8, 4), (QList<QByteArray>{"0", "0", "50", "true"}));
        QVERIFY2(near(f[12], (50 - m7) / (3 * sd7)), f[12].constData());
        r = Run({"--results-db", mdb, "--measurements", "--by", "day", "signal_latency_ms.rts"});
        QCOMPARE(r.exitCode, 0);
        QVERIFY2(
            r.out.startsWith("MEASUREMENT            DAY         N  MEAN     SD       MIN  MAX"),
            r.out.constData());
        QVERIFY2(r.out.contains("2024-05-07  3  29.6667  15.5027  14   45   ms    33.3 %    "
                                "0.0 %   0..50*  0.44\n"),
                 r.out.constData());
        QVERIFY2(r.out.contains("* the limits changed within the range"), r.out.constData());
        r = Run({"--results-db", mdb, "--measurements", "no.such"});
        QCOMPARE(r.exitCode, 0);
        QCOMPARE(r.out, QByteArray("no measurements in these runs\n"));
    }

    // Each slot's figures in columns of their own, apart from the items and
    // steps of the failures.
    void summaryCsvBySlot() {
        const QString slotDb = "sqlite:" + dir.filePath("slotDb.db");
        {
            results::Location where;
            QString error;
            QVERIFY(results::ParseLocation(slotDb, &where, &error));
            auto d = results::ResultsDb::Open(where, results::ResultsDb::Mode::Create, &error);
            QVERIFY2(d, qPrintable(error));
            testrecords::Spec one;
            one.slot = 1;
            testrecords::Spec three = one;
            three.slot = 3;
            three.serial = "FT0003";
            three.started = one.started.addSecs(60);
            three.verdict = core::Verdict::NG;
            three.failedItem = 3;
            three.step = "CTS, DSR";
            three.reason = "no change of CTS";
            for (const auto &s : {one, three})
                QVERIFY2(d->Store(testrecords::Make(s), {}, &error), qPrintable(error));
        }
        const Out r = Run({"--results-db", slotDb, "--summary", "--format", "csv"});
        QCOMPARE(r.exitCode, 0);
        const QList<QByteArray> lines = r.out.split('\n');
        for (const char *line :
             {"metric,item,step,slot,slot_name,value\r", "failures_by_item,3,,,,1\r",
              "failures_by_step,3,\"CTS, DSR\",,,1\r", "slot_runs,,,1,Slot 1,1\r",
              "slot_first_pass_yield,,,1,Slot 1,1.0000\r", "slot_ng,,,3,Slot 3,1\r",
              "slot_first_pass_yield,,,3,Slot 3,0.0000\r"})
            QVERIFY2(lines.contains(line), qPrintable(QString("%1 not in\n%2").arg(line, r.out)));
        for (const QByteArray &line : lines)
            if (!line.isEmpty() && !line.contains('"')) QCOMPARE(line.count(','), 5);
    }

    void readsTheStationFile() {
        const QString ini = dir.filePath("station.ini");
        QFile f(ini);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(QString("[results]\nurl=%1\n").arg(db).toUtf8());
        f.close();
        Out r = Run({"--config", ini, "--format", "json"});
        QCOMPARE(r.exitCode, 0);
        QCOMPARE(QJsonDocument::fromJson(r.out).array().size(), 3);
        r = Run({"--sync", "--config", ini});
        QCOMPARE(r.exitCode, 0);
        QVERIFY2(r.out.startsWith("no results server is configured"), r.out.constData());
    }

    // A record that cannot be stored says why as the system puts it, and an
    // SQLite file the run created but could not fill is not left behind.
    void storeFailureGivesTheReason_data() {
        QTest::addColumn<QString>("file");        // relative to a folder of the case's own
        QTest::addColumn<QStringList>("prefix");  // runs the program
        QTest::addColumn<QString>("reason");
        QTest::newRow("a folder") << "." << QStringList{} << "Is a directory";
        QTest::newRow("below a file") << "plain.txt/r.db" << QStringList{} << "Not a directory";
        // Root may write anywhere: the program then runs as nobody.
        const QStringList nobody = ::getuid() == 0
                                       ? QStringList{"setpriv", "--reuid=65534", "--regid=65534",
                                                     "--clear-groups"}
                                       : QStringList{};
        QTest::newRow("no permission") << "read-only/r.db" << nobody << "Permission denied";
        // A file may not grow, as on a full disk; SIGXFSZ is ignored so
        // that the write fails with its error instead.
        QTest::newRow("full") << "r.db"
                              << QStringList{"sh", "-c", "trap '' XFSZ; ulimit -f 0; exec \"$@\"",
                                             "sh"}
                              << "disk";
    }
    void storeFailureGivesTheReason() {
        QFETCH(QString, file);
        QFETCH(QStringList, prefix);
        QFETCH(QString, reason);
        QTemporaryDir here;
        QFile::setPermissions(here.path(), QFile::permissions(here.path()) | QFile::ReadOther |
                                               QFile::ExeOther);
        QFile plain(here.filePath("plain.txt"));
        QVERIFY(plain.open(QIODevice::WriteOnly));
        plain.close();
        QVERIFY(QDir(here.path()).mkdir("read-only"));
        QFile::setPermissions(here.filePath("read-only"),
                              QFile::ReadOwner | QFile::ExeOwner | QFile::ReadOther | QFile::ExeOther);
        const QString path = QDir::cleanPath(here.filePath(file));
        const Out r = RunStation("sqlite:" + path, prefix);
        QCOMPARE(r.exitCode, 2);
        QVERIFY2(r.err.contains("cannot store the results of run ") && r.err.contains(reason.toUtf8()),
                 r.err.constData());
        if (QTest::currentDataTag() == QByteArray("full") ||
            QTest::currentDataTag() == QByteArray("no permission"))
            QVERIFY2(!QFile::exists(path), "no empty results file is left behind");
    }

    // A store waits for a lock another program holds for the stated bound,
    // once, and then says so.
    void heldLockBoundsTheStore() {
        const QString path = dir.filePath("locked.db");
        QCOMPARE(RunStation("sqlite:" + path).exitCode, 0);  // the file exists, with its schema
        {
            QSqlDatabase holder = QSqlDatabase::addDatabase("QSQLITE", "holder");
            holder.setDatabaseName(path);
            QVERIFY(holder.open());
            QSqlQuery q(holder);
            QVERIFY2(q.exec("BEGIN IMMEDIATE"), qPrintable(q.lastError().text()));
            QElapsedTimer t;
            t.start();
            const Out r = RunStation("sqlite:" + path);
            const qint64 waited = t.elapsed();
            QCOMPARE(r.exitCode, 2);
            QVERIFY2(r.err.contains("database is locked"), r.err.constData());
            QVERIFY2(waited >= results::kSqliteBusyMs - 500 && waited < results::kSqliteBusyMs + 8000,
                     qPrintable(QString("waited %1 ms").arg(waited)));
            q.exec("ROLLBACK");
        }
        QSqlDatabase::removeDatabase("holder");
    }

    // The options the command shares with a run may stand before its word;
    // the program's help names the command; a bad option of the program is
    // one line.
    void optionsBeforeTheWord() {
        const QString ini = dir.filePath("station.ini");  // written by readsTheStationFile
        Out r = RunRaw({"--config", ini, "results", "--format", "json"});
        QCOMPARE(r.exitCode, 0);
        QCOMPARE(QJsonDocument::fromJson(r.out).array().size(), 3);
        r = RunRaw({"--results-db=" + db, "results", "--summary", "--format=json"});
        QCOMPARE(r.exitCode, 0);
        QCOMPARE(QJsonDocument::fromJson(r.out).object()["runs"].toInt(), 3);
        r = RunRaw({"--results-db", db, "results", "--results-db", db});
        QCOMPARE(r.exitCode, 2);
        QVERIFY2(r.err.startsWith("cabletest: results: --results-db is given more than once"),
                 r.err.constData());

        r = RunRaw({"--headless", "results"});
        QCOMPARE(r.exitCode, 2);
        QCOMPARE(r.err, "cabletest: --headless does not go with results (see cabletest --help)\n");
        r = RunRaw({"--bogus"});
        QCOMPARE(r.exitCode, 2);
        QCOMPARE(r.err, "cabletest: unknown option '--bogus' (see cabletest --help)\n");
        r = RunRaw({"report"});
        QCOMPARE(r.exitCode, 2);
        QCOMPARE(r.err, "cabletest: unexpected argument 'report' (see cabletest --help)\n");

        r = RunRaw({"--help"});
        QCOMPARE(r.exitCode, 0);
        QVERIFY2(r.out.contains("cabletest [--config FILE] [--results-db URL] results"), r.out.constData());
        r = RunRaw({"results", "-h"});
        QCOMPARE(r.exitCode, 0);
        QVERIFY2(r.out.startsWith("usage: cabletest results") && r.out.contains("  --since DATE"),
                 r.out.constData());
    }

    // A run would store where nothing is kept: refused before it starts.
    void memoryDatabaseRefusedAtStartUp() {
        for (const QString &url : {QString("sqlite::memory:"), QString("sqlite::x.db")}) {
            const Out r = RunRaw({"--headless", "--simulate=line=instant", "--no-sound", "--drive-c",
                                  dir.path(), "--results-db", url});
            QCOMPARE(r.exitCode, 2);
            QVERIFY2(r.err.startsWith("cabletest: --results-db: " + url.toUtf8() + " names no file"),
                     r.err.constData());
            QCOMPARE(r.err.count('\n'), 1);
            QVERIFY2(r.out.isEmpty(), r.out.constData());  // no run
        }
    }

    void fullDisk_data() {
        QTest::addColumn<QStringList>("args");
        QTest::newRow("list") << QStringList{"--format", "csv"};
        QTest::newRow("summary") << QStringList{"--summary"};
        QTest::newRow("help") << QStringList{"--help"};
    }
    void fullDisk() {
        QFETCH(QStringList, args);
        testsupport::Launch full;
        full.stdoutFile = "/dev/full";
        const Out r = Run(QStringList{"--results-db", db} + args, full);
        QCOMPARE(r.exitCode, 2);
        QCOMPARE(r.err, "cabletest: results: cannot write standard output: No space left on device\n");
    }

    // A station's name, an operator or a caption stored with control
    // characters (from an older program, or a station sharing the server)
    // reaches no terminal raw; the CSV guards its fields for spreadsheets.
    void storedTextIsDefused() {
        const QString path = dir.filePath("hostile.db");
        results::Location where;
        QString error;
        QVERIFY(results::ParseLocation("sqlite:" + path, &where, &error));
        {
            auto d = results::ResultsDb::Open(where, results::ResultsDb::Mode::Create, &error);
            QVERIFY2(d, qPrintable(error));
            testrecords::Spec s;
            s.station = "line\x1b]0;owned\x07-3";
            s.verdict = core::Verdict::NG;
            s.failedItem = 1;
            s.step = "\x1b[2J\x1b[31mBaudRate\r\nfake line";
            s.reason = "\ttabbed";
            s.serial = QString("-SN") + QChar(0x9b) + "2J";  // C1 CSI
            core::RunRecord r = testrecords::Make(s);
            r.operatorName = "+ann\x7f";
            QVERIFY2(d->Store(r, {}, &error), qPrintable(error));
        }
        auto clean = [](const QByteArray &out) {
            const QString text = QString::fromUtf8(out);
            for (QChar c : text)
                if (c != '\n' && c.category() == QChar::Other_Control) return false;
            return true;
        };
        for (const QStringList &args : {QStringList{}, QStringList{"--summary"}}) {
            const Out r = Run(QStringList{"--results-db", "sqlite:" + path} + args);
            QCOMPARE(r.exitCode, 0);
            QVERIFY2(clean(r.out), r.out.toPercentEncoding(" \n").constData());
            QVERIFY2(r.out.contains("\xef\xbf\xbd"), r.out.constData());  // U+FFFD shows where
        }
        const Out table = Run({"--results-db", "sqlite:" + path});
        QVERIFY2(table.out.contains("line\xef\xbf\xbd]0;owned\xef\xbf\xbd-3"), table.out.constData());
        QCOMPARE(table.out.count('\n'), 3);  // header, the run, the count: the CR LF made no line

        const Out csv = Run({"--results-db", "sqlite:" + path, "--format", "csv"});
        QCOMPARE(csv.exitCode, 0);
        QVERIFY2(clean(QByteArray(csv.out).replace("\r", "").replace("\t", "")),
                 csv.out.toPercentEncoding(" \n").constData());
        const QByteArray row = csv.out.split('\n')[1];
        QVERIFY2(row.contains(",'+ann\xef\xbf\xbd,"), row.constData());    // formula guard
        QVERIFY2(row.contains(",'-SN\xef\xbf\xbd" "2J,"), row.constData());  // and the C1 escape
        QVERIFY2(csv.out.contains(",'\ttabbed,"), csv.out.constData());  // a leading tab
        QVERIFY2(csv.out.contains(",\"\xef\xbf\xbd[2J\xef\xbf\xbd[31mBaudRate\r\nfake line\","),
                 csv.out.constData());
    }

    // A file of another program is refused by a reader and by a run that
    // would store into it, and neither changes a byte of it.
    void foreignFileRefused() {
        const QString path = dir.filePath("contacts.db");
        QVERIFY(Sql(path, {"CREATE TABLE contacts (name TEXT)", "INSERT INTO contacts VALUES ('x')"})
                    .isEmpty());
        const QByteArray before = FileHash(path);
        const QByteArray message = path.toUtf8() + " is not a cabletest results database";
        for (const QStringList &args : {QStringList{}, QStringList{"--summary"}}) {
            const Out r = Run(QStringList{"--results-db", "sqlite:" + path} + args);
            QCOMPARE(r.exitCode, 2);
            QCOMPARE(r.err, "cabletest: results: " + message + "\n");
        }
        const Out run = RunRaw({"--headless", "--simulate=line=instant", "--items", "none",
                                "--signals", "none", "--no-sound", "--drive-c", dir.path(),
                                "--results-db", "sqlite:" + path});
        QCOMPARE(run.exitCode, 2);
        QVERIFY2(run.err.contains(message), run.err.constData());
        QCOMPARE(FileHash(path), before);
        QCOMPARE(Sql(path, {"PRAGMA journal_mode"}), QStringList{"delete"});
        QCOMPARE(Sql(path, {"SELECT name FROM sqlite_master"}), QStringList{"contacts"});
    }

    // An older file is read as it is; the first command that stores
    // migrates it, and the summary stays the same.
    void olderFileReadAsItIs() {
        const QString path = dir.filePath("v2.db");
        MakeVersion2(path);
        const QByteArray before = FileHash(path);
        const QString url = "sqlite:" + path;
        const Out list = Run({"--results-db", url, "--format", "json"});
        QCOMPARE(list.exitCode, 0);
        QCOMPARE(QJsonDocument::fromJson(list.out).array()[0].toObject()["failed"].toObject()["item"].toInt(), 0);
        const Out summary = Run({"--results-db", url, "--summary", "--format", "json"});
        QCOMPARE(summary.exitCode, 0);
        QCOMPARE(FileHash(path), before);
        QCOMPARE(Sql(path, {"SELECT version FROM schema_version"}), QStringList{"2"});
        QCOMPARE(Sql(path, {"PRAGMA journal_mode"}), QStringList{"delete"});
        const QJsonObject s = QJsonDocument::fromJson(summary.out).object();
        QCOMPARE(s["ng"].toInt(), 1);
        QCOMPARE(s["failures_by_item"].toArray().size(), 1);  // item 4 followed from item 0

        const Out run = RunRaw({"--headless", "--simulate=line=instant", "--items", "none",
                                "--signals", "none", "--no-sound", "--drive-c", dir.path(),
                                "--results-db", url});
        QCOMPARE(run.exitCode, 0);
        QCOMPARE(Sql(path, {"SELECT version FROM schema_version"}),
                 QStringList{QString::number(results::kSchemaVersion)});
        const Out after = Run({"--results-db", url, "--summary", "--format", "json", "--until",
                               "2024-03-02"});
        QCOMPARE(after.exitCode, 0);
        QCOMPARE(QJsonDocument::fromJson(after.out).object(), s);
    }

    // The table is sized by its first window of runs, written before the
    // rest is read: a later, wider cell pushes the rest of its own line
    // right, and a later slot adds no column.
    void tableSizedFromItsFirstWindow() {
        std::vector<results::RunRow> rows(results::RunsWriter::kTableWindow + 1);
        for (results::RunRow &r : rows) {
            r.runId = "id";
            r.started = QDateTime(QDate(2024, 5, 6), QTime(8, 0), Qt::UTC);
            r.station = "line-1";
            r.operatorName = "anna";
        }
        rows.back().station = "a-much-longer-station";
        rows.back().slot = 2;
        QList<QByteArray> pieces;
        results::RunsWriter writer(results::Format::Table, [&](const QByteArray &piece) {
            pieces << piece;
            return true;
        });
        for (std::size_t n = 0; n + 1 < rows.size(); ++n) QVERIFY(writer.Add(rows[n]));
        QVERIFY(!pieces.isEmpty());  // the window is out before the last run comes
        QVERIFY(writer.Add(rows.back()));
        QVERIFY(writer.Finish());
        const QList<QByteArray> lines = pieces.join().split('\n');
        const QByteArray at = results::LocalText(rows[0].started).toUtf8();  // the machine's zone
        QCOMPARE(lines[0], "STARTED              STATION  OPERATOR  SERIAL  VERDICT  DURATION  FAILED AT  RUN");
        QCOMPARE(lines[1], at + "  line-1   anna      -       OK       0.0 s     -          id");
        QCOMPARE(lines[rows.size()],
                 at + "  a-much-longer-station  anna      -       OK       0.0 s     -          id");
        QCOMPARE(lines[rows.size() + 1], QByteArray::number(qint64(rows.size())) + " run(s)");
        // All at once, the same.
        QCOMPARE(results::FormatRuns(rows, results::Format::Table), pieces.join());
    }

    // A list of far more than the program may hold: 40,000 runs with 2,000
    // characters each (the operator) make over 80 MB in every format, while
    // the program's peak memory stays within 32 MB of a list of one run.
    void listStreamsInBoundedMemory_data() {
        QTest::addColumn<QString>("format");
        QTest::newRow("table") << "table";
        QTest::newRow("csv") << "csv";
        QTest::newRow("json") << "json";
    }
    void listStreamsInBoundedMemory() {
        QFETCH(QString, format);
        constexpr int kRuns = 40000;
        constexpr qint64 kBoundKb = 32 * 1024;
        const QString path = dir.filePath("big.db");
        if (!QFile::exists(path)) {
            results::Location where;
            where.kind = results::Location::Sqlite;
            where.path = path;
            QString error;
            QVERIFY2(results::ResultsDb::Open(where, results::ResultsDb::Mode::Create, &error),
                     qPrintable(error));
            const QStringList r = Sql(
                path,
                {QString("INSERT INTO runs (run_id, started, ended, duration_ms, program, version,"
                         " station, operator, device_port, device_maps_to, connect_port,"
                         " connect_maps_to, simulated, fault_switches, opt_items, opt_signals,"
                         " opt_write_eeprom, opt_sound, verdict, cable_serial)"
                         " WITH RECURSIVE n(x) AS (SELECT 0 UNION ALL SELECT x + 1 FROM n WHERE x < %1)"
                         " SELECT printf('run-%06d', x),"
                         " strftime('%Y-%m-%dT%H:%M:%fZ', '2024-01-01', '+' || (x * 60) || ' seconds'),"
                         " strftime('%Y-%m-%dT%H:%M:%fZ', '2024-01-01', '+' || (x * 60 + 14) || ' seconds'),"
                         " 14000, 'cabletest', '2.1.0.9', 'line-1',"
                         " replace(hex(zeroblob(1000)), '00', 'op'), 'COM3', '/dev/ttyUSB0', 'COM1',"
                         " '/dev/ttyS0', 0, '', '1,2,3,5', 'rts,dtr,cts,dsr', 0, 1, 'OK',"
                         " printf('SN%06d', x) FROM n")
                     .arg(kRuns - 1)});
            QVERIFY2(r.isEmpty(), qPrintable(r.join(' ')));
        }
        const QString url = "sqlite:" + path, outFile = dir.filePath("list.out");
        if (!QFile::exists("/usr/bin/time")) QSKIP("needs /usr/bin/time (scripts/install-deps.sh)");
        const Measured one = RunMeasured({"--results-db", url, "--format", format, "--limit", "1"}, outFile);
        EXPECT_EXIT(one.run, 0);
        QVERIFY(one.peakKb > 0);
        const Measured all = RunMeasured({"--results-db", url, "--format", format}, outFile);
        EXPECT_EXIT(all.run, 0);
        QFile out(outFile);
        QVERIFY(out.open(QIODevice::ReadOnly));
        QVERIFY2(out.size() > 80'000'000, qPrintable(QString::number(out.size())));
        QVERIFY2(all.peakKb - one.peakKb < kBoundKb,
                 qPrintable(QString("peak %1 KB, %2 KB for one run").arg(all.peakKb).arg(one.peakKb)));
        // All of it, newest first, and the format's end.
        const QByteArray text = out.readAll();
        const QByteArray first = "run-" + QByteArray::number(kRuns - 1).rightJustified(6, '0');
        const QByteArray last = "run-000000";
        QVERIFY(text.indexOf(first) < text.indexOf(last));
        if (format == "json") {
            QCOMPARE(QJsonDocument::fromJson(text).array().size(), kRuns);
        } else if (format == "csv") {
            QCOMPARE(text.count("\r\n"), kRuns + 1);
        } else {
            QCOMPARE(text.count('\n'), kRuns + 2);
            QVERIFY(text.endsWith("\n" + QByteArray::number(kRuns) + " run(s)\n"));
        }
    }

    // Another user lists a results file in a folder that is not theirs to
    // write, current or older.
    void anotherUserReadsReadOnlyFolder() {
        if (::geteuid() != 0 || !::getpwnam("nobody")) QSKIP("needs root to act as another user");
        QTemporaryDir shared;
        const QString current = shared.filePath("current.db"), older = shared.filePath("older.db");
        QVERIFY(QFile::copy(dir.filePath("r.db"), current));
        MakeVersion2(older);
        for (const QString &p : {current, older}) QVERIFY(::chmod(qPrintable(p), 0444) == 0);
        QVERIFY(::chmod(qPrintable(shared.path()), 0555) == 0);
        QVERIFY(::chmod(qPrintable(dir.path()), 0755) == 0);  // the test's own settings folder
        const struct { QString path; int runs; } files[] = {{current, 3}, {older, 1}};
        for (const auto &f : files) {
            for (const QStringList &mode : {QStringList{"--format", "json"}, QStringList{"--summary"}}) {
                testsupport::Launch nobody;
                nobody.asNobody = true;
                const Out r = Run(QStringList{"--results-db", "sqlite:" + f.path} + mode, nobody);
                QVERIFY2(r.exitCode == 0, r.err.constData());
                if (mode.first() == "--format")
                    QCOMPARE(QJsonDocument::fromJson(r.out).array().size(), f.runs);
            }
        }
        QVERIFY(::chmod(qPrintable(shared.path()), 0700) == 0);
    }
};

TEST_GUILESS_MAIN(ResultsCommand)
#include "tst_resultscommand.moc"
