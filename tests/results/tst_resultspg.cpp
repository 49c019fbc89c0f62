// The results database on a real PostgreSQL server that this test starts
// in a temporary folder: the shared cases, then store and forward with the
// server down, coming up, killed in the middle of a sync, and the sending
// program killed in the middle of one.
#include <QElapsedTimer>
#include <QJsonObject>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTcpServer>

#include "pgserver.h"
#include "recorder.h"
#include "resultscases.h"
#include "testmain.h"

class StoreAndForward : public QObject {
    Q_OBJECT
  public:
    explicit StoreAndForward(PgServer &server) : server(server) {}

  private:
    PgServer &server;
    QTemporaryDir home;
    results::RecorderConfig config;
    QSet<QString> stored;  // run ids stored locally so far

    // The loop counter only counts; the serial comes from the size of the set, which grows with
    // each insert, so the first call with 50 gives SF0 to SF49 and a later call would go on from
    // there. A failed QVERIFY2 returns from this helper only, and the calling slot continues.
    void StoreLocally(int count) {
        results::ResultsRecorder recorder(config);
        for (int n = 0; n < count; ++n) {
            testrecords::Spec spec;
            spec.serial = QString("SF%1").arg(stored.size());
            spec.started = QDateTime::currentDateTimeUtc();
            const core::RunRecord r = testrecords::Make(spec);
            QString error;
            QVERIFY2(recorder.Store(r, R"({"verdict":"OK"})", &error), qPrintable(error));
            stored.insert(QString::fromStdString(r.runId));
        }
    }

    // Run ids on the server, with a check that none is there twice.
    QStringList OnServer() {
        results::Location where;
        QString error;
        results::ParseLocation(server.Url(), &where, &error);
        auto db = results::ResultsDb::Open(where, results::ResultsDb::Mode::Create, &error);
        // A failure comes back as the list's one entry, a text starting with "error: ", so a
        // comparison with the stored ids does not match.
        if (!db) return {"error: " + error};
        std::vector<results::RunRow> rows;
        if (!db->ListRuns({}, 0, &rows, &error)) return {"error: " + error};
        QStringList ids;
        for (const auto &row : rows) ids << row.runId;
        return ids;
    }

    // Size and set are both needed. With a and b stored, a server holding a, b, b has the right
    // set but size 3, and one holding a, a has the right size but the wrong set. The item count
    // then looks below the runs, and the last step makes sure the local file has nothing left to
    // send.
    void CheckExactlyOnce() {
        const QStringList ids = OnServer();
        QCOMPARE(ids.size(), stored.size());
        QCOMPARE(QSet<QString>(ids.begin(), ids.end()), stored);
        QSqlDatabase db = QSqlDatabase::addDatabase("QPSQL", "count");
        db.setHostName("127.0.0.1");
        db.setPort(server.Port());
        db.setUserName("postgres");
        db.setDatabaseName("postgres");
        QVERIFY(db.open());
        {
            // The query lives in its own block so that it is gone before the connection is
            // removed; Qt warns when a connection is removed while a query still uses it.
            QSqlQuery q(db);
            QVERIFY(q.exec("SELECT COUNT(*), COUNT(DISTINCT run_id) FROM items") && q.next());
            // A run owns kItemCount rows in items, so 50 runs must give 50 * kItemCount. Items
            // written twice or left out change the total even when the runs table looks right.
            QCOMPARE(q.value(0).toLongLong(), qint64(stored.size()) * core::kItemCount);
        }
        db.close();
        // removeDatabase() wants no live handle on the connection, so the local one is emptied
        // first.
        db = {};
        QSqlDatabase::removeDatabase("count");
        results::ResultsRecorder recorder(config);
        // Starts at -1 so that a count that was never filled in cannot pass for 0.
        qint64 waiting = -1;
        QString error;
        QVERIFY2(recorder.CountWaiting(&waiting, &error), qPrintable(error));
        QCOMPARE(waiting, qint64(0));
    }

