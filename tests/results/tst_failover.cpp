// A server with a streaming standby, named together in one URL: the primary
// stops (cleanly, or crashes) while several stations drain their backlogs,
// the standby is promoted, and the stations' own forwarders go on against it
// within their retry back-off; every record arrives once, and a reader with
// the same URL reads the promoted server. A server of the list that hangs
// costs its connect bound only.
#include <QDir>
#include <QElapsedTimer>
#include <QProcess>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>
#include <map>
#include <memory>
#include <vector>

#include "pgserver.h"
#include "program.h"
#include "recorder.h"
#include "testmain.h"

#ifndef RESULTS_STATION
#error "RESULTS_STATION must name the results_station helper"
#endif

namespace {

constexpr int kStations = 4;
constexpr int kRecordsEach = 3000;

// The rows of the first statement that gives rows (one row of one column,
// or "KEY|VALUE" pairs of two columns), from the database at `port` or
// `path` (an SQLite file); empty with a failed check otherwise.
QStringList Rows(const QString &driver, const QString &where, const QStringList &statements) {
    QStringList rows;
    const QString name = "failover-" + driver;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(driver, name);
        if (driver == "QPSQL") {
            db.setHostName("127.0.0.1");
            db.setPort(where.toInt());
            db.setUserName("postgres");
            db.setDatabaseName("postgres");
            db.setConnectOptions("connect_timeout=5");
        } else {
            db.setDatabaseName(where);
        }
        if (!db.open()) {
            QTest::qFail(qPrintable(db.lastError().text()), __FILE__, __LINE__);
        } else {
            QSqlQuery q(db);
            for (const QString &sql : statements) {
                if (!q.exec(sql)) {
                    QTest::qFail(qPrintable(sql + ": " + q.lastError().text()), __FILE__,
                                 __LINE__);
                    break;
                }
                if (!q.isSelect()) continue;
                while (q.next())
                    rows << (q.record().count() > 1
                                 ? q.value(0).toString() + "|" + q.value(1).toString()
                                 : q.value(0).toString());
                break;
            }
        }
    }
    QSqlDatabase::removeDatabase(name);
    return rows;
}

QString Pg(int port, const QString &sql) {
    const QStringList rows = Rows("QPSQL", QString::number(port), {sql});
    return rows.value(0);
}

// Runs of each station on the server at `port`.
std::map<QString, qint64> PerStation(int port) {
    std::map<QString, qint64> counts;
    for (const QString &row :
         Rows("QPSQL", QString::number(port), {"SELECT station, COUNT(*) FROM runs GROUP BY 1"}))
        counts[row.section('|', 0, 0)] = row.section('|', 1).toLongLong();
    return counts;
}

}  // namespace

class Failover : public QObject {
    Q_OBJECT

