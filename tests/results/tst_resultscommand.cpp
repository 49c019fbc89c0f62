// `cabletest results` as an operator types it: the list and the summary in
// each format, the filters, the station file, and bad input (exit 2 with
// one line). Also the run options that go with the results, and a run whose
// record cannot be stored in its SQLite file.
#include <unistd.h>

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>

#include "records.h"
#include "resultscommand.h"
#include "resultsdb.h"

class ResultsCommand : public QObject {
    Q_OBJECT
    QTemporaryDir dir;
    QString db;

    struct Out {
        int code;
        QByteArray out, err;
    };
    Out Run(QStringList args) { return RunProgram(QStringList{"results"} + args); }

    // `prefix` is a command that runs the program (and its arguments).
    Out RunProgram(QStringList args, QStringList prefix = {}) {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("XDG_CONFIG_HOME", dir.filePath("config"));  // no station file of the machine
        env.insert("XDG_DATA_HOME", dir.filePath("data"));
        env.insert("TZ", "UTC");
        p.setProcessEnvironment(env);
        const QStringList command = prefix + QStringList{CABLETEST_PROGRAM} + args;
        p.start(command.first(), command.mid(1));
        if (!p.waitForFinished(60000)) {
            p.kill();
            p.waitForFinished();
            return {-1, {}, "did not finish"};
        }
        return {p.exitCode(), p.readAllStandardOutput(), p.readAllStandardError()};
    }

    // A short headless run on the simulated cable (no item but the port
    // open and close) whose record goes to `resultsDb`.
    Out RunStation(const QString &resultsDb, QStringList prefix = {}) {
        return RunProgram({"--headless", "--no-sound", "--simulate", "--items", "none", "--drive-c",
                    dir.filePath("c"), "--results-db", resultsDb},
                   prefix);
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
        QTest::newRow("bad time") << QStringList{"--until", "2024-05-06T25:00"} << "--until takes";
        QTest::newRow("no date") << QStringList{"--since"} << "--since needs a value";
        QTest::newRow("since after until")
            << QStringList{"--since", "2024-05-07", "--until", "2024-05-06"} << "--since must lie before";
        QTest::newRow("verdict") << QStringList{"--verdict", "maybe"} << "--verdict takes OK, NG or cancelled";
        QTest::newRow("format") << QStringList{"--format", "xml"} << "--format takes table, csv or json";
        QTest::newRow("limit") << QStringList{"--limit", "0"} << "--limit takes a count";
        QTest::newRow("two modes") << QStringList{"--summary", "--sync"} << "--summary and --sync go alone";
        QTest::newRow("unknown") << QStringList{"--colour"} << "unknown option '--colour'";
        QTest::newRow("password") << QStringList{"--results-db", "postgresql://qa:s3cret@db/r"}
                                  << "--results-db: the results URL must not hold a password";
        QTest::newRow("missing file") << QStringList{"--results-db", "sqlite:/nonexistent/r.db"}
                                      << "sqlite:/nonexistent/r.db: no results stored yet";
        QTest::newRow("none") << QStringList{"--results-db", "none"} << "--results-db none: no results";
    }
    void badInput() {
        QFETCH(QStringList, args);
        QFETCH(QString, message);
        const Out r = Run(args);
        QCOMPARE(r.code, 2);
        QVERIFY2(r.err.startsWith("cabletest: results: " + message.toUtf8()), r.err.constData());
        QCOMPARE(r.err.count('\n'), 1);
        QVERIFY(!r.err.contains("s3cret"));
        QVERIFY(r.out.isEmpty());
    }

    void listsAsJsonNewestFirst() {
        const Out r = Run({"--results-db", db, "--format", "json"});
        QCOMPARE(r.code, 0);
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
        Out r = Run({"--results-db", db, "--format", "csv", "--since", "2024-05-06", "--until",
                     "2024-05-06", "--verdict", "ng"});
        QCOMPARE(r.code, 0);
        const QList<QByteArray> lines = r.out.split('\n');
        QCOMPARE(lines.size(), 3);  // header, one run, the empty rest
        QVERIFY(lines[0].startsWith("run_id,started,ended,duration_ms,station,"));
        // The comma in the step is quoted; a formula-like station is defused.
        QVERIFY2(lines[1].contains(",'=line 2,") && lines[1].contains(",3,\"CTS, DSR\",no change of CTS\r"),
                 lines[1].constData());

        r = Run({"--results-db", db, "--serial", "FT0001"});
        QCOMPARE(r.code, 0);
        QVERIFY2(r.out.contains("2 run(s)"), r.out.constData());
        QVERIFY(r.out.startsWith("STARTED"));
        QVERIFY(r.out.contains("2024-05-07 08:00:00"));  // local time (TZ=UTC here)

        r = Run({"--results-db", db, "--station", "nowhere", "--format", "json"});
        QCOMPARE(r.code, 0);
        QCOMPARE(QJsonDocument::fromJson(r.out).array().size(), 0);
    }