    // A backlog made at once by the fill tool, enough for a sync of many
    // batches.
    void FillLocally(int count) {
        QProcess fill;
        fill.start(RESULTS_BENCH, {"fill", config.localPath, QString::number(count), "waiting"});
        QVERIFY(fill.waitForFinished(120000));
        QCOMPARE(fill.exitCode(), 0);
        results::Location local;
        local.kind = results::Location::Sqlite;
        local.path = config.localPath;
        QString error;
        auto db = results::ResultsDb::Open(local, results::ResultsDb::Mode::ReadOnly, &error);
        QVERIFY2(db, qPrintable(error));
        std::vector<results::RunRow> rows;
        QVERIFY2(db->ListRuns({}, 0, &rows, &error), qPrintable(error));
        // The tool makes its own run ids, so they are read back from the local file. Ids already
        // in the set are not added twice, which makes it harmless that older runs may be listed as
        // well.
        for (const auto &row : rows) stored.insert(row.runId);
    }

    // `cabletest results --sync` in a process of its own, killed (or its
    // server killed) once records have started to arrive.
    void SyncAndKillMidway(bool killServer) {
        // Has to be read before the fill, which enlarges the set. It equals the number of runs on
        // the server only because the earlier slots left nothing waiting.
        const int before = stored.size();
        FillLocally(20000);
        QProcess sync;
        sync.start(CABLETEST_PROGRAM, {"results", "--sync", "--results-db", server.Url()});
        QVERIFY(sync.waitForStarted());
        int arrived = before;
        QElapsedTimer t;
        t.start();
        // Ends as soon as the count on the server moves, or after 60 seconds without progress.
        while (arrived == before && t.elapsed() < 60000) {
            QThread::msleep(5);
            arrived = OnServer().size();
        }
        // Both bounds are strict. With 51 runs before and 20000 filled in, 52 to 20050 counts as
        // the middle; 51 means nothing arrived, 20051 means the sync was already through and the
        // kill would prove nothing.
        QVERIFY2(arrived > before && arrived < stored.size(), "killed in the middle of the sync");
        if (killServer) {
            QVERIFY2(server.Kill(), qPrintable(server.Error()));
            // The program is not killed here: it has to notice the lost server and end by itself
            // within the minute.
            QVERIFY(sync.waitForFinished(60000));
            QCOMPARE(sync.exitCode(), 1);  // records still wait
            // The reason, and no warning of Qt's about a connection that is gone.
            const QByteArray err = sync.readAllStandardError();
            QVERIFY2(err.contains("record(s) wait for") && !err.contains("QSql") &&
                         !err.contains("not open") && !err.contains("QPSQL"),
                     err.constData());
            // The forward below and the slots that follow need the server running again.
            QVERIFY2(server.Start(), qPrintable(server.Error()));
        } else {
            // No exit code is checked in this branch, as a killed process does not choose one.
            sync.kill();
            QVERIFY(sync.waitForFinished(60000));
        }
        results::ResultsRecorder recorder(config);
        results::ForwardResult sent;
        QString error;
        QVERIFY2(recorder.Forward(&sent, &error), qPrintable(error));
        // Something must have been left over, or the interruption came too late to test anything.
        // The check after it covers both sides of the cut: records lost, and records sent again
        // although the server already had them.
        QVERIFY(sent.sent > 0);
        CheckExactlyOnce();
    }

  private slots:
    // The variable must be set before the configuration is resolved, since the local path follows
    // from it. The comparison at the end makes sure the tests work on the temporary folder and not
    // on the user's own results.
    void initTestCase() {
        qputenv("XDG_DATA_HOME", home.path().toLocal8Bit());  // the local file, also for children
        QString error;
        QVERIFY2(results::RecorderConfig::Resolve(server.Url(), "", &config, &error), qPrintable(error));
        QCOMPARE(config.localPath, home.path() + "/cabletest/results.db");
    }

