// The results window's Measurements view on a fixture of two weeks of a
// station with four test slots whose slot 3 wears: its rts signal latency
// drifts up from the others' into the marginal band. The histogram with
// its limits and band, the trend per slot and per station, by day and by
// run for one day, the figures beside them, and an opened run's
// measurements. With CABLETEST_SHOTS set, screenshots of the view.
#include <QChart>
#include <QChartView>
#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QDateTimeAxis>
#include <QDir>
#include <QLabel>
#include <QLineSeries>
#include <QScreen>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>
#include <numeric>

#include "frmResults.h"
#include "measurementsview.h"
#include "resultsdb.h"
#include "resultswindowwait.h"
#include "testmain.h"

namespace {

const QDate kFirstDay(2024, 4, 1);
constexpr int kDays = 14, kSlots = 4, kRunsPerSlotAndDay = 6;

// The latency of run `n` of `slot` on day `day`: about 12 ms, slot 3's
// rising by 2.4 ms a day (41 ms, marginal, on the last day).
double Latency(int day, int slot, int n) {
    const double noise = ((n * 7 + slot * 3 + day) % 5 - 2) * 0.3;
    return 12 + noise + (slot == 3 ? 2.4 * day : 0);
}

core::RunRecord FixtureRun(int day, int slot, int n) {
    core::RunRecord r;
    r.runId = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
    const QDateTime at(kFirstDay.addDays(day), QTime(7 + n, slot * 5), Qt::UTC);
    r.started = core::RunRecord::Time(std::chrono::milliseconds(at.toMSecsSinceEpoch()));
    r.durationMs = 9000;
    r.ended = r.started + std::chrono::milliseconds(r.durationMs);
    r.station = "line-1";
    r.slot = slot;
    r.slotName = QString("fixture %1").arg(slot).toStdString();
    r.options.items = {1, 2, 3, 5};
    r.options.signalRows = {"rts", "dtr", "cts", "dsr"};
    r.imageSha256 = "4666eb856e0ddd50178deefbd54d607484f85357f371b88a064947b33a6cd781";
    r.devicePort = {"COM3", "/dev/ttyUSB0"};
    r.connectPort = {"COM1", "/dev/ttyS0"};
    r.cable = core::CableIdentity{"/dev/ttyUSB0", "pci-1", "0403", "6001",
                                  QString("SN%1-%2-%3").arg(day).arg(slot).arg(n).toStdString()};
    for (int k = 0; k < core::kItemCount; ++k) {
        r.items[k].index = k;
        r.items[k].result = core::ItemResult::Passed;
    }
    const core::MeasurementLimits limits{0, 50, {}, 40};
    const double ms = Latency(day, slot, n);
    r.items[3].measurements.push_back(
        {"signal_latency_ms.rts", ms, "ms", limits, core::JudgeMeasurement(ms, limits)});
    r.items[3].measurements.push_back({"signal_edges.rts", 2, "", {}, {}});
    r.items[0].measurements.push_back({"open_ms.device", 1.5 + 0.1 * n, "ms", {}, {}});
    r.verdict = core::Verdict::OK;
    return r;
}

QLineSeries *Series(const TMeasurementsView &v, const QString &name) {
    for (QAbstractSeries *s : v.trendView->chart()->series())
        if (s->name() == name) return qobject_cast<QLineSeries *>(s);
    return nullptr;
}

}  // namespace

class TestMeasurementsView : public QObject {
    Q_OBJECT
    QTemporaryDir dir;
    results::Location location;
    QString lastRunId;

    // A window on the fixture's two weeks with the view on show and the
    // latency picked.
    std::unique_ptr<TfrmResults> Open() {
        auto w = std::make_unique<TfrmResults>(location);
        w->deDay->setDate(kFirstDay);
        w->cbRange->setChecked(true);
        w->deTo->setDate(kFirstDay.addDays(kDays - 1));
        w->ShowResults();
        if (!QTest::qWaitForWindowExposed(w.get())) return nullptr;
        w->tabCharts->setCurrentWidget(w->measurements);
        if (!resultswindowtest::Settled(*w)) return nullptr;
        w->measurements->cbMeasurement->setCurrentText("signal_latency_ms.rts");
        if (!resultswindowtest::Settled(*w)) return nullptr;
        return w;
    }