    void summaryInEachFormat() {
        Out r = Run({"--results-db", db, "--summary", "--format", "json"});
        QCOMPARE(r.code, 0);
        const QJsonObject s = QJsonDocument::fromJson(r.out).object();
        QCOMPARE(s["runs"].toInt(), 3);
        QCOMPARE(s["ok"].toInt(), 1);
        QCOMPARE(s["ng"].toInt(), 1);
        QCOMPARE(s["cancelled"].toInt(), 1);
        QCOMPARE(s["cables"].toInt(), 2);
        QCOMPARE(s["first_pass_yield"].toDouble(), 0.5);
        QCOMPARE(s["failures_by_step"].toArray()[0].toObject()["step"].toString(), QString("CTS, DSR"));
        QCOMPARE(s["failures_by_item"].toArray()[0].toObject()["name"].toString(), QString("signal events"));

        r = Run({"--results-db", db, "--summary", "--format", "csv", "--since", "2024-05-07"});
        QCOMPARE(r.code, 0);
        QVERIFY2(r.out.contains("runs,,,1\r\n") && r.out.contains("first_pass_yield,,,\r\n"),
                 r.out.constData());

        r = Run({"--results-db", db, "--summary"});
        QCOMPARE(r.code, 0);
        QVERIFY2(r.out.contains("First-pass yield: 50.0 % (1 of 2 cables)"), r.out.constData());
        QVERIFY2(r.out.contains("3 signal events"), r.out.constData());
    }

    void readsTheStationFile() {
        const QString ini = dir.filePath("station.ini");
        QFile f(ini);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(QString("[results]\nurl=%1\n").arg(db).toUtf8());
        f.close();
        Out r = Run({"--config", ini, "--format", "json"});
        QCOMPARE(r.code, 0);
        QCOMPARE(QJsonDocument::fromJson(r.out).array().size(), 3);
        r = Run({"--sync", "--config", ini});
        QCOMPARE(r.code, 0);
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
        QCOMPARE(r.code, 2);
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
        QCOMPARE(RunStation("sqlite:" + path).code, 0);  // the file exists, with its schema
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
            QCOMPARE(r.code, 2);
            QVERIFY2(r.err.contains("database is locked"), r.err.constData());
            QVERIFY2(waited >= results::kSqliteBusyMs - 500 && waited < results::kSqliteBusyMs + 8000,
                     qPrintable(QString("waited %1 ms").arg(waited)));
            q.exec("ROLLBACK");
        }
        QSqlDatabase::removeDatabase("holder");
    }

    void runOptionsAreTakenOut() {
        QStringList args{"cabletest", "--headless", "--operator", "Anna B", "--results-db",
                         "sqlite:/tmp/r.db", "--simulate"};
        RunResultsOptions o;
        QString error;
        QVERIFY2(TakeRunResultsOptions(&args, &o, &error), qPrintable(error));
        QCOMPARE(args, (QStringList{"cabletest", "--headless", "--simulate"}));
        QCOMPARE(o.operatorName, QString("Anna B"));
        QCOMPARE(o.resultsDb, QString("sqlite:/tmp/r.db"));
        QVERIFY(o.hasOperator && o.hasResultsDb);

        for (const QStringList &bad : {QStringList{"cabletest", "--operator"},
                                       QStringList{"cabletest", "--operator", "a\nb"},
                                       QStringList{"cabletest", "--results-db", "ftp://x"}}) {
            QStringList a = bad;
            QVERIFY(!TakeRunResultsOptions(&a, &o, &error));
            QVERIFY(!error.isEmpty());
        }
    }
};

QTEST_GUILESS_MAIN(ResultsCommand)
#include "tst_resultscommand.moc"
