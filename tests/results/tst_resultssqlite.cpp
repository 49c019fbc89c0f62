// The results database on SQLite files in a temporary folder: the shared
// cases, then what only a local file has: the URL forms, migration of an
// older file, and a file that cannot be written.
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTcpServer>

#include "recorder.h"
#include "resultscases.h"
#include "testmain.h"

class SqliteOnly : public QObject {
    Q_OBJECT
    QTemporaryDir dir;

    // Fills the location by hand instead of through ParseLocation, so the slots that test opening
    // and migrating a file do not depend on the URL parser. The other fields keep their defaults.
    static results::Location SqliteAt(const QString &path) {
        results::Location where;
        where.kind = results::Location::Sqlite;
        where.path = path;
        return where;
    }

  private slots:
    void locations_data() {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("shown");  // Display(), or the error's start with "!"
        QTest::newRow("none") << "none" << "none";
        QTest::newRow("sqlite") << "sqlite:/var/lib/x.db" << "sqlite:/var/lib/x.db";
        QTest::newRow("sqlite home") << "sqlite:~/r.db" << "sqlite:" + QDir::homePath() + "/r.db";
        QTest::newRow("sqlite empty") << "sqlite:" << "!sqlite: needs a file name";
        QTest::newRow("server") << "postgresql://qa@db.plant:6543/results"
                                << "postgresql://qa@db.plant:6543/results";
        QTest::newRow("server, defaults") << "postgres://db/results" << "postgresql://db:5432/results";
        QTest::newRow("server, sslmode") << "postgresql://qa@db/r?sslmode=require"
                                         << "postgresql://qa@db:5432/r?sslmode=require";
        QTest::newRow("password") << "postgresql://qa:hunter2@db/r"
                                  << "!the results URL must not hold a password";
        QTest::newRow("empty password") << "postgresql://qa:@db/r"
                                        << "!the results URL must not hold a password";
        QTest::newRow("no database") << "postgresql://qa@db" << "!'postgresql://qa@db'";
        QTest::newRow("bad port") << "postgresql://qa@db:0/r" << "!'postgresql://qa@db:0/r'";
        QTest::newRow("other parameter") << "postgresql://qa@db/r?host=x" << "!'postgresql://qa@db/r'";
        QTest::newRow("password parameter") << "postgresql://qa@db/r?password=hunter2"
                                            << "!the results URL must not hold a password";
        QTest::newRow("password among others")
            << "postgresql://qa@db/r?sslmode=require&Password=hunter2"
            << "!the results URL must not hold a password";
        QTest::newRow("password, bad form") << "postgresql://db?password=hunter2"
                                            << "!the results URL must not hold a password";
        QTest::newRow("escaped database") << "postgresql://postgres@127.0.0.1:5432/my%20db"
                                          << "postgresql://postgres@127.0.0.1:5432/my%20db";
        QTest::newRow("escaped user") << "postgresql://post%40gres@db/r"
                                      << "postgresql://post%40gres@db:5432/r";
        QTest::newRow("IPv6 host") << "postgresql://postgres@[::1]:5433/r"
                                   << "postgresql://postgres@[::1]:5433/r";
        QTest::newRow("servers") << "postgresql://qa@db1:5432,db2,[fd00::2]:6543/r"
                                 << "postgresql://qa@db1:5432,db2:5432,[fd00::2]:6543/r";
        QTest::newRow("servers, no user") << "postgres://db1,db2/r?target_session_attrs=read-write"
                                          << "postgresql://db1:5432,db2:5432/r?"
                                             "target_session_attrs=read-write";
        QTest::newRow("servers, both parameters")
            << "postgresql://db1,db2/r?target_session_attrs=primary&sslmode=require"
            << "postgresql://db1:5432,db2:5432/r?sslmode=require&target_session_attrs=primary";
        QTest::newRow("servers, password") << "postgresql://qa:hunter2@db1,db2/r"
                                           << "!the results URL must not hold a password";
        QTest::newRow("servers, password in a later one") << "postgresql://db1,qa:hunter2@db2/r"
                                                          << "!the results URL must not hold a password";
        QTest::newRow("servers, empty one") << "postgresql://db1,,db2/r"
                                            << "!'postgresql://db1,,db2/r': use";
        QTest::newRow("servers, trailing comma") << "postgresql://db1,/r"
                                                 << "!'postgresql://db1,/r': use";
        QTest::newRow("servers, bad port") << "postgresql://db1,db2:0/r?sslmode=require"
                                           << "!'postgresql://db1,db2:0/r': the port";
        QTest::newRow("servers, port not a number") << "postgresql://db1,db2:x/r"
                                                    << "!'postgresql://db1,db2:x/r': use";
        QTest::newRow("unknown session kind") << "postgresql://db1,db2/r?target_session_attrs=rw"
                                              << "!'postgresql://db1,db2/r': the only parameters";
        QTest::newRow("unknown") << "mysql://x" << "!unknown results database 'mysql://x'";
    }
    // The parts reach the connection decoded.
    void locationParts() {
        results::Location where;
        QString error;
        QVERIFY(results::ParseLocation("postgresql://post%40gres@[::1]:5433/my%20db", &where, &error));
        QCOMPARE(where.user, QString("post@gres"));
        QCOMPARE(where.host, QString("::1"));
        QCOMPARE(where.port, 5433);
        QCOMPARE(where.database, QString("my db"));
        QVERIFY(where.otherServers.empty());
        QVERIFY(results::ParseLocation("postgresql://a.plant:5433,[::1],B:7/r", &where, &error));
        QCOMPARE(where.host, QString("a.plant"));
        QCOMPARE(where.port, 5433);
        const std::vector<results::Location::Server> others{{"::1", 5432}, {"b", 7}};
        QVERIFY(where.otherServers == others);
    }

