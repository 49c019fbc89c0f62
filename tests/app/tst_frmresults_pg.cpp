// The results window on a PostgreSQL server of the test's own that stops
// answering: another session holds an exclusive lock on the runs table, so
// every read waits for ever (no statement time-out is set here). The window
// keeps its last figures, says since when the server does not answer, stays
// responsive, and goes at once when closed.
#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLabel>
#include <QPushButton>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QTest>
#include <QTimer>
#include <chrono>

#include "frmResults.h"
#include "pgserver.h"
#include "resultsdb.h"
#include "resultswindowwait.h"
#include "testmain.h"
#include "testplan.h"

namespace {

core::RunRecord Record(const QString &id, core::Verdict verdict) {
    core::RunRecord r;
    r.runId = id.toStdString();
    r.started = core::RunRecord::Time(std::chrono::milliseconds(
        QDateTime(QDate(2024, 3, 5), QTime(8, 0), Qt::UTC).toMSecsSinceEpoch()));
    r.ended = r.started + std::chrono::seconds(9);
    r.durationMs = 9000;
    r.version = "2.1.0.9";
    r.station = "line-1";
    r.devicePort = {"COM3", "/dev/ttyUSB0"};
    r.connectPort = {"COM1", "/dev/ttyS0"};
    r.options.items = {1, 2, 3, 5};
    r.options.signalRows = {"rts", "dtr", "cts", "dsr"};
    // Compared with an expected image: the plan ran whole.
    r.imageSha256 = "4666eb856e0ddd50178deefbd54d607484f85357f371b88a064947b33a6cd781";
    for (int k = 0; k < core::kItemCount; ++k) {
        r.items[k].index = k;
        r.items[k].idleCaption = r.items[k].lastCaption = core::kPlanItems[k].caption;
        r.items[k].result = core::ItemResult::Passed;
    }
    if (verdict == core::Verdict::NG) {
        r.items[1].result = core::ItemResult::Failed;
        r.items[1].lastCaption = core::BaudRateStepCaption(9600);
        r.items[1].reason = "received 0 of 512 bytes from COM3 (/dev/ttyUSB0)";
    }
    r.verdict = verdict;
    return r;
}

using resultswindowtest::Settled;

}  // namespace

class TestResultsServer : public QObject {
    Q_OBJECT
  private:
    QTemporaryDir dir;
    PgServer server;
    results::Location location;

  private slots:
    void initTestCase() {
        QVERIFY(dir.isValid());
        qputenv("XDG_CONFIG_HOME", dir.filePath("config").toLocal8Bit());
        qputenv("XDG_DATA_HOME", dir.filePath("data").toLocal8Bit());
        QVERIFY2(server.Start(), qPrintable(server.Error()));
        QString error;
        QVERIFY(results::ParseLocation(server.Url(), &location, &error));
        auto db = results::ResultsDb::Open(location, results::ResultsDb::Mode::Create, &error);
        QVERIFY2(db, qPrintable(error));
        QVERIFY2(db->Store(Record("run-1", core::Verdict::OK), {}, &error), qPrintable(error));
        QVERIFY2(db->Store(Record("run-2", core::Verdict::NG), {}, &error), qPrintable(error));
    }

    void stalledServer() {
        auto w = std::make_unique<TfrmResults>(location);
        w->cbAllDays->setChecked(true);
        w->ShowResults();
        QVERIFY(Settled(*w));
        QCOMPARE(w->lblRuns->text(), "2");

        QSqlDatabase locker = QSqlDatabase::addDatabase("QPSQL", "locker");
        locker.setHostName("127.0.0.1");
        locker.setPort(server.Port());
        locker.setUserName("postgres");
        locker.setDatabaseName("postgres");
        QVERIFY2(locker.open(), qPrintable(locker.lastError().text()));
        {
            QSqlQuery q(locker);
            QVERIFY(q.exec("BEGIN"));
            QVERIFY2(q.exec("LOCK TABLE runs IN ACCESS EXCLUSIVE MODE"), qPrintable(q.lastError().text()));
        }
        const QString before = QTime::currentTime().toString("HH:mm");
        w->btnRefresh->click();
        const QString after = QTime::currentTime().toString("HH:mm");

        // The event loop goes on while the read waits: the longest gap
        // between two ticks of a 20 ms timer.
        QElapsedTimer clock;
        clock.start();
        qint64 last = 0, gap = 0;
        QTimer tick;
        connect(&tick, &QTimer::timeout, [&] {
            gap = std::max(gap, clock.elapsed() - last);
            last = clock.elapsed();
        });
        tick.start(20);
        QTRY_VERIFY_WITH_TIMEOUT(w->lblStatus->text().startsWith("server not answering since"), 10000);
        const QString status = w->lblStatus->text();
        QVERIFY2(status.contains(before) || status.contains(after), qPrintable(status));
        // Still waiting, or ended by the session's lock bound: either way
        // the last figures stay, with when they were read.
        QVERIFY2(status.contains(": showing what was read at "), qPrintable(status));
        QCOMPARE(w->lblRuns->text(), "2");
        QVERIFY2(gap < 500, qPrintable(QString("the event loop stood still for %1 ms").arg(gap)));

        // A filter change is taken at once, and its read waits in turn.
        QElapsedTimer change;
        change.start();
        w->cbVerdict->setCurrentText("NG");
        QVERIFY(change.elapsed() < 200);
        QVERIFY(w->Reading());

        // Closing the window does not wait for the server.
        QElapsedTimer closing;
        closing.start();
        w.reset();
        QVERIFY2(closing.elapsed() < 1000, qPrintable(QString("%1 ms").arg(closing.elapsed())));

        // Once the lock goes, a new window reads as before.
        {
            QSqlQuery q(locker);
            QVERIFY(q.exec("ROLLBACK"));
        }
        TfrmResults again(location);
        again.cbAllDays->setChecked(true);
        again.ShowResults();
        QVERIFY(Settled(again));
        QCOMPARE(again.lblRuns->text(), "2");
        QVERIFY2(again.lblStatus->text().startsWith("Records from " + location.Display()),
                 qPrintable(again.lblStatus->text()));
        locker.close();
    }
};

TEST_MAIN(TestResultsServer)
#include "tst_frmresults_pg.moc"
