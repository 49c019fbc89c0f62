// A slot's count for today kept run by run agrees at every step with the
// day's summary counted afresh: retried cables, cables first tried on an
// earlier day, cancelled and error runs, runs of other slots, runs stored
// out of order, runs with a partial plan, and a new day.
#include <QSet>
#include <QTemporaryDir>
#include <QTest>

#include "records.h"
#include "resultsdb.h"
#include "runningtally.h"
#include "testmain.h"

class TestRunningTally : public QObject {
    Q_OBJECT
  private slots:
    void agreesWithTheDaysSummary() {
        QTemporaryDir dir;
        QVERIFY(dir.isValid());
        results::Location where;
        QString error;
        QVERIFY(results::ParseLocation("sqlite:" + dir.filePath("r.db"), &where, &error));
        auto db = results::ResultsDb::Open(where, results::ResultsDb::Mode::Create, &error);
        QVERIFY2(db, qPrintable(error));

        const QDate today = QDate::currentDate();
        const QDateTime morning = today.startOfDay().toUTC().addSecs(6 * 3600);
        results::Filter base;
        base.slot = 2;
        results::RunningTally tally(base);
        QVERIFY2(tally.Update(*db, today, &error), qPrintable(error));
        QCOMPARE(tally.Today().runs, 0);

        struct Step {
            int minutes;  // after six in the morning; negative: an earlier day
            core::Verdict verdict;
            QString serial;
            int slot;
        };
        using V = core::Verdict;
        const QList<Step> steps{
            {-24 * 60, V::NG, "C1", 2},  // C1's first try was yesterday
            {1, V::NG, "C1", 2},        {2, V::OK, "C2", 2},
            {3, V::NG, "C3", 2},        {4, V::OK, "C3", 2},  // a retest: not a first pass
            {5, V::Cancelled, "C4", 2}, {6, V::OK, "C4", 2},  // its first try with a verdict
            {7, V::OK, "C5", 1},                              // another slot
            {8, V::Error, "C6", 2},     {12, V::OK, "C7", 2},
            {9, V::NG, "C8", 2},  // stored after a later start
            {13, V::OK, "", 2},   // no cable known
            {10, V::OK, "C9", 2},  {11, V::NG, "C9", 2},  // its first full run is its first try
            {14, V::NG, "C10", 2},                        // never a full run: not counted
        };
        // Runs with a partial plan (no expected image): no tested cables.
        const QSet<int> partialAt{10, 14};
        for (const Step &s : steps) {
            testrecords::Spec spec;
            spec.started = morning.addSecs(60 * s.minutes);
            spec.verdict = s.verdict;
            spec.serial = s.serial;
            spec.slot = s.slot;
            if (s.verdict == V::NG) {
                spec.failedItem = 1;
                spec.step = "BaudRate: 9600 bps testing...";
            }
            core::RunRecord r = testrecords::Make(spec);
            if (partialAt.contains(s.minutes)) r.imageSha256.clear();
            QVERIFY2(db->Store(r, {}, &error), qPrintable(error));
            QVERIFY2(tally.Update(*db, today, &error), qPrintable(error));
            results::Filter day = results::DayFilter(today);
            day.slot = 2;
            results::Summary fresh;
            QVERIFY2(db->Summarize(day, &fresh, &error), qPrintable(error));
            const results::Summary &kept = tally.Today();
            const QString at = QString("after %1 %2").arg(s.serial).arg(s.minutes);
            QVERIFY2(kept.runs == fresh.runs && kept.ok == fresh.ok && kept.ng == fresh.ng &&
                         kept.cancelled == fresh.cancelled && kept.cables == fresh.cables &&
                         kept.firstPassOk == fresh.firstPassOk,
                     qPrintable(at + QString(": kept %1/%2/%3/%4 %5/%6, fresh %7/%8/%9/%10 %11/%12")
                                         .arg(kept.runs)
                                         .arg(kept.ok)
                                         .arg(kept.ng)
                                         .arg(kept.cancelled)
                                         .arg(kept.firstPassOk)
                                         .arg(kept.cables)
                                         .arg(fresh.runs)
                                         .arg(fresh.ok)
                                         .arg(fresh.ng)
                                         .arg(fresh.cancelled)
                                         .arg(fresh.firstPassOk)
                                         .arg(fresh.cables)));
        }
        QCOMPARE(tally.Today().runs, qint64(10));
        QCOMPARE(tally.Today().cables, qint64(6));  // C2, C3, C4, C7, C8, C9
        QCOMPARE(tally.Today().firstPassOk, qint64(3));

        // The next day starts from nothing.
        QVERIFY2(tally.Update(*db, today.addDays(1), &error), qPrintable(error));
        QCOMPARE(tally.Today().runs, qint64(0));
    }
};

TEST_GUILESS_MAIN(TestRunningTally)
#include "tst_runningtally.moc"