    // Where libpq tried several servers, each one's reason is shown (in
    // one line, without libpq's hints).
    void everyServerSaysWhy() {
        QTcpServer probe;
        QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
        const quint16 closed = probe.serverPort();
        probe.close();
        results::Location where;
        QString error;
        QVERIFY(results::ParseLocation(
            QString("postgresql://qa@127.0.0.1:1,127.0.0.1:%1/r").arg(closed), &where, &error));
        QVERIFY(!results::ResultsDb::Open(where, results::ResultsDb::Mode::ReadOnly, &error));
        QCOMPARE(error, QString("postgresql://qa@127.0.0.1:1,127.0.0.1:%1/r: connection to server"
                                " at \"127.0.0.1\", port 1 failed: Connection refused; connection"
                                " to server at \"127.0.0.1\", port %1 failed: Connection refused")
                            .arg(closed));
    }

    void locations() {
        QFETCH(QString, text);
        QFETCH(QString, shown);
        results::Location where;
        QString error;
        const bool ok = results::ParseLocation(text, &where, &error);
        // The "!" picks the branch and mid(1) cuts it off before the comparison. On success the
        // error text is not looked at, since it is there just to explain a failed QVERIFY2.
        if (shown.startsWith('!')) {
            QVERIFY(!ok);
            QVERIFY2(error.startsWith(shown.mid(1)), qPrintable(error));
            QVERIFY2(!error.contains("hunter2"), "a password is never repeated");
        } else {
            QVERIFY2(ok, qPrintable(error));
            QCOMPARE(where.Display(), shown);
            // What is shown names the same place when given again.
            results::Location again;
            QVERIFY2(results::ParseLocation(where.Display(), &again, &error), qPrintable(error));
            QCOMPARE(again, where);
        }
    }

    // Resolve takes the option's text first and the station's URL second, and the second counts
    // when the first is empty. The same config object goes through all the calls, so a successful
    // Resolve also has to replace what an earlier one left in it.
    void optionWinsOverStationFile() {
        results::RecorderConfig c;
        QString error;
        QVERIFY(results::RecorderConfig::Resolve("", "postgresql://qa@db/r", &c, &error));
        QVERIFY(c.Forwards());
        // Even with a server as target there is a local file, at the default path. Code that
        // changes the target must keep localPath filled for a config that forwards.
        QCOMPARE(c.localPath, results::DefaultSqlitePath());
        // "none" is a choice and not the same as an empty text: it switches storing off although
        // the station names a server. An empty text would have fallen through to that server.
        QVERIFY(results::RecorderConfig::Resolve("none", "postgresql://qa@db/r", &c, &error));
        QCOMPARE(c.target.kind, results::Location::None);
        QVERIFY(results::RecorderConfig::Resolve("", "", &c, &error));
        QCOMPARE(c.target.path, results::DefaultSqlitePath());
        // The bad URL comes from the second argument, so the error starts with "[results] url: "
        // to tell the user which setting to correct.
        QVERIFY(!results::RecorderConfig::Resolve("", "postgresql://a:b@db/r", &c, &error));
        QVERIFY2(error.startsWith("[results] url: "), qPrintable(error));
    }