  private slots:
    void initTestCase() {
        QVERIFY(dir.isValid());
        qputenv("XDG_CONFIG_HOME", dir.filePath("config").toLocal8Bit());
        qputenv("XDG_DATA_HOME", dir.filePath("data").toLocal8Bit());
        QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
        location.kind = results::Location::Sqlite;
        location.path = dir.filePath("fixture.db");
        QString error;
        auto db = results::ResultsDb::Open(location, results::ResultsDb::Mode::Create, &error);
        QVERIFY2(db, qPrintable(error));
        std::vector<results::StoredRun> batch;
        for (int day = 0; day < kDays; ++day)
            for (int slot = 1; slot <= kSlots; ++slot)
                for (int n = 0; n < kRunsPerSlotAndDay; ++n) {
                    const core::RunRecord r = FixtureRun(day, slot, n);
                    lastRunId = QString::fromStdString(r.runId);
                    batch.push_back({r, {}, {}, {}});
                }
        QVERIFY2(db->StoreBatch(batch, &error), qPrintable(error));
    }

    void histogramTrendAndFigures() {
        auto w = Open();
        QVERIFY(w);
        TMeasurementsView &v = *w->measurements;
        QCOMPARE(v.cbMeasurement->count(), 3);
        const int runs = kDays * kSlots * kRunsPerSlotAndDay;
        const std::vector<qint64> counts = v.HistogramCounts();
        QCOMPARE(std::accumulate(counts.begin(), counts.end(), qint64(0)), qint64(runs));
        QCOMPARE(v.LimitsDrawn(), (QStringList{"marginal", "low", "high"}));
        QCOMPARE(v.TrendLines(), (QStringList{"slot 1", "slot 2", "slot 3", "slot 4"}));
        // The worn slot stands out: its last day's mean far above the
        // others', its first day's with them.
        QLineSeries *worn = Series(v, "slot 3"), *good = Series(v, "slot 1");
        QVERIFY(worn && good);
        QCOMPARE(worn->count(), kDays);
        QVERIFY(worn->at(kDays - 1).y() > good->at(kDays - 1).y() + 25);
        QVERIFY(qAbs(worn->at(0).y() - good->at(0).y()) < 1);
        const QString stats = v.lblStats->text().replace(QChar::Nbsp, QChar(' '));
        QVERIFY2(stats.contains(QString("n %1").arg(runs)), qPrintable(stats));
        QVERIFY2(stats.contains("limits 0..50"), qPrintable(stats));
        QVERIFY2(stats.contains("marginal above 40"), qPrintable(stats));
        // Slot 3's last days are marginal: 6 runs a day from day 12 on (41 ms).
        int marginal = 0;
        for (int day = 0; day < kDays; ++day)
            for (int n = 0; n < kRunsPerSlotAndDay; ++n) marginal += Latency(day, 3, n) > 40;
        QVERIFY(marginal > 0);
        QVERIFY2(stats.contains(QString("marginal %1 %").arg(100.0 * marginal / runs, 0, 'f', 1)),
                 qPrintable(stats));
        QVERIFY2(stats.contains("Cpk 0."), qPrintable(stats));

        // A line per station, then one day by run.
        v.cbLines->setCurrentIndex(1);
        QVERIFY(resultswindowtest::Settled(*w));
        QCOMPARE(v.TrendLines(), QStringList{"line-1"});
        w->cbRange->setChecked(false);
        w->deDay->setDate(kFirstDay.addDays(kDays - 1));
        QVERIFY(resultswindowtest::Settled(*w));
        QCOMPARE(v.trendView->chart()->title(), QString("By run"));
        QCOMPARE(Series(v, "line-1")->count(), kSlots * kRunsPerSlotAndDay);

        if (const QString out = qEnvironmentVariable("CABLETEST_SHOTS"); !out.isEmpty()) {
            w->cbRange->setChecked(true);
            w->deDay->setDate(kFirstDay);
            v.cbLines->setCurrentIndex(0);
            QVERIFY(resultswindowtest::Settled(*w));
            QTest::qWait(200);
            const QSize screen = w->screen()->availableGeometry().size();
            QVERIFY(w->grab().save(QDir(out).filePath(
                QString("measurements-%1x%2.png").arg(screen.width()).arg(screen.height()))));
        }
    }