    // Leaves the server stopped and 50 records waiting, which the next two slots count on.
    void serverDownRunsGoOn() {
        QVERIFY2(server.Stop(), qPrintable(server.Error()));
        StoreLocally(50);
        results::ResultsRecorder recorder(config);
        QElapsedTimer t;
        t.start();
        {
            // The time is checked inside the block, so whatever the forwarder's destructor takes
            // is not measured. The block also ends the forwarder before the direct attempt below.
            results::BackgroundForwarder background(config, CABLETEST_PROGRAM);
            background.Kick();
            QVERIFY2(t.elapsed() < 1000, "sending in the background does not wait for the server");
        }
        QString error;

        results::ForwardResult sent;
        QVERIFY(!recorder.Forward(&sent, &error));
        QVERIFY2(error.startsWith("50 record(s) wait for " + server.Url()), qPrintable(error));
        QCOMPARE(sent.sent, 0);
        // The counts are filled in even though the call failed.
        QCOMPARE(sent.waiting, qint64(50));
    }

    // A server that takes the connection and never answers.
    void silentServerTimesOut() {
        QTcpServer silent;
        // Port 0 lets the system pick a free one. The system completes the connection for a
        // listening socket, but nothing here reads or replies, so the client is left waiting for
        // an answer.
        QVERIFY(silent.listen(QHostAddress::LocalHost, 0));
        // A copy, so that the later slots still find the real server's port in the shared
        // configuration.
        results::RecorderConfig c = config;
        c.target.port = silent.serverPort();
        results::ResultsRecorder recorder(c);
        QElapsedTimer t;
        t.start();
        results::ForwardResult sent;
        QString error;
        QVERIFY(!recorder.Forward(&sent, &error));
        QVERIFY2(t.elapsed() < 10000, "the connect time-out ends the wait");
        QVERIFY2(error.contains("timeout") || error.contains("time"), qPrintable(error));
        QCOMPARE(sent.waiting, qint64(50));
    }

    void serverUpEveryRecordOnce() {
        // The configuration still holds the address resolved in initTestCase(), so the server has
        // to come back on the same port.
        QVERIFY2(server.Start(), qPrintable(server.Error()));
        results::ResultsRecorder recorder(config);
        results::ForwardResult sent;
        QString error;
        QVERIFY2(recorder.Forward(&sent, &error), qPrintable(error));
        QCOMPARE(sent.waiting, qint64(0));
        CheckExactlyOnce();
        // A second forward with nothing waiting must succeed and send nothing.
        QVERIFY2(recorder.Forward(&sent, &error), qPrintable(error));
        QCOMPARE(sent.sent, 0);
        // What arrived is the record itself, report included.
        results::Location where;
        results::ParseLocation(server.Url(), &where, &error);
        auto db = results::ResultsDb::Open(where, results::ResultsDb::Mode::Create, &error);
        QVERIFY2(db, qPrintable(error));
        results::StoredRun there;
        // Whichever id the set yields will do, because StoreLocally() gives its records the same
        // report.
        const QString id = *stored.begin();
        QVERIFY2(db->LoadRun(id, &there, &error), qPrintable(error));
        QCOMPARE(QJsonDocument::fromJson(there.reportJson).object().value("verdict").toString(),
                 QString("OK"));
        QVERIFY(there.record.cable);
    }

    // A transfer fault whose received byte is not known has NULL there on
    // the server, as in the report.
    void unknownByteIsNull() {
        results::ResultsRecorder recorder(config);
        testrecords::Spec spec;
        spec.verdict = core::Verdict::NG;
        spec.failedItem = 1;
        spec.step = "Baud Rate 9600";
        spec.faults = true;
        const core::RunRecord r = testrecords::Make(spec);
        QString error;
        QVERIFY2(recorder.Store(r, {}, &error), qPrintable(error));
        // Without this the exactly-once checks of the following slots would find one run too many
        // on the server.
        stored.insert(QString::fromStdString(r.runId));
        results::ForwardResult sent;
        QVERIFY2(recorder.Forward(&sent, &error), qPrintable(error));
        QSqlDatabase db = QSqlDatabase::addDatabase("QPSQL", "faults");
        db.setHostName("127.0.0.1");
        db.setPort(server.Port());
        db.setUserName("postgres");
        db.setDatabaseName("postgres");
        QVERIFY(db.open());
        {
            QSqlQuery q(db);
            // string_agg() skips NULLs, so the unknown byte is turned into the text NULL first.
            // Otherwise the result would be just "67", the same as if the second fault had no row.
            QVERIFY(q.exec("SELECT string_agg(COALESCE(received_byte::text, 'NULL'), ',' ORDER BY n)"
                           " FROM transfer_faults WHERE run_id = '" +
                           QString::fromStdString(r.runId) + "'") &&
                    q.next());
            QCOMPARE(q.value(0).toString(), QString("67,NULL"));
        }
        db.close();
        db = {};
        QSqlDatabase::removeDatabase("faults");
    }