    // A file as the first released schema wrote it: no cable columns, no
    // failure reasons, no outbox mark.
    void migratesVersion1() {
        const QString path = dir.filePath("v1.db");
        {
            // The database and query objects live in a block of their own because removeDatabase
            // must be called after the last of them is gone. Otherwise Qt warns that the
            // connection is still in use and its queries stop working.
            QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "v1");
            db.setDatabaseName(path);
            QVERIFY(db.open());
            QSqlQuery q(db);
            // The statements are run one by one, since the SQLite driver of Qt takes a single
            // statement per exec. Their order matters too: tables come before the rows that go
            // into them.
            for (const char *sql : {
                     "CREATE TABLE schema_version (version INTEGER NOT NULL)",
                     "INSERT INTO schema_version VALUES (1)",
                     "CREATE TABLE runs (run_id TEXT PRIMARY KEY, started TEXT NOT NULL,"
                     " ended TEXT NOT NULL, duration_ms BIGINT NOT NULL, program TEXT NOT NULL,"
                     " version TEXT NOT NULL, station TEXT NOT NULL, operator TEXT NOT NULL,"
                     " device_port TEXT NOT NULL, device_maps_to TEXT NOT NULL,"
                     " connect_port TEXT NOT NULL, connect_maps_to TEXT NOT NULL,"
                     " simulated INTEGER NOT NULL, fault_switches TEXT NOT NULL,"
                     " opt_items TEXT NOT NULL, opt_signals TEXT NOT NULL,"
                     " opt_write_eeprom INTEGER NOT NULL, opt_sound INTEGER NOT NULL,"
                     " verdict TEXT NOT NULL, report TEXT)",
                     "CREATE TABLE items (run_id TEXT NOT NULL REFERENCES runs (run_id) ON DELETE"
                     " CASCADE, idx INTEGER NOT NULL, idle_caption TEXT NOT NULL, result TEXT NOT"
                     " NULL, duration_ms BIGINT NOT NULL, last_caption TEXT NOT NULL,"
                     " PRIMARY KEY (run_id, idx))",
                     "CREATE TABLE transfer_faults (run_id TEXT NOT NULL, idx INTEGER NOT NULL,"
                     " n INTEGER NOT NULL, direction TEXT NOT NULL, attempt INTEGER NOT NULL,"
                     " written INTEGER NOT NULL, received INTEGER NOT NULL, byte_offset INTEGER"
                     " NOT NULL, expected INTEGER NOT NULL, received_byte INTEGER NOT NULL,"
                     " PRIMARY KEY (run_id, idx, n))",
                     "CREATE INDEX runs_started ON runs (started)",
                     "INSERT INTO runs VALUES ('old-run', '2023-11-02T07:00:00.000Z',"
                     " '2023-11-02T07:00:09.500Z', 9500, 'cabletest', '2.1.0.8', 'line-1', 'bo',"
                     " 'COM3', '/dev/ttyUSB0', 'COM1', '/dev/ttyS0', 0, '', '1,2,3,5',"
                     " 'rts,dtr,cts,dsr', 0, 1, 'NG', '{\"verdict\":\"NG\"}')",
                     "INSERT INTO items VALUES ('old-run', 0, 'Open COM Ports', 'passed', 50,"
                     " 'Open COM Ports')",
                     "INSERT INTO items VALUES ('old-run', 1, 'Baud Rate Test', 'failed', 900,"
                     " 'Baud Rate 9600')",
                     "INSERT INTO transfer_faults VALUES ('old-run', 1, 0, 'device to connect', 1,"
                     " 512, 0, -1, -1, -1)",
                 })
                QVERIFY2(q.exec(sql), qPrintable(q.lastError().text()));
        }
        QSqlDatabase::removeDatabase("v1");