    // The run view lists the measurements of each item with their limits
    // and outcome, a marginal one marked.
    void runListsItsMeasurements() {
        auto w = Open();
        QVERIFY(w);
        QSignalSpy shown(w.get(), &TfrmResults::RunShown);
        w->OpenRun(lastRunId);  // slot 4's last run
        QVERIFY(shown.wait());
        QTableWidget *t = w->twMeasurements;
        QCOMPARE(t->rowCount(), 3);
        QCOMPARE(t->item(0, 1)->text(), QString("open_ms.device"));
        QCOMPARE(t->item(1, 0)->text(), QString("3"));
        QCOMPARE(t->item(1, 1)->text(), QString("signal_latency_ms.rts"));
        QCOMPARE(t->item(1, 4)->text(), QString("0..50, marginal outside ..40"));
        QCOMPARE(t->item(1, 5)->text(), QString("passed"));
        QCOMPARE(t->item(2, 4)->text(), QString());
        QCOMPARE(t->item(2, 5)->text(), QString("not judged"));

        QString error;
        auto db = results::ResultsDb::Open(location, results::ResultsDb::Mode::ReadOnly, &error);
        QVERIFY2(db, qPrintable(error));
        results::Filter f;
        f.slot = 3;
        f.since = QDateTime(kFirstDay.addDays(kDays - 1), QTime(0, 0), Qt::UTC);
        std::vector<results::RunRow> rows;
        QVERIFY2(db->ListRuns(f, 1, &rows, &error), qPrintable(error));
        QCOMPARE(rows.size(), std::size_t(1));
        w->OpenRun(rows.front().runId);
        QVERIFY(shown.wait());
        QCOMPARE(t->item(1, 5)->text(), QString("marginal"));
        QVERIFY(t->item(1, 5)->foreground().color() != t->item(0, 5)->foreground().color());
        if (const QString out = qEnvironmentVariable("CABLETEST_SHOTS"); !out.isEmpty()) {
            QTest::qWait(200);
            const QSize screen = w->screen()->availableGeometry().size();
            QVERIFY(w->grab().save(QDir(out).filePath(
                QString("measurements-run-%1x%2.png").arg(screen.width()).arg(screen.height()))));
        }
    }

    // Runs of one day that lie minutes apart (a station's first cables, a
    // retest) still tell apart on the by-run trend's time axis.
    void byRunOverMinutesShowsSeconds() {
        const QDate day = kFirstDay.addDays(30);
        {
            QString error;
            auto db = results::ResultsDb::Open(location, results::ResultsDb::Mode::Create, &error);
            QVERIFY2(db, qPrintable(error));
            std::vector<results::StoredRun> batch;
            for (int n = 0; n < 4; ++n) {
                core::RunRecord r = FixtureRun(30, 1, n);
                const QDateTime at(day, QTime(9, 0).addSecs(20 * n), Qt::UTC);
                r.started = core::RunRecord::Time(std::chrono::milliseconds(at.toMSecsSinceEpoch()));
                r.ended = r.started + std::chrono::milliseconds(r.durationMs);
                batch.push_back({r, {}, {}, {}});
            }
            QVERIFY2(db->StoreBatch(batch, &error), qPrintable(error));
        }
        auto w = std::make_unique<TfrmResults>(location);
        w->deDay->setDate(day);
        w->ShowResults();
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
        w->tabCharts->setCurrentWidget(w->measurements);
        QVERIFY(resultswindowtest::Settled(*w));
        w->measurements->cbMeasurement->setCurrentText("signal_latency_ms.rts");
        QVERIFY(resultswindowtest::Settled(*w));
        const QList<QAbstractAxis *> axes =
            w->measurements->trendView->chart()->axes(Qt::Horizontal);
        QCOMPARE(axes.size(), 1);
        auto *x = qobject_cast<QDateTimeAxis *>(axes.front());
        QVERIFY(x);
        QCOMPARE(x->format(), QString("HH:mm:ss"));
    }
};

TEST_MAIN(TestMeasurementsView)
#include "tst_measurementsview.moc"