  private slots:
    void promotionMidDrain_data() {
        QTest::addColumn<bool>("crash");
        // A clean stop sends the standby all it lacks; a crash loses nothing
        // only with synchronous replication, as the manual says to set up.
        QTest::newRow("primary stopped") << false;
        QTest::newRow("primary crashed, synchronous standby, listed second") << true;
    }
    void promotionMidDrain() {
        QFETCH(bool, crash);
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        PgServer primary, standby;
        QVERIFY2(primary.Start(), qPrintable(primary.Error()));
        QVERIFY2(standby.StartStandbyOf(primary), qPrintable(standby.Error()));
        if (crash) {
            Rows("QPSQL", QString::number(primary.Port()),
                 {"ALTER SYSTEM SET synchronous_standby_names = '*'", "SELECT pg_reload_conf()"});
            QElapsedTimer t;
            t.start();
            while (Pg(primary.Port(), "SELECT sync_state FROM pg_stat_replication") != "sync" &&
                   t.elapsed() < 20000)
                QThread::msleep(50);
            QCOMPARE(Pg(primary.Port(), "SELECT sync_state FROM pg_stat_replication"),
                     QString("sync"));
        }
        // As the manual writes it; or the standby first and no parameter:
        // records still go only where writes are taken.
        const QString url =
            crash ? QString("postgresql://postgres@127.0.0.1:%1,127.0.0.1:%2/postgres")
                        .arg(standby.Port())
                        .arg(primary.Port())
                  : QString("postgresql://postgres@127.0.0.1:%1,127.0.0.1:%2/postgres"
                            "?target_session_attrs=read-write")
                        .arg(primary.Port())
                        .arg(standby.Port());
        results::Location where;
        QString error;
        QVERIFY2(results::ParseLocation(url, &where, &error), qPrintable(error));
        QVERIFY2(results::ResultsDb::Open(where, results::ResultsDb::Mode::Create, &error),
                 qPrintable(error));

        // Each station a backlog of its own, and its forwarder left to run.
        std::vector<std::unique_ptr<QProcess>> stations;
        qint64 localItems = 0;
        for (int n = 1; n <= kStations; ++n) {
            const QString home = dir.filePath(QString("home-%1").arg(n));
            const QString file = home + "/cabletest/results.db";
            QVERIFY(QDir().mkpath(home + "/cabletest"));
            QProcess fill;
            fill.start(RESULTS_BENCH, {"fill", file, QString::number(kRecordsEach), "waiting",
                                       QString("line-%1").arg(n)});
            QVERIFY(fill.waitForFinished(120000));
            QCOMPARE(fill.exitCode(), 0);
            localItems += Rows("QSQLITE", file, {"SELECT COUNT(*) FROM items"}).value(0).toLongLong();
            QProcessEnvironment env = testsupport::ProgramEnvironment();
            env.insert("XDG_DATA_HOME", home);
            env.insert("XDG_CONFIG_HOME", dir.filePath("config"));
            auto p = std::make_unique<QProcess>();
            p->setProcessEnvironment(env);
            p->setProcessChannelMode(QProcess::ForwardedChannels);
            stations.push_back(std::move(p));
        }
        for (auto &p : stations) p->start(RESULTS_STATION, {CABLETEST_PROGRAM, url, "120000"});
        const qint64 total = qint64(kStations) * kRecordsEach;

        // The primary goes once a few batches have arrived.
        QElapsedTimer t;
        t.start();
        qint64 before = 0;
        while ((before = Pg(primary.Port(), "SELECT COUNT(*) FROM runs").toLongLong()) < 600 &&
               t.elapsed() < 60000)
            QThread::msleep(20);
        QVERIFY2(before >= 600, "the drain began");
        QVERIFY(crash ? primary.Kill() : primary.Halt());
        QVERIFY2(before < total, "the primary went in the middle of the drain");
        QVERIFY2(standby.Promote(), qPrintable(standby.Error()));
        QElapsedTimer sincePromotion;
        sincePromotion.start();

        // Each station's first batch after the promotion comes within the
        // forwarder's first back-off (and the start of its process).
        const std::map<QString, qint64> promoted = PerStation(standby.Port());
        std::map<QString, qint64> firstMs;
        qint64 arrived = 0;
        while (sincePromotion.elapsed() < 90000) {
            const std::map<QString, qint64> now = PerStation(standby.Port());
            arrived = 0;
            for (const auto &[station, count] : now) {
                arrived += count;
                const auto was = promoted.find(station);
                if (count > (was == promoted.end() ? 0 : was->second) && !firstMs.count(station))
                    firstMs[station] = sincePromotion.elapsed();
            }
            if (arrived == total) break;
            QThread::msleep(100);
        }
        for (auto &p : stations) {
            QVERIFY(p->waitForFinished(30000));
            QCOMPARE(p->exitCode(), 0);
        }
        QCOMPARE(arrived, total);
        QStringList firsts;
        for (const auto &[station, ms] : firstMs) firsts << QString("%1 %2 ms").arg(station).arg(ms);
        qInfo("%lld of %lld records on the primary when it went; first batch after the promotion: %s",
              before, total, qPrintable(firsts.join(", ")));
        const int boundMs = results::BackgroundForwarder::kRetryFirstMs + 4000;
        for (const auto &[station, count] : PerStation(standby.Port())) {
            QCOMPARE(count, qint64(kRecordsEach));
            const qint64 at = firstMs.count(station) ? firstMs[station] : -1;
            // A station whose records all arrived before the promotion has
            // nothing left to send.
            if (promoted.count(station) && promoted.at(station) == kRecordsEach) continue;
            QVERIFY2(at >= 0 && at <= boundMs,
                     qPrintable(QString("%1 sent again after %2 ms").arg(station).arg(at)));
        }
        // Once: no run twice, every item once, each run counted once in the
        // day tallies.
        QCOMPARE(Pg(standby.Port(), "SELECT COUNT(DISTINCT run_id) FROM runs").toLongLong(), total);
        QCOMPARE(Pg(standby.Port(), "SELECT COUNT(*) FROM items").toLongLong(), localItems);
        QCOMPARE(Pg(standby.Port(), "SELECT SUM(runs) FROM day_counts").toLongLong(), total);

        // A reader with the same URL reads the promoted server.
        QProcessEnvironment env = testsupport::ProgramEnvironment();
        env.insert("XDG_DATA_HOME", dir.filePath("reader"));
        env.insert("XDG_CONFIG_HOME", dir.filePath("config"));
        const testsupport::ProgramResult summary = testsupport::Run(
            CABLETEST_PROGRAM, {{"results", "--summary", "--results-db", url}, env}, 30000);
        EXPECT_EXIT(summary, 0);
        QVERIFY2(summary.out.startsWith(QString("Runs: %1 ").arg(total).toUtf8()),
                 summary.out.constData());
    }

    // A server in the list that takes the connection and never answers (a
    // hung host) costs its connect bound, then the next one is used.
    void stalledServerPassedOver() {
        PgServer server;
        QVERIFY2(server.Start(), qPrintable(server.Error()));
        QTcpServer stalled;
        QVERIFY(stalled.listen(QHostAddress::LocalHost, 0));
        results::Location where;
        QString error;
        QVERIFY(results::ParseLocation(QString("postgresql://postgres@127.0.0.1:%1,127.0.0.1:%2/postgres")
                                           .arg(stalled.serverPort())
                                           .arg(server.Port()),
                                       &where, &error));
        for (const auto mode : {results::ResultsDb::Mode::Create, results::ResultsDb::Mode::ReadOnly}) {
            QElapsedTimer t;
            t.start();
            QVERIFY2(results::ResultsDb::Open(where, mode, &error), qPrintable(error));
            QVERIFY2(t.elapsed() >= 1500 && t.elapsed() < 6000,
                     qPrintable(QString("%1 ms").arg(t.elapsed())));
        }
    }
};

int FailoverMain(int argc, char *argv[]) {
    QCoreApplication app(argc, argv);
    Failover failover;
    return QTest::qExec(&failover, argc, argv);
}
TESTMAIN_ADD(FailoverMain)

#include "tst_failover.moc"