        const results::Location where = SqliteAt(path);
        QString error;
        {
            // A reader takes it as it is: what version 1 had, nothing more.
            auto reader = results::ResultsDb::Open(where, results::ResultsDb::Mode::ReadOnly, &error);
            QVERIFY2(reader, qPrintable(error));
            // Opening to read leaves the file at version 1, so the queries below have to work on
            // the old tables. The file is brought up to date further down, when it is opened with
            // Mode::Create.
            QCOMPARE(reader->SchemaVersion(), 1);
            std::vector<results::RunRow> rows;
            QVERIFY2(reader->ListRuns({}, 0, &rows, &error), qPrintable(error));
            QCOMPARE(rows.size(), std::size_t(1));
            // Version 1 stores no failed step as such. It is found from the items: item 0 passed,
            // item 1 failed, so the last caption of item 1, "Baud Rate 9600", is the answer.
            QCOMPARE(rows[0].failedStep, QString("Baud Rate 9600"));
            QVERIFY(rows[0].serial.isEmpty());
            results::Summary s;
            QVERIFY2(reader->Summarize({}, &s, &error), qPrintable(error));
            QCOMPARE(s.ng, qint64(1));
            QCOMPARE(s.cables, qint64(0));
            results::Filter serial;
            serial.serial = "FT0001";
            // The old file has no column for a serial number. The filter must then match nothing
            // and still succeed, not fail with an SQL error. The vector still holds the run from
            // the first call, so ListRuns also has to clear its output before filling it.
            QVERIFY2(reader->ListRuns(serial, 0, &rows, &error), qPrintable(error));
            QVERIFY(rows.empty());
            results::StoredRun old;
            QVERIFY2(reader->LoadRun("old-run", &old, &error), qPrintable(error));
            QVERIFY(!old.record.cable);
        }
        auto db = results::ResultsDb::Open(where, results::ResultsDb::Mode::Create, &error);
        QVERIFY2(db, qPrintable(error));
        // The same file, opened for writing, is migrated in place during Open. The reader above
        // was closed at the end of its block, so no other handle is on the file while its tables
        // change.
        QCOMPARE(db->SchemaVersion(), results::kSchemaVersion);

        results::StoredRun old;
        QVERIFY2(db->LoadRun("old-run", &old, &error), qPrintable(error));
        QCOMPARE(old.record.station, std::string("line-1"));
        QCOMPARE(old.record.verdict, core::Verdict::NG);
        QVERIFY(!old.record.cable);
        QCOMPARE(old.record.items[1].result, core::ItemResult::Failed);
        QCOMPARE(old.record.items[1].lastCaption, std::string("Baud Rate 9600"));
        // The item failed, but version 1 had no place for a reason. After migration it reads as an
        // empty text, so a failed item without a reason is a valid state that callers must accept.
        QCOMPARE(old.record.items[1].reason, std::string());
        QCOMPARE(old.record.items[1].faults.size(), std::size_t(1));
        // The file holds the direction as the words "device to connect", which loading turns back
        // into the number of the enum value. Changing those words would make stored runs
        // unreadable.
        QCOMPARE(old.record.items[1].faults[0].direction, int(core::TransferFault::DeviceToConnect));
        QCOMPARE(old.record.items[1].faults[0].receivedByte, -1);
        {
            // A received byte that was not known is NULL now, as in the report.
            QSqlDatabase raw = QSqlDatabase::addDatabase("QSQLITE", "v1-raw");
            raw.setDatabaseName(path);
            QVERIFY(raw.open());
            QSqlQuery q(raw);
            // next() has to succeed before value() can be read, as a query stands before its first
            // row after exec. The table has one row here, so one answer covers it.
            QVERIFY(q.exec("SELECT received_byte IS NULL FROM transfer_faults") && q.next());
            QCOMPARE(q.value(0).toInt(), 1);
        }
        QSqlDatabase::removeDatabase("v1-raw");
        // The report text comes back byte for byte as it was inserted, not rebuilt from the
        // columns. Rebuilding it would add fields that the old report did not have.
        QCOMPARE(old.reportJson, QByteArray(R"({"verdict":"NG"})"));
        // Runs of the old file wait to be sent like new ones.
        qint64 waiting = 0;
        QVERIFY(db->CountWaiting(&waiting, &error));
        QCOMPARE(waiting, qint64(1));