    // Measurements go with their runs in the forwarder's batch, streamed
    // from the local file, and arrive value for value (digits that the
    // file's text form of a number would round away included); the
    // server's tallies count them.
    void measurementsForwardedValueForValue() {
        results::ResultsRecorder recorder(config);
        std::vector<core::RunRecord> runs;
        for (int n = 0; n < 3; ++n) {
            testrecords::Spec spec;
            spec.slot = n + 1;
            spec.started = QDateTime::currentDateTimeUtc();
            core::RunRecord r = testrecords::Make(spec);
            testrecords::AddMeasurements(&r, 10 + n + 0.1 + 0.2);
            QString error;
            QVERIFY2(recorder.Store(r, {}, &error), qPrintable(error));
            stored.insert(QString::fromStdString(r.runId));
            runs.push_back(r);
        }
        results::ForwardResult sent;
        QString error;
        QVERIFY2(recorder.Forward(&sent, &error), qPrintable(error));
        QCOMPARE(sent.waiting, qint64(0));
        results::Location where;
        results::ParseLocation(server.Url(), &where, &error);
        auto db = results::ResultsDb::Open(where, results::ResultsDb::Mode::Create, &error);
        QVERIFY2(db, qPrintable(error));
        for (const core::RunRecord &r : runs) {
            results::StoredRun there;
            QVERIFY2(db->LoadRun(QString::fromStdString(r.runId), &there, &error),
                     qPrintable(error));
            QCOMPARE(there.record, r);
        }
        results::Filter f;
        f.since = QDateTime::currentDateTimeUtc().addSecs(-3600);
        std::vector<results::MeasurementStat> stats;
        QVERIFY2(db->MeasurementStats(f, {"signal_latency_ms.rts"},
                                      {results::MeasurementGroup::Slot}, &stats, &error),
                 qPrintable(error));
        QCOMPARE(stats.size(), std::size_t(3));
        for (int n = 0; n < 3; ++n) {
            QCOMPARE(stats[n].group, QStringList{QString::number(n + 1)});
            QCOMPARE(stats[n].tally.n, qint64(1));
            QCOMPARE(stats[n].tally.min, 10 + n + 0.1 + 0.2);
        }
    }

    // A forwarder killed at each step of its pipeline (a batch committed on
    // the server but not marked; the batch before marked while the next is
    // on its way; the next batch read ahead), batch after batch: the next
    // forwarder sends the rest, and every record arrives exactly once.
    void killedAtEachStep() {
        FillLocally(4 * results::kForwardBatch + 10);  // five batches
        // Each forwarder counts its batches from 1; the first of each is
        // what the one before left unmarked.
        const QStringList stops{"committed 1", "marked 2",    "read-ahead 2",
                                "committed 2", "read-ahead 2", "committed 1"};
        for (const QString &stop : stops) {
            QProcess writer;
            writer.start(RESULTS_WRITER, QStringList{"stop-at", server.Url()} + stop.split(' '));
            QVERIFY(writer.waitForFinished(120000));
            QVERIFY2(writer.exitStatus() == QProcess::NormalExit && writer.exitCode() == 9,
                     qPrintable(stop + ": " + writer.readAllStandardError()));
            // Some records of each were left unmarked, to be sent again.
            results::ResultsRecorder recorder(config);
            qint64 waiting = 0;
            QString error;
            QVERIFY2(recorder.CountWaiting(&waiting, &error), qPrintable(error));
            QVERIFY2(waiting > 0, qPrintable(stop));
        }
        results::ResultsRecorder recorder(config);
        results::ForwardResult sent;
        QString error;
        QVERIFY2(recorder.Forward(&sent, &error), qPrintable(error));
        CheckExactlyOnce();
    }

    // Both kill tests need the server up and no backlog at the start, and leave things that way
    // when they pass.
    void serverKilledMidSync() { SyncAndKillMidway(true); }
    void programKilledMidSync() { SyncAndKillMidway(false); }
};