        const core::RunRecord fresh = testrecords::Make({});
        QVERIFY2(db->Store(fresh, {}, &error), qPrintable(error));
        results::Filter serial;
        serial.serial = "FT0001";
        results::Summary s;
        QVERIFY2(db->Summarize({}, &s, &error), qPrintable(error));
        // One migrated run and one stored just now. The summary must count both alike, so the
        // migration has to leave old rows where the new queries find them.
        QCOMPARE(s.runs, qint64(2));
        QCOMPARE(s.cables, qint64(1));  // the old run knew no cable
        // The step of the old run still shows in the summary after migration, under the caption
        // that the version 1 reader gave for it.
        QCOMPARE(s.byStep.size(), std::size_t(1));
        QCOMPARE(s.byStep[0].step, QString("Baud Rate 9600"));
        // Closes the writer, so that the next open starts from what is in the file and not beside
        // a live connection.
        db.reset();

        // Opened again: already current, nothing to do.
        db = results::ResultsDb::Open(where, results::ResultsDb::Mode::ReadOnly, &error);
        QVERIFY2(db, qPrintable(error));
        QCOMPARE(db->SchemaVersion(), results::kSchemaVersion);
        std::vector<results::RunRow> rows;
        QVERIFY2(db->ListRuns({}, 0, &rows, &error), qPrintable(error));
        QCOMPARE(rows.size(), std::size_t(2));
    }

    void refusesNewerSchema() {
        const QString path = dir.filePath("newer.db");
        {
            QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "v9");
            db.setDatabaseName(path);
            QVERIFY(db.open());
            QSqlQuery q(db);
            QVERIFY(q.exec("CREATE TABLE schema_version (version INTEGER NOT NULL)"));
            QVERIFY(q.exec(QString("INSERT INTO schema_version VALUES (%1)")
                               .arg(results::kSchemaVersion + 1)));
        }
        QSqlDatabase::removeDatabase("v9");
        const results::Location where = SqliteAt(path);
        QString error;
        QVERIFY(!results::ResultsDb::Open(where, results::ResultsDb::Mode::ReadOnly, &error));
        QVERIFY2(error.contains(QString("schema version %1, newer than this program's %2")
                                    .arg(results::kSchemaVersion + 1)
                                    .arg(results::kSchemaVersion)),
                 qPrintable(error));
    }

    // Files that are not SQLite databases at all, or hold nothing yet.
    void otherFiles() {
        const QString text = dir.filePath("notes.db");
        QFile f(text);
        QVERIFY(f.open(QIODevice::WriteOnly));
        // Each line is 27 bytes, so 200 of them make 5400. That is well beyond the 100 bytes of an
        // SQLite header, so the file is judged by its content and not for being too short.
        f.write(QByteArray("some notes, not a database\n").repeated(200));
        f.close();
        QString error;
        // Create is tried as well as ReadOnly, because a writer that took any unknown file for a
        // new database would destroy the user's notes.
        for (auto mode : {results::ResultsDb::Mode::ReadOnly, results::ResultsDb::Mode::Create}) {
            QVERIFY(!results::ResultsDb::Open(SqliteAt(text), mode, &error));
            QCOMPARE(error, text + " is not a cabletest results database");
        }
        // The size is still 5400 bytes after both attempts, so the refusal came without truncating
        // the file or adding to it.
        QCOMPARE(QFileInfo(text).size(), qint64(27 * 200));

        // An empty file (as a full disk leaves it) is a new database to a
        // writer, and holds no results for a reader.
        const QString empty = dir.filePath("empty.db");
        QFile e(empty);
        QVERIFY(e.open(QIODevice::WriteOnly));
        e.close();
        QVERIFY(!results::ResultsDb::Open(SqliteAt(empty), results::ResultsDb::Mode::ReadOnly, &error));
        QVERIFY2(error.endsWith("no results stored yet (the file is empty)"), qPrintable(error));
        // Checked between the two opens: the reader must not have put a schema into the file. The
        // writer that follows is then the one that fills it.
        QCOMPARE(QFileInfo(empty).size(), qint64(0));
        QVERIFY2(results::ResultsDb::Open(SqliteAt(empty), results::ResultsDb::Mode::Create, &error),
                 qPrintable(error));
    }

    // A record that cannot be stored is reported with the run and the file.
    void storeFailureNamesRunAndFile() {
        results::RecorderConfig c;
        QString error;
        // Resolve succeeds although the path is a folder, since it judges the form of the location
        // and not the disk. The trouble shows at Store, which is why that error has to carry
        // enough to find the place.
        QVERIFY(results::RecorderConfig::Resolve("sqlite:" + dir.path(), "", &c, &error));  // a folder
        results::ResultsRecorder recorder(c);
        const core::RunRecord r = testrecords::Make({});
        QVERIFY(!recorder.Store(r, {}, &error));
        // Both parts are needed in the message: the run id says which result was not kept, the
        // path says where it should have gone.
        QVERIFY2(error.contains(QString::fromStdString(r.runId)) && error.contains(dir.path()),
                 qPrintable(error));

        const results::Location missing = SqliteAt(dir.filePath("never.db"));
        QVERIFY(!results::ResultsDb::Open(missing, results::ResultsDb::Mode::ReadOnly, &error));
        QVERIFY2(error.contains("no results stored yet"), qPrintable(error));
        // Plain SQLite creates a missing file on opening. A reader must not, or a mistyped path
        // would leave an empty database behind and look valid the next time.
        QVERIFY(!QFile::exists(missing.path));
    }

    // A run's packed measurements or a day's packed tallies that were
    // damaged in the file fail the reading with a reason naming them,
    // rather than reading as a run without measurements.
    void damagedPackedRowsNamed() {
        const QString path = dir.filePath("damaged.db");
        QString error;
        auto db = results::ResultsDb::Open(SqliteAt(path), results::ResultsDb::Mode::Create, &error);
        QVERIFY2(db, qPrintable(error));
        core::RunRecord r = testrecords::Make({});
        testrecords::AddMeasurements(&r);
        QVERIFY2(db->Store(r, {}, &error), qPrintable(error));
        const QString id = QString::fromStdString(r.runId);
        {
            QSqlDatabase raw = QSqlDatabase::addDatabase("QSQLITE", "damage");
            raw.setDatabaseName(path);
            QVERIFY(raw.open());
            QSqlQuery q(raw);
            QVERIFY(q.exec("UPDATE measurements SET data = substr(data, 1, 40)"));
            QVERIFY(q.exec("UPDATE measurement_days SET data = substr(data, 1, 30)"));
        }
        QSqlDatabase::removeDatabase("damage");
        results::StoredRun back;
        QVERIFY(!db->LoadRun(id, &back, &error));
        QVERIFY2(error.contains(id) && error.contains("not readable"), qPrintable(error));
        std::vector<results::MeasurementStat> stats;
        QVERIFY(!db->MeasurementStats({}, {}, {}, &stats, &error));
        QVERIFY2(error.contains("2024-05-06") && error.contains("not readable"),
                 qPrintable(error));
        QStringList names;
        QVERIFY(!db->MeasurementNames(&names, &error));
        QVERIFY2(error.contains("not readable"), qPrintable(error));
    }

    // Stations whose first runs end at once all create the one new file:
    // each waits its turn, none fails or removes the file from under the
    // others, and every record is kept.
    void writersCreateOneNewFileAtOnce() {
        const int kWriters = 12, kPerWriter = 2;
        for (int round = 0; round < 3; ++round) {
            const QString path = dir.filePath(QString("first-%1.db").arg(round));
            std::vector<std::unique_ptr<QProcess>> writers;
            for (int w = 0; w < kWriters; ++w) {
                auto p = std::make_unique<QProcess>();
                p->setProcessChannelMode(QProcess::MergedChannels);
                p->start(RESULTS_WRITER, {"sqlite:" + path, QString::number(kPerWriter),
                                          QString("writer-%1").arg(w)});
                writers.push_back(std::move(p));
            }
            for (auto &p : writers) {
                QVERIFY(p->waitForFinished(60000));
                QVERIFY2(p->exitStatus() == QProcess::NormalExit && p->exitCode() == 0,
                         p->readAll().constData());
            }
            QString error;
            auto db = results::ResultsDb::Open(SqliteAt(path), results::ResultsDb::Mode::ReadOnly,
                                               &error);
            QVERIFY2(db, qPrintable(error));
            std::vector<results::RunRow> rows;
            QVERIFY2(db->ListRuns({}, 0, &rows, &error), qPrintable(error));
            QCOMPARE(rows.size(), std::size_t(kWriters * kPerWriter));
        }
    }

    void defaultFileIsWalAndFull() {
        // Has to come before Resolve, because the default path is worked out from this variable.
        // It also keeps the test away from the real results of the person running it. The change
        // lasts for the rest of the process, and this slot is the last one to run.
        qputenv("XDG_DATA_HOME", dir.filePath("data").toLocal8Bit());
        results::RecorderConfig c;
        QString error;
        QVERIFY(results::RecorderConfig::Resolve("", "", &c, &error));
        QCOMPARE(c.localPath, dir.filePath("data") + "/cabletest/results.db");
        results::ResultsRecorder recorder(c);
        // Neither "data" nor "cabletest" exists in the temporary folder yet, so storing has to
        // create the folders on the way to the file as well as the file itself.
        QVERIFY2(recorder.Store(testrecords::Make({}), {}, &error), qPrintable(error));
        QSqlDatabase db = QSqlDatabase::addDatabase("QSQLITE", "check");
        db.setDatabaseName(c.localPath);
        QVERIFY(db.open());
        QSqlQuery q(db);
        // WAL mode is recorded in the database file, so a second connection that sets nothing can
        // still see it. Settings that belong to one connection could not be checked this way.
        QVERIFY(q.exec("PRAGMA journal_mode") && q.next());
        QCOMPARE(q.value(0).toString(), QString("wal"));
        QVERIFY(q.exec("SELECT COUNT(*) FROM runs") && q.next());
        QCOMPARE(q.value(0).toInt(), 1);
    }
};

int ResultsSqliteMain(int argc, char *argv[]) {
    QCoreApplication app(argc, argv);
    QTemporaryDir dir;
    int n = 0;
    ResultsCases cases;
    cases.NewDatabase = [&] { return "sqlite:" + dir.filePath(QString("case-%1.db").arg(++n)); };
    const QStringList partDrops = {"DROP TRIGGER runs_tally_parts",
                                   "DROP TRIGGER cable_first_parts_added",
                                   "DROP TRIGGER cable_first_parts_moved",
                                   "DROP TRIGGER items_first_failure_parts",
                                   "DROP TABLE part_days",
                                   "DROP TABLE part_failures",
                                   "DROP TRIGGER day_failures_added",
                                   "DROP TRIGGER day_failures_changed",
                                   "DROP TABLE month_failures"};
    cases.DowngradeTo11 = partDrops + QStringList{"UPDATE schema_version SET version = 11"};
    cases.DowngradeTo8 = partDrops + QStringList{"DROP INDEX runs_operator",
                          "ALTER TABLE runs DROP COLUMN operator_id",
                          "ALTER TABLE runs DROP COLUMN label",
                          "ALTER TABLE runs DROP COLUMN label_serial",
                          "ALTER TABLE runs DROP COLUMN label_reason",
                          "DROP TABLE cfx_outbox",
                          "DROP TABLE cfx_error",
                          "DROP TABLE measurements",
                          "DROP TABLE measurement_days",
                          "UPDATE schema_version SET version = 8"};
    // Schema 8's plan columns, before the older schemas are rebuilt.
    const QStringList planDrops = cases.DowngradeTo8.mid(0, partDrops.size() + 9) +
                                  QStringList{"DROP INDEX runs_part",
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
                                              "ALTER TABLE runs DROP COLUMN eeprom_note"};
    cases.DowngradeTo5 = planDrops + QStringList{"DROP TRIGGER runs_tally",
                          "DROP TRIGGER cable_first_added",
                          "DROP TRIGGER cable_first_moved",
                          "DROP TABLE slot_days",
                          "ALTER TABLE cable_first DROP COLUMN slot",
                          "DROP TABLE events",
                          "UPDATE schema_version SET version = 5"};
    cases.DowngradeTo2 = planDrops + QStringList{"DROP TRIGGER IF EXISTS runs_tally",
                          "DROP TRIGGER items_first_failure",
                          "DROP INDEX runs_slot",
                          "ALTER TABLE runs DROP COLUMN slot",
                          "ALTER TABLE runs DROP COLUMN slot_name",
                          "ALTER TABLE runs DROP COLUMN reason",
                          "DROP TABLE day_counts",
                          "DROP TABLE cable_first",
                          "DROP TABLE day_first",
                          "DROP TABLE day_failures",
                          "DROP TABLE slot_days",
                          "DROP TABLE events",
                          "DROP TABLE forward_set_aside",
                          "DROP TABLE forward_error",
                          "UPDATE schema_version SET version = 2"};
    SqliteOnly only;
    int failed = QTest::qExec(&cases, argc, argv);
    failed |= QTest::qExec(&only, argc, argv);
    return failed;
}
TESTMAIN_ADD(ResultsSqliteMain)

#include "tst_resultssqlite.moc"
// The cases both engines share, compiled once in the program, with this file.
#include "moc_resultscases.cpp"