// `cabletest results` on a server: a reader makes no schema in an empty
// database, and the summary of the program equals the one of the library.
class ServerReader : public QObject {
    Q_OBJECT
  public:
    ServerReader(PgServer &server, std::function<QString()> newDatabase)
        : server(server), newDatabase(std::move(newDatabase)) {}

  private:
    PgServer &server;
    // Creates a new, empty database on the server at each call and returns its URL.
    std::function<QString()> newDatabase;

    // Output is read after the process has ended; QProcess buffers it until then. The three
    // pointers are written without a check, so they must not be null.
    static QProcess::ExitStatus Run(const QStringList &args, int *code, QByteArray *out,
                                    QByteArray *err) {
        QProcess p;
        p.start(CABLETEST_PROGRAM, QStringList{"results"} + args);
        p.waitForFinished(60000);
        *code = p.exitCode();
        *out = p.readAllStandardOutput();
        *err = p.readAllStandardError();
        return p.exitStatus();
    }

  private slots:
    // The server keeps its keys by one check per statement: an item of a
    // run that is not stored, or a fault of an item that is not, is
    // refused as by a foreign key (SQLSTATE 23503: a forwarder sets such a
    // record aside); a run deleted by hand takes its items and faults.
    void keysPerStatement() {
        const QString url = newDatabase();
        results::Location where;
        QString error;
        QVERIFY(results::ParseLocation(url, &where, &error));
        auto db = results::ResultsDb::Open(where, results::ResultsDb::Mode::Create, &error);
        QVERIFY2(db, qPrintable(error));
        testrecords::Spec spec;
        spec.verdict = core::Verdict::NG;
        spec.failedItem = 1;
        spec.step = "Baud Rate 9600";
        spec.faults = true;
        const core::RunRecord r = testrecords::Make(spec);
        QVERIFY2(db->StoreBatch({{r, {}, {}, {}}}, &error), qPrintable(error));
        db.reset();
        const QString id = QString::fromStdString(r.runId);
        const QStringList orphanItem = ResultsCases::ExecRaw(
            url, {"INSERT INTO items (run_id, idx, idle_caption, result, duration_ms, last_caption)"
                  " VALUES ('" + id + "', 0, 'a', 'passed', 1, 'a'), ('no-such-run', 0, 'a',"
                  " 'passed', 1, 'a') ON CONFLICT DO NOTHING"});
        QVERIFY2(orphanItem.size() == 1 && orphanItem[0].contains("names a row not in table \"runs\""),
                 qPrintable(orphanItem.join(' ')));
        const QStringList orphanFault = ResultsCases::ExecRaw(
            url, {"INSERT INTO transfer_faults (run_id, idx, n, direction, attempt, written,"
                  " received, byte_offset, expected) VALUES ('" + id + "', 9, 0, 'x', 1, 1, 1, 1, 1)"});
        QVERIFY2(orphanFault.size() == 1 && orphanFault[0].contains("not in table \"items\""),
                 qPrintable(orphanFault.join(' ')));
        QCOMPARE(ResultsCases::ExecRaw(url, {"DELETE FROM runs",
                                             "SELECT (SELECT COUNT(*) FROM items) + (SELECT COUNT(*)"
                                             " FROM transfer_faults)"}),
                 QStringList{"0"});
    }

    void emptyDatabaseStaysEmpty() {
        const QString url = newDatabase();
        int code = 0;
        QByteArray out, err;
        QCOMPARE(Run({"--results-db", url, "--summary"}, &code, &out, &err), QProcess::NormalExit);
        QCOMPARE(code, 2);
        QCOMPARE(err, "cabletest: results: " + url.toUtf8() + ": no results stored yet\n");
        // Looks at the tables directly, without the library, so that opening the database for the
        // check cannot create the schema itself.
        QCOMPARE(ResultsCases::ExecRaw(url, {"SELECT table_name FROM information_schema.tables"
                                             " WHERE table_schema = current_schema()"}),
                 QStringList());
    }

    void summaryOfTheProgram() {
        const QString url = newDatabase();
        results::Location where;
        QString error;
        QVERIFY(results::ParseLocation(url, &where, &error));
        auto db = results::ResultsDb::Open(where, results::ResultsDb::Mode::Create, &error);
        QVERIFY2(db, qPrintable(error));
        // Six runs, on the hour from 07:00 to 12:00, with serials PG0 to PG3 and then PG0 and PG1
        // again. Those with n 0 and 3 are NG.
        for (int n = 0; n < 6; ++n) {
            testrecords::Spec s;
            s.started = QDateTime(QDate(2024, 5, 6), QTime(7 + n, 0), Qt::UTC);
            s.serial = QString("PG%1").arg(n % 4);
            if (n % 3 == 0) {
                s.verdict = core::Verdict::NG;
                s.failedItem = 0;
                s.step = "Open COM Ports";
                s.alsoFailed = {4, 5};
            }
            QVERIFY2(db->Store(testrecords::Make(s), {}, &error), qPrintable(error));
        }
        results::Filter f;
        // The same instant as --since below; the two must change together. It drops the 07:00 and
        // 08:00 runs and keeps n 2 to 5, and lying between two runs it does not depend on whether
        // the bound is inclusive.
        f.since = QDateTime(QDate(2024, 5, 6), QTime(8, 30), Qt::UTC);
        results::Summary s;
        QVERIFY2(db->Summarize(f, &s, &error), qPrintable(error));
        int code = 0;
        QByteArray out, err;
        Run({"--results-db", url, "--summary", "--format", "json", "--since", "2024-05-06T08:30Z"},
            &code, &out, &err);
        QCOMPARE(code, 0);
        const QJsonObject o = QJsonDocument::fromJson(out).object();
        QCOMPARE(o["runs"].toInteger(), s.runs);
        // Of the two NG runs only the one at 10:00 is inside the filter.
        QCOMPARE(o["ng"].toInteger(), qint64(1));
        QCOMPARE(o["cables"].toInteger(), s.cables);
        QCOMPARE(o["first_pass_ok"].toInteger(), s.firstPassOk);
        // One entry, though the run also names items 4 and 5 in alsoFailed: only the item that
        // failed it is counted.
        QCOMPARE(o["failures_by_item"].toArray().size(), 1);
        QCOMPARE(o["failures_by_item"].toArray()[0].toObject()["count"].toInteger(), qint64(1));
    }
};

int ResultsPgMain(int argc, char *argv[]) {
    QCoreApplication app(argc, argv);
    PgServer server;
    if (!server.Start()) qFatal("cannot start PostgreSQL: %s", qPrintable(server.Error()));
    int n = 0;
    ResultsCases cases;
    cases.NewDatabase = [&] {
        const QString name = QString("case%1").arg(++n);
        {
            QSqlDatabase admin = QSqlDatabase::addDatabase("QPSQL", "admin");
            admin.setHostName("127.0.0.1");
            admin.setPort(server.Port());
            admin.setUserName("postgres");
            admin.setDatabaseName("postgres");
            if (!admin.open()) qFatal("%s", qPrintable(admin.lastError().text()));
            QSqlQuery q(admin);
            if (!q.exec("CREATE DATABASE " + name)) qFatal("%s", qPrintable(q.lastError().text()));
        }
        QSqlDatabase::removeDatabase("admin");
        return QString("postgresql://postgres@127.0.0.1:%1/%2").arg(server.Port()).arg(name);
    };
    const QStringList partDrops = {"DROP TABLE part_days, part_failures",
                                   "DROP FUNCTION cabletest_tally_parts() CASCADE",
                                   "DROP FUNCTION cabletest_tally_first_parts_added() CASCADE",
                                   "DROP FUNCTION cabletest_tally_first_parts_moved() CASCADE",
                                   "DROP FUNCTION cabletest_tally_failure_parts() CASCADE",
                                   "DROP TABLE month_failures",
                                   "DROP FUNCTION cabletest_tally_months() CASCADE"};
    cases.DowngradeTo11 = partDrops + QStringList{"UPDATE schema_version SET version = 11"};
    cases.DowngradeTo8 = partDrops + QStringList{"DROP INDEX runs_operator",
                          "ALTER TABLE runs DROP COLUMN operator_id, DROP COLUMN label, DROP "
                          "COLUMN label_serial, DROP COLUMN label_reason",
                          "DROP TABLE cfx_outbox, cfx_error",
                          "DROP TABLE measurements, measurement_days",
                          "DROP FUNCTION cabletest_tally_measurements() CASCADE",
                          "DROP FUNCTION cabletest_check_measurements() CASCADE",
                          "DROP FUNCTION cabletest_delete_measurements() CASCADE",
                          "UPDATE schema_version SET version = 8"};
    // Schema 8's plan columns, before the older schemas are rebuilt.
    const QStringList planDrops =
        cases.DowngradeTo8.mid(0, partDrops.size() + 7) +
        QStringList{"DROP INDEX runs_part", "DROP INDEX runs_partial",
                    "ALTER TABLE runs DROP COLUMN profile_name, DROP COLUMN part_number, "
                    "DROP COLUMN revision, DROP COLUMN profile_sha256, DROP COLUMN "
                    "profile_image_sha256, DROP COLUMN profile_items, DROP COLUMN "
                    "profile_signals, DROP COLUMN image_sha256, DROP COLUMN plan, DROP "
                    "COLUMN plan_left_out, DROP COLUMN eeprom_note"};
    cases.DowngradeTo5 = planDrops + QStringList{
        "DROP FUNCTION cabletest_check_items() CASCADE",
        "DROP FUNCTION cabletest_check_faults() CASCADE",
        "DROP FUNCTION cabletest_delete_items() CASCADE",
        "DROP FUNCTION cabletest_delete_faults() CASCADE",
        "ALTER TABLE items ADD FOREIGN KEY (run_id) REFERENCES runs (run_id)"
        " ON DELETE CASCADE",
        "ALTER TABLE transfer_faults ADD FOREIGN KEY (run_id, idx)"
        " REFERENCES items (run_id, idx) ON DELETE CASCADE",
        "CREATE INDEX runs_verdict ON runs (verdict, started, cable_serial, run_id)",
        "DROP TABLE slot_days",
        "ALTER TABLE cable_first DROP COLUMN slot",
        "DROP TABLE events",
        "UPDATE schema_version SET version = 5"};
    cases.DowngradeTo2 = planDrops + QStringList{
        "DROP FUNCTION cabletest_check_items() CASCADE",
        "DROP FUNCTION cabletest_check_faults() CASCADE",
        "DROP FUNCTION cabletest_delete_items() CASCADE",
        "DROP FUNCTION cabletest_delete_faults() CASCADE",
        "ALTER TABLE items ADD FOREIGN KEY (run_id) REFERENCES runs (run_id)"
        " ON DELETE CASCADE",
        "ALTER TABLE transfer_faults ADD FOREIGN KEY (run_id, idx)"
        " REFERENCES items (run_id, idx) ON DELETE CASCADE",
        "CREATE INDEX runs_verdict ON runs (verdict, started, cable_serial, run_id)",
        "DROP INDEX runs_slot",
        "ALTER TABLE runs DROP COLUMN slot, DROP COLUMN slot_name, DROP COLUMN reason",
        "DROP TABLE day_counts, cable_first, day_first, day_failures, slot_days, events",
        "DROP FUNCTION cabletest_tally_runs() CASCADE",
        "DROP FUNCTION cabletest_tally_first_added() CASCADE",
        "DROP FUNCTION cabletest_tally_first_moved() CASCADE",
        "DROP FUNCTION cabletest_tally_failure() CASCADE",
        // Version 2 gave the server the local sent mark too.
        "ALTER TABLE runs ADD COLUMN forwarded TIMESTAMPTZ",
        "CREATE INDEX runs_waiting ON runs (started) WHERE forwarded IS NULL",
        "UPDATE schema_version SET version = 2"};
    StoreAndForward forward(server);
    ServerReader reader(server, cases.NewDatabase);
    int failed = QTest::qExec(&cases, argc, argv);
    failed |= QTest::qExec(&forward, argc, argv);
    failed |= QTest::qExec(&reader, argc, argv);
    return failed;
}
TESTMAIN_ADD(ResultsPgMain)

#include "tst_resultspg.moc"
