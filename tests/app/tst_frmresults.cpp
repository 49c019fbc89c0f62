// The results window on a small SQLite database made here, whose counts,
// yield and failures are known: what the window shows, its filters, sort,
// CSV export, an opened run and the cable drawing, and that it follows
// records stored while it is open. The window reads in a thread of its own:
// each check waits until the answer is on show. The screen is 1024 x 768
// (the offscreen platform's configuration file beside this test).
#include <QAbstractBarSeries>
#include <QAction>
#include <QApplication>
#include <QBarCategoryAxis>
#include <QBarSet>
#include <QCategoryAxis>
#include <QChart>
#include <QChartView>
#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGroupBox>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QLineSeries>
#include <QLocale>
#include <QMenuBar>
#include <QMessageBox>
#include <QProcess>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QSettings>
#include <QSignalSpy>
#include <QTabWidget>
#include <QTableView>
#include <QTableWidget>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBrowser>
#include <QTimer>
#include <QToolTip>
#include <QValueAxis>
#include <chrono>

#include "cabledrawing.h"
#include "frmMain.h"
#include "frmResults.h"
#include "frmRom.h"
#include "recorder.h"
#include "resultsdb.h"
#include "resultsformat.h"
#include "resultswindowwait.h"
#include "testmain.h"
#include "testplan.h"

namespace {

const QDate kDay(2024, 3, 5);

core::RunRecord::Time At(const QDate &day, int hour, int minute) {
    const QDateTime t(day, QTime(hour, minute), Qt::LocalTime);
    return core::RunRecord::Time(std::chrono::milliseconds(t.toMSecsSinceEpoch()));
}

core::TransferFault Fault(int direction, int attempt, int received, int offset, int expected,
                          int got) {
    core::TransferFault f;
    f.direction = direction;
    f.attempt = attempt;
    f.written = 512;
    f.received = received;
    f.offset = offset;
    f.expectedByte = expected;
    f.receivedByte = got;
    return f;
}

// A run of the default options that passed every item up to `failedItem`
// (-1: none), failed that one at `caption` with `reason`, and left the
// rest not run.
core::RunRecord Run(const QString &id, const QString &serial, const QDate &day, int hour,
                    int minute, core::Verdict verdict, int failedItem = -1,
                    const QString &caption = {}, const QString &reason = {},
                    const QString &station = "line-1") {
    core::RunRecord r;
    r.runId = id.toStdString();
    r.started = At(day, hour, minute);
    r.durationMs = 9000 + 1000 * (minute % 3);
    r.ended = r.started + std::chrono::milliseconds(r.durationMs);
    r.version = "2.1.0.9";
    r.station = station.toStdString();
    r.operatorName = "ann";
    r.devicePort = {"COM3", "/dev/ttyUSB0"};
    r.connectPort = {"COM1", "/dev/ttyS0"};
    r.options.items = {1, 2, 3, 5};
    r.options.signalRows = {"rts", "dtr", "cts", "dsr"};
    // Compared with an expected image: the plan ran whole.
    r.imageSha256 = "4666eb856e0ddd50178deefbd54d607484f85357f371b88a064947b33a6cd781";
    if (!serial.isEmpty()) {
        core::CableIdentity cable;
        cable.node = "/dev/ttyUSB0";
        cable.vid = "0403";
        cable.pid = "6001";
        cable.serial = serial.toStdString();
        r.cable = cable;
    }
    for (int k = 0; k < core::kItemCount; ++k) {
        core::ItemRecord &item = r.items[k];
        item.index = k;
        item.idleCaption = core::kPlanItems[k].caption;
        item.lastCaption = item.idleCaption;
        const bool skipped = failedItem >= 0 && k > failedItem && k != 4 &&
                             !(k == 5 && failedItem >= 1);
        item.result = k == failedItem ? core::ItemResult::Failed
                      : skipped || verdict == core::Verdict::Cancelled
                          ? core::ItemResult::NotRun
                          : core::ItemResult::Passed;
        item.durationMs = item.result == core::ItemResult::NotRun ? 0 : 1000;
    }
    if (failedItem >= 0) {
        r.items[failedItem].lastCaption = caption.toStdString();
        r.items[failedItem].reason = reason.toStdString();
    }
    if (verdict == core::Verdict::Cancelled) r.items[0].result = core::ItemResult::Passed;
    r.verdict = verdict;
    return r;
}

// The row of the list showing `runId`, -1 when it is not listed.
int RowOf(const TfrmResults &w, const QString &runId) {
    QAbstractItemModel *m = w.tvRuns->model();
    for (int r = 0; r < m->rowCount(); ++r)
        if (m->index(r, m->columnCount() - 1).data().toString() == runId) return r;
    return -1;
}

QStringList Column(const TfrmResults &w, const QString &title) {
    QAbstractItemModel *m = w.tvRuns->model();
    int column = -1;
    for (int c = 0; c < m->columnCount(); ++c)
        if (m->headerData(c, Qt::Horizontal).toString() == title) column = c;
    QStringList values;
    for (int r = 0; r < m->rowCount(); ++r) values << m->index(r, column).data().toString();
    return values;
}

int ColumnIndex(const TfrmResults &w, const QString &title) {
    QAbstractItemModel *m = w.tvRuns->model();
    for (int c = 0; c < m->columnCount(); ++c)
        if (m->headerData(c, Qt::Horizontal).toString() == title) return c;
    return -1;
}

// The bar counts, most frequent first, whichever way the bars lie (lying
// bars are drawn from the bottom up).
QList<qreal> Bars(const TfrmResults &w) {
    QList<qreal> values;
    if (!w.barSet) return values;
    for (int i = 0; i < w.barSet->count(); ++i) values << w.barSet->at(i);
    if (w.ParetoHorizontal()) std::reverse(values.begin(), values.end());
    return values;
}

QList<qreal> Cumulative(const TfrmResults &w) {
    QList<qreal> values;
    for (const QPointF &p : w.cumulative->points())
        values << std::round((w.ParetoHorizontal() ? p.x() : p.y()) * 10) / 10;
    if (w.ParetoHorizontal()) std::reverse(values.begin(), values.end());
    return values;
}

QChart *ChartOf(const TfrmResults &w) {
    return w.chartView->chart();
}

template <class Axis>
Axis *AxisAt(const TfrmResults &w, Qt::Alignment where) {
    for (QAbstractAxis *a : ChartOf(w)->axes())
        if (a->alignment() == where) return qobject_cast<Axis *>(a);
    return nullptr;
}

using resultswindowtest::Settled;

// Pixels of `image` in `area` near `color` (each channel within 60).
int PixelsNear(const QImage &image, const QRect &area, const QColor &color) {
    int n = 0;
    for (int y = area.top(); y <= area.bottom(); ++y)
        for (int x = area.left(); x <= area.right(); ++x) {
            const QColor c = image.pixelColor(x, y);
            if (std::abs(c.red() - color.red()) < 60 && std::abs(c.green() - color.green()) < 60 &&
                std::abs(c.blue() - color.blue()) < 60)
                ++n;
        }
    return n;
}

// Whether a label shows its whole text on one line.
bool Whole(const QLabel *l) {
    return l->contentsRect().width() >= l->fontMetrics().horizontalAdvance(l->text()) &&
           l->contentsRect().height() >= l->fontMetrics().height();
}

}  // namespace

class TestResultsWindow : public QObject {
    Q_OBJECT
  private:
    QTemporaryDir dir;
    results::Location location;
    std::unique_ptr<TfrmResults> window;

    static void store(const results::Location &where, const core::RunRecord &record) {
        QString error;
        auto db = results::ResultsDb::Open(where, results::ResultsDb::Mode::Create, &error);
        QVERIFY2(db, qPrintable(error));
        QVERIFY2(db->Store(record, QByteArray(), &error), qPrintable(error));
    }
    void store(const core::RunRecord &record) { store(location, record); }
    // A station of eight slots over three days up to kDay: slot 3 (the
    // "Left bench") fails most of its cables, the others pass theirs; the
    // last run of slot 8 names no operator. Returns where it is.
    results::Location Station() {
        const results::Location where = Sqlite("station.db");
        if (QFileInfo::exists(where.path)) return where;
        int n = 0;
        for (int d = 0; d < 3; ++d) {
            const QDate day = kDay.addDays(d - 2);
            for (int slot = 1; slot <= 8; ++slot)
                for (int k = 0; k < 3; ++k) {
                    ++n;
                    const bool ng = slot == 3 ? k < 2 + (d == 0 ? -1 : 0) : (d == 1 && k == 0 && slot == 5);
                    core::RunRecord r =
                        Run(QString("st-%1").arg(n, 3, 10, QChar('0')), QString("S%1").arg(n, 4, 10, QChar('0')),
                            day, 8 + k, slot, ng ? core::Verdict::NG : core::Verdict::OK, ng ? 3 : -1,
                            "CTS Signal testing...", "no CTS change seen in 3 waits", "line-8");
                    r.slot = slot;
                    r.slotName = slot == 3 ? "Left bench" : QString("Slot %1").arg(slot).toStdString();
                    if (slot == 8 && d == 2 && k == 2) r.operatorName.clear();
                    store(where, r);
                }
        }
        return where;
    }
    results::Location Sqlite(const QString &name) const {
        results::Location l;
        l.kind = results::Location::Sqlite;
        l.path = dir.filePath(name);
        return l;
    }

  private slots:
    void initTestCase();
    void init();
    void cleanup();
    void countsAndYield();
    void pareto();
    void paretoToolTipsAndAxes();
    void paretoLiesAcrossWhenNarrow();
    void filterClearsWhatNoLongerApplies();
    void newestFilterWins();
    void filters();
    void sort();
    void exportCsv();
    void exportError();
    void openRunWithSignalFault();
    void openRunWithDataFault();
    void drawingSaysWhyNoPath_data();
    void drawingSaysWhyNoPath();
    void runHeaderWhole();
    void followsNewRecords();
    void menuOpensWindow();
    void missingDatabase();
    void sizeAndPlace();
    void figuresWhole();
    void serverDown();
    void screenshot();
    void rangeAndSlot();
    void refreshKeepsSelection();
    void runWithoutOperator();
    void operatorIdAndLabel();
    void stationFits();
    void partialRunsMarkedAndLeftOut();
    void eventsOfTheDays();
    void byPartNumber();
    void messagesWaitOnAFileStation();
};

void TestResultsWindow::initTestCase() {
    QVERIFY(dir.isValid());
    // The user's settings and the station's own copy of the records, in
    // folders of this test.
    qputenv("XDG_CONFIG_HOME", dir.filePath("config").toLocal8Bit());
    qputenv("XDG_DATA_HOME", dir.filePath("data").toLocal8Bit());
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    location = Sqlite("results.db");
    using V = core::Verdict;
    const QDate before = kDay.addDays(-1);
    // Day kDay: 3 OK, 5 NG, 1 cancelled. Cables tried first that day:
    // A001 OK; A002, A003, A004, A005, =SUM(1) NG; A006 only cancelled.
    store(Run("run-01", "A001", kDay, 8, 0, V::OK));
    core::RunRecord r2 = Run("run-02", "A002", kDay, 8, 10, V::NG, 1, "BaudRate: 9600 bps testing...",
                             "received 0 of 512 bytes from COM3 (/dev/ttyUSB0)");
    r2.items[1].faults = {Fault(0, 1, 0, 0, 0x82, -1), Fault(0, 2, 0, 0, 0x11, -1)};
    store(r2);
    store(Run("run-03", "A002", kDay, 8, 20, V::OK));
    store(Run("run-04", "A003", kDay, 8, 30, V::NG, 3, "CTS Signal testing...",
              "no CTS change seen in 3 waits"));
    store(Run("run-05", "A004", kDay, 8, 40, V::NG, 3, "CTS Signal testing...",
              "no CTS change seen in 3 waits"));
    store(Run("run-06", "A005", kDay, 8, 50, V::NG, 3, "RTS Signal testing...",
              "no CTS change seen in 3 waits", "line-2"));
    store(Run("run-07", "A006", kDay, 9, 0, V::Cancelled));
    store(Run("run-08", "", kDay, 9, 10, V::OK));
    core::RunRecord r10 = Run("run-10", "=SUM(1)", kDay, 9, 20, V::NG, 2,
                              "ByteSize: 7 Parity: 2 StopBits: 0 testing...",
                              "byte 3 differs: sent 0x41 got 0x40, \"7E1\" garbled");
    r10.items[2].faults = {Fault(1, 1, 512, 3, 0x41, 0x40), Fault(1, 2, 512, 3, 0x41, 0x40)};
    store(r10);
    // The day before.
    store(Run("run-09", "A007", before, 17, 0, V::OK));
}

void TestResultsWindow::init() {
    window = std::make_unique<TfrmResults>(location);
    window->deDay->setDate(kDay);
    window->ShowResults();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    QVERIFY(Settled(*window));
}

void TestResultsWindow::cleanup() {
    window.reset();
}

void TestResultsWindow::countsAndYield() {
    QCOMPARE(window->lblRuns->text(), "9");
    QCOMPARE(window->lblOk->text(), "3");
    QCOMPARE(window->lblNg->text(), "5");
    QCOMPARE(window->lblCancelled->text(), "1");
    QCOMPARE(window->lblYield->text(), "16.7 %");
    QCOMPARE(window->lblYieldCables->text(), "1 of 6 cables");

    window->deDay->setDate(kDay.addDays(-1));
    QVERIFY(Settled(*window));
    QCOMPARE(window->lblRuns->text(), "1");
    QCOMPARE(window->lblYield->text(), "100.0 %");
    QCOMPARE(window->lblYieldCables->text(), "1 of 1 cable");

    // A day without runs.
    window->deDay->setDate(kDay.addDays(1));
    QVERIFY(Settled(*window));
    QCOMPARE(window->lblRuns->text(), "0");
    QCOMPARE(window->lblYield->text(), "none");
    QCOMPARE(window->lblYieldCables->text(), "no cable known by serial number");
    QVERIFY(window->ParetoCategories().isEmpty());

    window->cbAllDays->setChecked(true);
    QVERIFY(Settled(*window));
    QCOMPARE(window->lblRuns->text(), "10");
    QCOMPARE(window->lblOk->text(), "4");
}

void TestResultsWindow::pareto() {
    // Most frequent first, ties by item; the plan's short names.
    QCOMPARE(window->ParetoCategories(),
             (QStringList{"CTS signal", "9600 bps", "7E1", "RTS signal"}));
    QCOMPARE(Bars(*window), (QList<qreal>{2, 1, 1, 1}));
    QCOMPARE(Cumulative(*window), (QList<qreal>{40, 60, 80, 100}));

    window->cbPareto->setCurrentIndex(1);  // by item
    QStringList items;
    for (int k : {3, 1, 2}) items << core::kPlanItems[k].shortName;
    QCOMPARE(window->ParetoCategories(), items);
    QCOMPARE(Bars(*window), (QList<qreal>{3, 1, 1}));
    QCOMPARE(Cumulative(*window), (QList<qreal>{60, 80, 100}));

    // The station filter narrows the chart too.
    window->cbStation->setCurrentText("line-2");
    QVERIFY(Settled(*window));
    QCOMPARE(Bars(*window), (QList<qreal>{1}));
    QCOMPARE(window->ParetoCategories(), QStringList{core::kPlanItems[3].shortName});
}

// Full name, count and share in the tool tip of a bar and of its label;
// the counts in the labels, none drawn on the bars; round ticks; the
// cumulative line within the plot, away from every label.
void TestResultsWindow::paretoToolTipsAndAxes() {
    window->resize(1900, 1000);
    QTRY_VERIFY(!window->ParetoHorizontal());
    QCOMPARE(window->ParetoToolTip(0), "item 3 (Signal events): CTS Signal testing...\n"
                                       "2 of 5 failures (40.0 %)\ncumulative 40.0 %");
    QCOMPARE(window->ParetoToolTip(2),
             "item 2 (Frame formats): ByteSize: 7 Parity: 2 StopBits: 0 testing...\n"
             "1 of 5 failures (20.0 %)\ncumulative 80.0 %");

    QChart *chart = ChartOf(*window);
    auto *categories = AxisAt<QBarCategoryAxis>(*window, Qt::AlignBottom);
    QVERIFY(categories);
    QCOMPARE(categories->categories(),
             (QStringList{"CTS signal<br>2", "9600 bps<br>1", "7E1<br>1", "RTS signal<br>1"}));
    auto *series = qobject_cast<QAbstractBarSeries *>(chart->series().value(0));
    QVERIFY(series);
    QVERIFY(!series->isLabelsVisible());
    auto *count = AxisAt<QCategoryAxis>(*window, Qt::AlignLeft);
    QVERIFY(count);
    QCOMPARE(count->categoriesLabels(), (QStringList{"0", "1", "2"}));
    QCOMPARE(count->max(), 2.0);
    auto *share = AxisAt<QValueAxis>(*window, Qt::AlignRight);
    QVERIFY(share);
    QCOMPARE(share->max(), 100.0);
    QCOMPARE(share->tickCount(), 6);
    for (const QPointF &p : window->cumulative->points())
        QVERIFY(chart->plotArea().adjusted(-1, -1, 1, 1).contains(chart->mapToPosition(p, window->cumulative)));

    // A real tool tip over the middle of the third bar, and over its label.
    QTest::qWait(50);
    const QPointF bar = chart->mapToPosition(QPointF(2, 0.5), series);
    for (const QPointF &at : {bar, QPointF(bar.x(), chart->plotArea().bottom() + 12)}) {
        const QPoint pos = window->chartView->mapFromScene(chart->mapToScene(at));
        QHelpEvent help(QEvent::ToolTip, pos, window->chartView->viewport()->mapToGlobal(pos));
        QApplication::sendEvent(window->chartView->viewport(), &help);
        QTRY_COMPARE(QToolTip::text(), window->ParetoToolTip(2));
        QToolTip::hideText();
    }
}

// Labels too long for the bars' width: the bars lie across, the most
// frequent on top, the labels beside them; back up when there is room.
void TestResultsWindow::paretoLiesAcrossWhenNarrow() {
    window->resize(window->minimumSizeHint());
    QTRY_VERIFY(window->ParetoHorizontal());
    QCOMPARE(window->ParetoCategories(),
             (QStringList{"CTS signal", "9600 bps", "7E1", "RTS signal"}));
    QCOMPARE(Bars(*window), (QList<qreal>{2, 1, 1, 1}));
    QCOMPARE(Cumulative(*window), (QList<qreal>{40, 60, 80, 100}));
    auto *categories = AxisAt<QBarCategoryAxis>(*window, Qt::AlignLeft);
    QVERIFY(categories);
    QCOMPARE(categories->categories().last(), "CTS signal  (2)");  // drawn at the top
    QVERIFY(AxisAt<QValueAxis>(*window, Qt::AlignTop));  // the cumulative share

    QChart *chart = ChartOf(*window);
    auto *series = qobject_cast<QAbstractBarSeries *>(chart->series().value(0));
    const QPointF top = chart->mapToPosition(QPointF(0.5, 3), series);  // the top bar
    const QPoint pos = window->chartView->mapFromScene(chart->mapToScene(top));
    QHelpEvent help(QEvent::ToolTip, pos, window->chartView->viewport()->mapToGlobal(pos));
    QApplication::sendEvent(window->chartView->viewport(), &help);
    QTRY_COMPARE(QToolTip::text(), window->ParetoToolTip(0));
    QToolTip::hideText();

    window->resize(1900, 900);
    QTRY_VERIFY(!window->ParetoHorizontal());
}

// A filter change clears the figures, the chart and the list at once; the
// run opened before stays only while the new list holds it.
void TestResultsWindow::filterClearsWhatNoLongerApplies() {
    window->OpenRun("run-04");  // cable A003, NG
    QTRY_COMPARE(window->OpenedRunId(), QString("run-04"));

    window->edSerial->setText("A001");  // its only run passed
    emit window->edSerial->editingFinished();
    QCOMPARE(window->lblRuns->text(), "\u2026");
    QVERIFY(window->ParetoCategories().isEmpty());
    QCOMPARE(window->tvRuns->model()->rowCount(), 0);
    QVERIFY(Settled(*window));
    QCOMPARE(window->lblRuns->text(), "1");
    QCOMPARE(Column(*window, "Run ID"), QStringList{"run-01"});
    QVERIFY(window->OpenedRunId().isEmpty());
    QVERIFY(window->txtRun->toPlainText().startsWith("Open a run"));
    QVERIFY(!window->drawing->isVisible());

    // No failures: no bars, no axes, nothing drawn in the plot below the title.
    QChart *chart = ChartOf(*window);
    QCOMPARE(chart->title(), "No failures");
    QVERIFY(chart->series().isEmpty());
    QVERIFY(chart->axes().isEmpty());
    const QImage image = window->chartView->grab().toImage();
    const QRect below(0, image.height() / 4, image.width(), image.height() * 3 / 4 - 1);
    QCOMPARE(PixelsNear(image, below, Qt::black), 0);
    QCOMPARE(PixelsNear(image, below, QColor(200, 40, 40)), 0);

    // A run the new list still holds stays open.
    window->edSerial->clear();
    QVERIFY(Settled(*window));
    window->OpenRun("run-02");
    QTRY_COMPARE(window->OpenedRunId(), QString("run-02"));
    window->cbVerdict->setCurrentText("NG");
    QVERIFY(Settled(*window));
    QCOMPARE(window->OpenedRunId(), "run-02");
    QVERIFY(window->tvRuns->selectionModel()->isRowSelected(RowOf(*window, "run-02"), {}));
}

// Two filter changes in a row: only the answer to the newer is shown.
void TestResultsWindow::newestFilterWins() {
    QSignalSpy shown(window.get(), &TfrmResults::ResultsShown);
    window->deDay->setDate(kDay.addDays(-1));
    window->cbAllDays->setChecked(true);
    QVERIFY(Settled(*window));
    QTest::qWait(300);
    QCOMPARE(shown.count(), 1);
    QCOMPARE(window->lblRuns->text(), "10");
}

void TestResultsWindow::filters() {
    QCOMPARE(window->tvRuns->model()->rowCount(), 9);
    // Newest first until another order is chosen.
    QCOMPARE(Column(*window, "Run ID").first(), "run-10");
    QCOMPARE(Column(*window, "Run ID").last(), "run-01");

    QCOMPARE(window->cbStation->count(), 3);  // (all), line-1, line-2
    window->cbStation->setCurrentText("line-2");
    QVERIFY(Settled(*window));
    QCOMPARE(Column(*window, "Run ID"), QStringList{"run-06"});
    QCOMPARE(window->lblRuns->text(), "1");
    window->cbStation->setCurrentIndex(0);
    QVERIFY(Settled(*window));

    window->cbVerdict->setCurrentText("NG");
    QVERIFY(Settled(*window));
    QCOMPARE(Column(*window, "Run ID"), (QStringList{"run-10", "run-06", "run-05", "run-04", "run-02"}));
    QCOMPARE(window->lblRuns->text(), "9");  // the counts do not depend on the verdict filter
    window->cbVerdict->setCurrentText("cancelled");
    QVERIFY(Settled(*window));
    QCOMPARE(Column(*window, "Run ID"), QStringList{"run-07"});
    window->cbVerdict->setCurrentIndex(0);
    QVERIFY(Settled(*window));

    window->edSerial->setText("A002");
    emit window->edSerial->editingFinished();
    QVERIFY(Settled(*window));
    QCOMPARE(Column(*window, "Run ID"), (QStringList{"run-03", "run-02"}));
    QCOMPARE(window->lblRuns->text(), "2");
    QCOMPARE(window->lblYield->text(), "0.0 %");
    QCOMPARE(window->lblYieldCables->text(), "0 of 1 cable");
    // Leaving the box without a change reads nothing again.
    QSignalSpy shown(window.get(), &TfrmResults::ResultsShown);
    emit window->edSerial->editingFinished();
    QVERIFY(!window->Reading());
    window->edSerial->clear();  // the clear button reads again at once
    QVERIFY(Settled(*window));
    QCOMPARE(shown.count(), 1);
    QCOMPARE(window->tvRuns->model()->rowCount(), 9);

    window->cbAllDays->setChecked(true);
    QVERIFY(Settled(*window));
    QCOMPARE(window->tvRuns->model()->rowCount(), 10);
    QCOMPARE(Column(*window, "Run ID").last(), "run-09");
}

void TestResultsWindow::sort() {
    QHeaderView *header = window->tvRuns->horizontalHeader();
    const int serial = ColumnIndex(*window, "Serial");
    const int duration = ColumnIndex(*window, "Duration (s)");
    const int item = ColumnIndex(*window, "Failed item");

    // A click on a header sorts by it.
    QTest::mouseClick(header->viewport(), Qt::LeftButton, {},
                      QPoint(header->sectionViewportPosition(serial) + 5, header->height() / 2));
    QCOMPARE(header->sortIndicatorSection(), serial);
    const QStringList serials = Column(*window, "Serial");
    QStringList sorted = serials;
    std::sort(sorted.begin(), sorted.end());
    if (header->sortIndicatorOrder() == Qt::DescendingOrder) std::reverse(sorted.begin(), sorted.end());
    QCOMPARE(serials, sorted);

    // Numbers sort as numbers: 10.0 s after 9.0 s, 11.0 s last.
    window->tvRuns->sortByColumn(duration, Qt::AscendingOrder);
    const QStringList durations = Column(*window, "Duration (s)");
    QCOMPARE(durations.first(), "9.0");
    QCOMPARE(durations.last(), "11.0");
    for (int i = 1; i < durations.size(); ++i)
        QVERIFY2(durations[i - 1].toDouble() <= durations[i].toDouble(), qPrintable(durations.join(' ')));

    // Failed items in item order by their short names, runs without a
    // failed item first; the full caption as the cell's tool tip.
    window->tvRuns->sortByColumn(item, Qt::AscendingOrder);
    const QStringList items = Column(*window, "Failed item");
    QCOMPARE(items.last(), core::kPlanItems[3].shortName);
    QCOMPARE(items[items.size() - 4], core::kPlanItems[2].shortName);
    QCOMPARE(items[items.size() - 5], core::kPlanItems[1].shortName);
    QAbstractItemModel *m = window->tvRuns->model();
    QCOMPARE(m->index(m->rowCount() - 1, item).data(Qt::ToolTipRole).toString(),
             core::kPlanItems[3].caption);

    // The order stays when the list is read again.
    window->Refresh();
    QVERIFY(Settled(*window));
    QCOMPARE(Column(*window, "Failed item"), items);
}

void TestResultsWindow::exportCsv() {
    window->cbVerdict->setCurrentText("NG");
    QVERIFY(Settled(*window));
    window->tvRuns->sortByColumn(ColumnIndex(*window, "Serial"), Qt::AscendingOrder);
    const QString path = dir.filePath("ng.csv");
    window->AskExportPath = [&] { return path; };
    window->btnExport->click();
    QFile file(path);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = file.readAll().split('\n');
    QCOMPARE(lines.size(), 7);  // header, 5 runs, the empty piece after the last CR LF
    // The columns of `cabletest results --format csv`, times in ISO 8601
    // with their offset.
    QCOMPARE(
        lines[0],
        "started,ended,duration_ms,station,operator,version,serial,verdict,"
        "failed_item,failed_item_name,failed_step,failed_reason,run_id,slot,slot_name,part_number,"
        "revision,plan,operator_id,label\r");
    auto iso = [](const QDateTime &local) {
        const int minutes = local.offsetFromUtc() / 60;
        return local.toString("yyyy-MM-ddTHH:mm:ss.zzz") + (minutes < 0 ? "-" : "+") +
               QTime(0, 0).addSecs(std::abs(minutes) * 60).toString("HH:mm");
    };
    const QDateTime started(kDay, QTime(8, 10));
    QCOMPARE(lines[2], (iso(started) + "," + iso(started.addSecs(10)) +
                        ",10000,line-1,ann,2.1.0.9,A002,NG,1," +
                        QString::fromStdString(core::ItemShortName(1)) +
                        ",BaudRate: 9600 bps testing...,received 0 of 512 bytes from COM3 "
                        "(/dev/ttyUSB0),run-02,,,,,,,\r")
                           .toUtf8());
    // In the order shown ("=" sorts before "A"); a field with a comma and
    // quotes is quoted, and a formula stays text.
    QCOMPARE(Column(*window, "Serial"), (QStringList{"=SUM(1)", "A002", "A003", "A004", "A005"}));
    QVERIFY2(lines[1].contains(",'=SUM(1),NG,"), lines[1].constData());
    QVERIFY2(lines[1].endsWith(
                 ",\"byte 3 differs: sent 0x41 got 0x40, \"\"7E1\"\" garbled\",run-10,,,,,,,\r"),
             lines[1].constData());
    QCOMPARE(lines[6], "");
    QVERIFY(window->lblStatus->text().contains("Wrote 5 runs"));
}

void TestResultsWindow::exportError() {
    // A file stands where the folder would be made.
    QFile blocker(dir.filePath("blocker"));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    const QString path = dir.filePath("blocker/x.csv");
    QString error;
    QVERIFY(!window->ExportCsv(path, &error));
    QCOMPARE(error, dir.filePath("blocker") + " is not a folder");

    // A folder that does not exist is named, not made.
    QString missing;
    QVERIFY(!window->ExportCsv(dir.filePath("no/such/x.csv"), &missing));
    QCOMPARE(missing, "the folder " + dir.filePath("no/such") + " does not exist");
    QVERIFY(!QFileInfo::exists(dir.filePath("no")));

    // The button shows the reason in a message box.
    window->AskExportPath = [&] { return path; };
    QString shown;
    QTimer::singleShot(0, [&] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box) return;
        shown = box->text();
        box->close();
    });
    window->btnExport->click();
    QCOMPARE(shown, "Cannot write " + path + ": " + error);
    QVERIFY(!QFileInfo::exists(path));
}

void TestResultsWindow::openRunWithSignalFault() {
    const int row = RowOf(*window, "run-04");
    QVERIFY(row >= 0);
    // Enter opens the current row.
    window->tvRuns->setFocus();
    window->tvRuns->setCurrentIndex(window->tvRuns->model()->index(row, 0));
    QTest::keyClick(window->tvRuns, Qt::Key_Return);
    QTRY_COMPARE(window->OpenedRunId(), QString("run-04"));

    QCOMPARE(window->twItems->rowCount(), 6);
    QCOMPARE(window->twItems->item(3, 1)->text(), "failed");
    QCOMPARE(window->twItems->item(3, 3)->text(), "CTS Signal testing...");
    QCOMPARE(window->twItems->item(3, 4)->text(), "no CTS change seen in 3 waits");
    QCOMPARE(window->twItems->item(1, 1)->text(), "passed");
    QCOMPARE(window->twFaults->rowCount(), 0);
    QVERIFY(window->txtRun->toPlainText().contains("A003"));
    QVERIFY(window->txtRun->toPlainText().contains(
        "Check Signal Events failed at \"CTS Signal testing...\": no CTS change seen in 3 waits"));

    TCableDrawing *d = window->drawing;
    QVERIFY(d->isVisible());
    using P = core::CablePath;
    QCOMPARE(d->State(P::SignalCts), core::PathState::Broken);
    QCOMPARE(d->PathColor(P::SignalCts), QColor(Qt::red));
    for (P p : {P::DataConnectToDevice, P::DataDeviceToConnect, P::SignalRts, P::SignalDtr})
        QCOMPARE(d->State(p), core::PathState::Passed);
    for (P p : {P::SignalDsr, P::SignalRi, P::SignalDcd}) {
        QCOMPARE(d->State(p), core::PathState::NotTested);
        QVERIFY(d->PathColor(p) != QColor(Qt::red));
    }
    QVERIFY(d->BrokenText().contains("CTS row (connect RTS \u2192 device CTS)"));
    QVERIFY(d->NoteText().isEmpty());
    // The wire is red on the screen too, along its way.
    const QImage image = d->grab().toImage();
    for (qreal at : {0.25, 0.5, 0.75}) {
        const QPointF point = d->Route(P::SignalCts).pointAtPercent(at) * d->devicePixelRatioF();
        const QColor c = image.pixelColor(point.toPoint());
        QVERIFY2(c.red() > 200 && c.green() < 80 && c.blue() < 80,
                 qPrintable(QString("at %1: %2").arg(at).arg(c.name())));
    }
}

void TestResultsWindow::openRunWithDataFault() {
    const int row = RowOf(*window, "run-02");
    QVERIFY(row >= 0);
    // A double-click opens it too.
    const QModelIndex index = window->tvRuns->model()->index(row, 1);
    // The view lays itself out at a later turn of the event loop (on a busy
    // machine, after a first scroll may have been spent on no layout yet):
    // scrolled to again until the cell is in view.
    const auto inView = [&] {
        window->tvRuns->scrollTo(index);
        return window->tvRuns->viewport()->rect().contains(window->tvRuns->visualRect(index).center());
    };
    QTRY_VERIFY(inView());
    const QRect cell = window->tvRuns->visualRect(index);
    // As a real double-click comes: press, release, then the double-click.
    QTest::mouseClick(window->tvRuns->viewport(), Qt::LeftButton, {}, cell.center());
    QTest::qWait(100);
    QVERIFY(window->OpenedRunId().isEmpty());  // one click only selects
    QTest::mouseDClick(window->tvRuns->viewport(), Qt::LeftButton, {}, cell.center());
    QTRY_COMPARE(window->OpenedRunId(), QString("run-02"));

    QCOMPARE(window->twFaults->rowCount(), 2);
    QCOMPARE(window->twFaults->item(0, 0)->text(), "1");
    QCOMPARE(window->twFaults->item(0, 1)->text(), "connect \u2192 device");
    QCOMPARE(window->twFaults->item(1, 2)->text(), "2");
    QCOMPARE(window->twFaults->item(1, 4)->text(), "0");
    QCOMPARE(window->twFaults->item(0, 5)->text(), "byte 0: sent 0x82, nothing received from there");
    QCOMPARE(window->twItems->item(1, 4)->text(), "received 0 of 512 bytes from COM3 (/dev/ttyUSB0)");
    QCOMPARE(window->drawing->State(core::CablePath::DataConnectToDevice), core::PathState::Broken);
    QCOMPARE(window->drawing->State(core::CablePath::DataDeviceToConnect), core::PathState::NotTested);

    // A fault with the bytes that differed.
    QSignalSpy shown(window.get(), &TfrmResults::RunShown);
    window->OpenRun("run-10");
    QVERIFY(shown.wait());
    QCOMPARE(window->twFaults->rowCount(), 2);
    QCOMPARE(window->twFaults->item(1, 1)->text(), "device \u2192 connect");
    QCOMPARE(window->twFaults->item(1, 5)->text(), "byte 3: sent 0x41, received 0x40");
    QCOMPARE(window->drawing->State(core::CablePath::DataDeviceToConnect), core::PathState::Broken);

    // A run that is not there.
    window->OpenRun("no-such-run");
    QVERIFY(shown.wait());
    QVERIFY(window->OpenedRunId().isEmpty());
    QVERIFY(window->txtRun->toPlainText().startsWith("Cannot open run no-such-run: "));
    QVERIFY(!window->drawing->isVisible());
}

// A run that failed for no wire of the cable: the drawing shows no broken
// path and says why in a line of its own.
void TestResultsWindow::drawingSaysWhyNoPath_data() {
    QTest::addColumn<int>("item");
    QTest::addColumn<QString>("caption");
    QTest::addColumn<QString>("reason");
    QTest::addColumn<QString>("note");
    QTest::newRow("cable pulled during the baud-rate sweep")
        << 1 << "BaudRate: 14400 bps testing..."
        << "COM3 (simulated cable): read failed: Input/output error"
        << "The device went away during item 1 (Baud rates).";
    QTest::newRow("the ports did not open")
        << 0 << "" << "COM3 (/dev/ttyUSB0): busy: Device or resource busy"
        << "The ports did not open: COM3 (/dev/ttyUSB0): busy: Device or resource busy.";
}

void TestResultsWindow::drawingSaysWhyNoPath() {
    QFETCH(int, item);
    QFETCH(QString, caption);
    QFETCH(QString, reason);
    QFETCH(QString, note);
    const results::Location where = Sqlite(QString("nopath-%1.db").arg(item));
    core::RunRecord r = Run("pulled", "B001", kDay, 11, 0, core::Verdict::NG, item, caption, reason);
    if (item == 1) r.items[1].faults = {Fault(0, 1, 0, 0, 0x82, -1), Fault(0, 2, 0, 0, 0x11, -1)};
    if (item == 0) r.items[0].lastCaption = r.items[0].idleCaption;
    store(where, r);

    TfrmResults w(where);
    w.deDay->setDate(kDay);
    w.ShowResults();
    QVERIFY(Settled(w));
    w.OpenRun("pulled");
    QTRY_COMPARE(w.OpenedRunId(), QString("pulled"));
    TCableDrawing *d = w.drawing;
    QVERIFY(d->isVisible());
    QTRY_VERIFY(d->height() >= d->minimumSizeHint().height());  // laid out
    QVERIFY(d->BrokenText().isEmpty());
    QCOMPARE(d->NoteText(), note);
    QCOMPARE(d->toolTip(), note);
    // Drawn: no wire in red, and the note in the text colour.
    const QImage image = d->grab().toImage();
    for (const core::CablePathInfo &info : core::CablePaths())
        for (qreal at : {0.25, 0.5, 0.75}) {
            const QColor c = image.pixelColor(
                (d->Route(info.path).pointAtPercent(at) * d->devicePixelRatioF()).toPoint());
            QVERIFY2(!(c.red() > 200 && c.green() < 80 && c.blue() < 80),
                     qPrintable(QString::fromStdString(info.name)));
        }
    const QColor text = d->palette().color(QPalette::Text);
    d->SetNote(QString());
    const QImage without = d->grab().toImage();
    QVERIFY(PixelsNear(image, image.rect(), text) > PixelsNear(without, without.rect(), text) + 50);
}

// The run's header takes the height its lines need: the last is never cut.
void TestResultsWindow::runHeaderWhole() {
    const results::Location where = Sqlite("header.db");
    core::RunRecord r = Run("long", "C001", kDay, 12, 0, core::Verdict::NG, 2,
                            "ByteSize: 8 Parity: 1 StopBits: 0 testing...",
                            "COM3 (/dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0): set "
                            "115200 bps 8O1 failed: the driver refused the setting: Invalid argument",
                            "line 3, left of the window, next to the press");
    r.simulated = true;
    r.faultSwitches = "cut=tx,refuse-baud=19200,unplug-after=4000,eeprom=/tmp/x/y/z/eeprom.txt";
    r.devicePort.mapsTo = "/dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0";
    store(where, r);
    TfrmResults w(where);
    w.deDay->setDate(kDay);
    w.ShowResults();
    QVERIFY(Settled(w));
    w.OpenRun("long");
    QTRY_COMPARE(w.OpenedRunId(), QString("long"));
    QTRY_VERIFY(w.txtRun->document()->size().height() <= w.txtRun->viewport()->height() + 1);
    QVERIFY(w.txtRun->document()->size().height() > 6 * w.txtRun->fontMetrics().lineSpacing());
}

void TestResultsWindow::followsNewRecords() {
    QCOMPARE(window->lblRuns->text(), "9");
    // Stored through another connection, as another program would: the
    // window sees the file change without being told.
    store(Run("run-11", "A009", kDay, 10, 0, core::Verdict::OK));
    QTRY_COMPARE_WITH_TIMEOUT(window->lblRuns->text(), QString("10"), 5000);
    QCOMPARE(window->lblOk->text(), "4");
    QVERIFY(RowOf(*window, "run-11") >= 0);

    // Reading does not count as a change: the window settles.
    QSignalSpy reads(window->tvRuns->model(), &QAbstractItemModel::modelReset);
    QTest::qWait(1500);
    QCOMPARE(reads.count(), 0);
}

void TestResultsWindow::menuOpensWindow() {
    TForm1 form;
    QList<QAction *> file = form.File1->actions();
    file.erase(std::remove_if(file.begin(), file.end(), [](QAction *a) { return a->isSeparator(); }),
               file.end());
    QCOMPARE(file.size(), 2);
    QCOMPARE(file[0]->text(), "Results ...");
    QCOMPARE(file.last(), form.Exit1);
    QCOMPARE(form.Exit1->text(), "&Exit");

    form.ResultsLocation = location;
    form.show();
    form.Results1->trigger();
    QVERIFY(form.ResultsWindow);
    QVERIFY(form.ResultsWindow->isVisible());
    QVERIFY(form.ResultsWindow->isWindow());
    TfrmResults *first = form.ResultsWindow;
    form.Results1->trigger();  // a second time brings the same window up
    QCOMPARE(form.ResultsWindow, first);
    QVERIFY(form.isEnabled());
    delete form.RomWriter;
}

void TestResultsWindow::missingDatabase() {
    results::Location missing = Sqlite("never/results.db");
    TfrmResults w(missing);
    w.ShowResults();
    QVERIFY(Settled(w));
    const QString status = w.lblStatus->text();
    QVERIFY2(status.startsWith("Cannot read the results in sqlite:"), qPrintable(status));
    QCOMPARE(status.count(missing.path), 1);
    QVERIFY(!QFileInfo::exists(missing.path));
    QCOMPARE(w.lblRuns->text(), "\u2013");  // nothing counted, nothing still counting
    QVERIFY(!w.pbBusy->isVisible());

    results::Location none;
    TfrmResults n(none);
    n.ShowResults();
    QVERIFY(Settled(n));
    QVERIFY(n.lblStatus->text().contains("not stored"));
}

// Placed over the main window, within the screen's free area, whatever the
// screen; the size and place kept in the user's settings, not the station
// file.
void TestResultsWindow::sizeAndPlace() {
    window.reset();
    const QRect free = QGuiApplication::primaryScreen()->availableGeometry();
    QVERIFY2(free.width() <= 1024, "the screen of this test is 1024 x 768");
    TForm1 form;
    form.ResultsLocation = location;
    form.show();
    QVERIFY(QTest::qWaitForWindowExposed(&form));
    form.Results1->trigger();
    TfrmResults *w = form.ResultsWindow;
    QVERIFY(QTest::qWaitForWindowExposed(w));
    QVERIFY(Settled(*w));
    QVERIFY2(free.contains(w->frameGeometry()),
             qPrintable(QString("%1,%2 %3x%4").arg(w->x()).arg(w->y()).arg(w->width()).arg(w->height())));
    QVERIFY(w->minimumSizeHint().width() <= free.width());
    QVERIFY(w->minimumSizeHint().height() <= free.height());
    const QPoint offset = w->frameGeometry().center() - form.frameGeometry().center();
    QVERIFY2(offset.manhattanLength() <= 2, qPrintable(QString("%1,%2").arg(offset.x()).arg(offset.y())));
    // Every control of the filter row, Refresh included, is on the screen.
    QVERIFY(free.contains(QRect(w->btnRefresh->mapToGlobal(QPoint()), w->btnRefresh->size())));

    // Moved and made smaller, then closed: the next window comes back there.
    const QRect chosen(free.left() + 2, free.top() + 30, w->minimumSizeHint().width(), 700);
    w->setGeometry(chosen);
    w->close();
    delete form.RomWriter;
    {
        TfrmResults again(location, &form);
        again.ShowResults();
        QVERIFY(QTest::qWaitForWindowExposed(&again));
        QCOMPARE(again.geometry(), chosen);
        QVERIFY(Settled(again));
    }
    QCOMPARE(TfrmResults::UserSettings()->fileName(), dir.filePath("config/cabletest/windows.conf"));
    QVERIFY(QFileInfo::exists(dir.filePath("config/cabletest/windows.conf")));
    QVERIFY(!QFileInfo::exists(dir.filePath("config/cabletest/station.ini")));

    // A place kept from a larger screen is not taken over.
    TfrmResults::UserSettings()->setValue("results/geometry", QByteArray());
    {
        TfrmResults big(location);
        big.setGeometry(QRect(3000, 2000, 1900, 1200));
        TfrmResults::UserSettings()->setValue("results/geometry", big.saveGeometry());
    }
    TfrmResults later(location);
    later.ShowResults();
    QVERIFY(QTest::qWaitForWindowExposed(&later));
    QVERIFY(free.contains(later.frameGeometry()));
    QVERIFY(Settled(later));
}

// Counts as the locale writes them, each whole at any window size up to a
// billion; round ticks on the chart.
void TestResultsWindow::figuresWhole() {
    const QString big = dir.filePath("big.db");
    QProcess fill;
    fill.start(RESULTS_BENCH, {"fill", big, "1500"});
    QVERIFY(fill.waitForFinished(60000));
    QCOMPARE(fill.exitCode(), 0);
    results::Location where;
    where.kind = results::Location::Sqlite;
    where.path = big;
    for (const QLocale &locale : {QLocale(QLocale::English, QLocale::UnitedStates),
                                  QLocale(QLocale::German, QLocale::Germany)}) {
        QLocale::setDefault(locale);
        TfrmResults w(where);
        w.cbAllDays->setChecked(true);
        w.ShowResults();
        QVERIFY(Settled(w));
        QCOMPARE(w.lblRuns->text(), locale.toString(1500));
        QVERIFY(w.lblRuns->text().size() == 5);  // with its thousands separator
        // Round ticks from 0, labelled as the locale writes counts.
        auto *count = AxisAt<QCategoryAxis>(w, w.ParetoHorizontal() ? Qt::AlignBottom : Qt::AlignLeft);
        QVERIFY(count);
        const QStringList ticks = count->categoriesLabels();
        QVERIFY(ticks.size() >= 2);
        QCOMPARE(ticks[0], "0");
        const qint64 step = qint64(count->endValue(ticks[1]));
        qint64 unit = 1;
        while (unit * 10 <= step) unit *= 10;
        QVERIFY2(step == unit || step == 2 * unit || step == 5 * unit, qPrintable(QString::number(step)));
        for (int i = 0; i < ticks.size(); ++i) {
            QCOMPARE(count->endValue(ticks[i]), qreal(i * step));
            QCOMPARE(ticks[i], locale.toString(i * step));
        }
        QCOMPARE(count->max(), count->endValue(ticks.last()));

        // A billion, as the largest figure, at the smallest size the window takes.
        w.resize(w.minimumSizeHint());
        for (QLabel *l : {w.lblRuns, w.lblOk, w.lblNg, w.lblCancelled})
            l->setText(locale.toString(1'000'000'000));
        w.lblYield->setText(locale.toString(100.0, 'f', 1) + " %");
        w.lblYieldCables->setText(locale.toString(1'000'000'000) + " of " +
                                  locale.toString(1'000'000'000) + " cables");
        QTest::qWait(50);
        for (QLabel *l : {w.lblRuns, w.lblOk, w.lblNg, w.lblCancelled, w.lblYield, w.lblYieldCables})
            QVERIFY2(Whole(l), qPrintable(l->text() + QString(" in %1 px").arg(l->contentsRect().width())));
    }
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
}

// The server cannot be reached: the station's own copy is shown, with how
// many of its records wait to be sent; the URL is named once.
void TestResultsWindow::serverDown() {
    const results::Location local = TfrmResults::DefaultLocation();
    QVERIFY(local.path.startsWith(dir.path()));
    store(local, Run("own-1", "D001", kDay, 8, 0, core::Verdict::OK));
    store(local, Run("own-2", "D002", kDay, 8, 5, core::Verdict::NG, 1, "BaudRate: 9600 bps testing...",
                     "received 0 of 512 bytes from COM3 (/dev/ttyUSB0)"));
    store(local, Run("own-3", "D003", kDay, 8, 9, core::Verdict::OK));
    QTcpServer probe;  // a port where nothing listens
    QVERIFY(probe.listen(QHostAddress::LocalHost, 0));
    const quint16 port = probe.serverPort();
    probe.close();
    results::Location server;
    QString error;
    QVERIFY(results::ParseLocation(QString("postgresql://postgres@127.0.0.1:%1/results").arg(port),
                                   &server, &error));
    TfrmResults w(server);
    w.deDay->setDate(kDay);
    w.ShowResults();
    QVERIFY(Settled(w));
    const QString status = w.lblStatus->text();
    QVERIFY2(status.startsWith("server not answering: showing this station's records only; 3 wait "
                               "to be sent"),
             qPrintable(status));
    QCOMPARE(status.count(server.Display()), 1);
    QCOMPARE(w.lblRuns->text(), "3");
    QCOMPARE(Column(w, "Run ID"), (QStringList{"own-3", "own-2", "own-1"}));
    w.OpenRun("own-2");
    QTRY_COMPARE(w.OpenedRunId(), QString("own-2"));

    // Why forwarding last failed is kept beside the outbox and shown too.
    {
        auto db = results::ResultsDb::Open(local, results::ResultsDb::Mode::Create, &error);
        QVERIFY2(db, qPrintable(error));
        QVERIFY2(db->NoteForwardError("password authentication failed for user \"kim\"", &error),
                 qPrintable(error));
    }
    w.btnRefresh->click();
    QVERIFY(Settled(w));
    const QString noted = w.lblStatus->text();
    QVERIFY2(noted.contains("This station: 3 records wait: password authentication failed for "
                            "user \"kim\" (since "),
             qPrintable(noted));
    QVERIFY(QFile::remove(local.path));
}

void TestResultsWindow::screenshot() {
    const QString out = qEnvironmentVariable("CABLETEST_SHOTS");
    if (out.isEmpty()) QSKIP("CABLETEST_SHOTS names no folder for the screenshot");
    QSignalSpy shown(window.get(), &TfrmResults::RunShown);
    window->OpenRun("run-04");
    QVERIFY(shown.wait());
    QVERIFY(window->drawing->isVisible());
    QTRY_VERIFY(window->drawing->height() >= window->drawing->minimumSizeHint().height());
    QVERIFY(window->grab().save(QDir(out).filePath("results-window.png")));
    window->OpenRun("run-02");
    QVERIFY(shown.wait());
    QTest::qWait(100);
    QVERIFY(window->grab().save(QDir(out).filePath("results-window-data.png")));
    window->resize(1900, 1000);
    QTest::qWait(300);
    QVERIFY(window->chartView->grab().save(QDir(out).filePath("chart-standing.png")));
    window->resize(window->minimumSizeHint());
    QTest::qWait(300);
    QVERIFY(window->chartView->grab().save(QDir(out).filePath("chart-lying.png")));
}

// A range of days and one slot reach the counts, the list and the yield per
// day; the range never ends before it begins.
void TestResultsWindow::rangeAndSlot() {
    window.reset();
    TfrmResults w(Station());
    w.deDay->setDate(kDay);
    w.ShowResults();
    QVERIFY(Settled(w));
    QCOMPARE(w.lblRuns->text(), "24");
    // One day: its yield among the two weeks up to it.
    QCOMPARE(w.TrendDays(), std::make_pair(kDay.addDays(-13), kDay));
    auto yields = [&] {
        QList<qreal> values;
        for (const QPointF &p : w.yieldLine->points()) values << std::round(p.y() * 10) / 10;
        return values;
    };
    QCOMPARE(yields(), (QList<qreal>{95.8, 87.5, 91.7}));  // 23, 21 and 22 of 24 cables

    w.cbRange->setChecked(true);
    QVERIFY(w.deTo->isVisible() && w.deTo->isEnabled());
    w.deTo->setDate(kDay);
    w.deDay->setDate(kDay.addDays(-2));
    QVERIFY(Settled(w));
    QCOMPARE(w.lblRuns->text(), "72");
    QCOMPARE(w.lblNg->text(), "6");
    QCOMPARE(w.lblYieldCables->text(), "66 of 72 cables");
    QCOMPARE(w.tvRuns->model()->rowCount(), 72);
    QCOMPARE(w.TrendDays(), std::make_pair(kDay.addDays(-2), kDay));
    QCOMPARE(yields(), (QList<qreal>{95.8, 87.5, 91.7}));
    QVERIFY2(w.yieldView->chart()->title().contains("2024-03-03 to 2024-03-05"),
             qPrintable(w.yieldView->chart()->title()));
    // The last day of the range moves with a first day after it.
    w.deTo->setDate(kDay.addDays(-5));
    QCOMPARE(w.deTo->date(), kDay.addDays(-2));
    QVERIFY(Settled(w));
    QCOMPARE(w.lblRuns->text(), "24");
    w.deTo->setDate(kDay.addDays(-1));
    QVERIFY(Settled(w));
    QCOMPARE(w.lblRuns->text(), "48");

    // One slot: its runs, its yield day by day, no table of slots.
    QCOMPARE(w.cbSlot->itemText(3), "3 Left bench");  // named as its runs name it
    w.cbSlot->setCurrentIndex(3);
    QVERIFY(Settled(w));
    QCOMPARE(w.lblRuns->text(), "6");
    QCOMPARE(Column(w, "Run ID"), (QStringList{"st-033", "st-032", "st-031", "st-009", "st-008", "st-007"}));
    QCOMPARE(yields(), (QList<qreal>{66.7, 33.3}));
    QVERIFY(!w.gbSlots->isVisible());
    // As the command counts it.
    results::Filter filter = results::DayFilter(kDay.addDays(-2));
    filter.until = results::DayFilter(kDay.addDays(-1)).until;
    filter.slot = 3;
    QString error;
    auto db = results::ResultsDb::Open(Station(), results::ResultsDb::Mode::ReadOnly, &error);
    QVERIFY2(db, qPrintable(error));
    results::Summary summary;
    QVERIFY2(db->Summarize(filter, &summary, &error), qPrintable(error));
    QCOMPARE(w.lblRuns->text(), QString::number(summary.runs));
    QCOMPARE(w.lblNg->text(), QString::number(summary.ng));

    w.cbSlot->setCurrentIndex(0);
    w.cbAllDays->setChecked(true);
    QVERIFY(!w.deTo->isEnabled() && !w.cbRange->isEnabled());
    QVERIFY(Settled(w));
    QCOMPARE(w.lblRuns->text(), "72");
    QCOMPARE(w.TrendDays(), std::make_pair(QDate::currentDate().addDays(-13), QDate::currentDate()));
}

// A refresh for a new record keeps the row the operator selected, also one
// that is not opened.
void TestResultsWindow::refreshKeepsSelection() {
    auto selected = [&] {
        const QModelIndexList rows = window->tvRuns->selectionModel()->selectedRows();
        return rows.isEmpty() ? QString() : rows.first().siblingAtColumn(ColumnIndex(*window, "Run ID")).data().toString();
    };
    window->tvRuns->selectRow(RowOf(*window, "run-04"));
    QCOMPARE(selected(), "run-04");
    store(Run("run-12", "A012", kDay, 10, 30, core::Verdict::OK));
    QTRY_VERIFY_WITH_TIMEOUT(RowOf(*window, "run-12") >= 0, 5000);
    QCOMPARE(selected(), "run-04");
    // The opened run, too, while another row is picked.
    window->OpenRow(RowOf(*window, "run-02"));
    QTRY_COMPARE(window->OpenedRunId(), QString("run-02"));
    window->tvRuns->selectRow(RowOf(*window, "run-05"));
    window->btnRefresh->click();
    QVERIFY(Settled(*window));
    QCOMPARE(selected(), "run-05");
    QCOMPARE(window->OpenedRunId(), "run-02");
}

// A run stored without an operator says so with a dash.
void TestResultsWindow::runWithoutOperator() {
    window.reset();
    TfrmResults w(Station());
    w.deDay->setDate(kDay);
    w.ShowResults();
    QVERIFY(Settled(w));
    QSignalSpy shown(&w, &TfrmResults::RunShown);
    w.OpenRun("st-072");
    QVERIFY(shown.wait());
    const QString text = w.txtRun->toPlainText();
    QVERIFY2(text.contains("station line-8, operator \u2013, version"), qPrintable(text));
    w.OpenRun("st-071");
    QVERIFY(shown.wait());
    QVERIFY(w.txtRun->toPlainText().contains("operator ann, version"));
}

// The signed-in operator's id beside the name, a label that was the
// cable's, and one that was not, which failed the run before its items.
void TestResultsWindow::operatorIdAndLabel() {
    window.reset();
    const results::Location where = Sqlite("labels.db");
    core::RunRecord good = Run("lb-1", "QX00012345", kDay, 9, 0, core::Verdict::OK);
    good.operatorId = "1001";
    good.operatorName = "Ana Ruiz";
    good.label = good.labelSerial = "QX00012345";
    store(where, good);
    core::RunRecord wrong = Run("lb-2", "QX00012346", kDay, 9, 5, core::Verdict::NG);
    wrong.label = wrong.labelSerial = "QX00012345";
    wrong.labelReason = "label QX00012345 but the chip reports QX00012346";
    store(where, wrong);
    TfrmResults w(where);
    w.deDay->setDate(kDay);
    w.ShowResults();
    QVERIFY(Settled(w));
    QSignalSpy shown(&w, &TfrmResults::RunShown);
    w.OpenRun("lb-1");
    QVERIFY(shown.wait());
    QString text = w.txtRun->toPlainText();
    QVERIFY2(text.contains("operator Ana Ruiz (1001), version"), qPrintable(text));
    QVERIFY2(text.contains("label QX00012345, its serial number the cable's"), qPrintable(text));
    w.OpenRun("lb-2");
    QVERIFY(shown.wait());
    text = w.txtRun->toPlainText();
    QVERIFY2(text.contains("label failed: label QX00012345 but the chip reports QX00012346"),
             qPrintable(text));
    QVERIFY2(!text.contains("its serial number the cable's"), qPrintable(text));
}

// With eight slots the window fits a screen of 1280 x 800: nothing of the
// filter row, the slot table or the Run pane is cut off. Where the screen
// is smaller than that (the offscreen one), the window is given that size.
void TestResultsWindow::stationFits() {
    window.reset();
    TfrmResults w(Station());
    w.deDay->setDate(kDay);
    const QRect free = QGuiApplication::primaryScreen()->availableGeometry();
    const bool large = free.width() >= 1280 && free.height() >= 780;
    w.ShowResults();
    if (!large) w.resize(1280, 780);
    QVERIFY(QTest::qWaitForWindowExposed(&w));
    QVERIFY(Settled(w));
    QVERIFY(w.gbSlots->isVisible());
    w.cbRange->setChecked(true);  // the filter row at its widest
    QVERIFY(Settled(w));
    QSignalSpy shown(&w, &TfrmResults::RunShown);
    w.OpenRun("st-057");
    QVERIFY(shown.wait());
    QTest::qWait(200);
    QVERIFY2(w.minimumSizeHint().width() <= 1280 - 16,
             qPrintable(QString("%1 px").arg(w.minimumSizeHint().width())));
    if (large)
        QVERIFY2(free.contains(w.frameGeometry()),
                 qPrintable(QString("%1,%2 %3x%4").arg(w.x()).arg(w.y()).arg(w.width()).arg(w.height())));
    QGroupBox *runPane = nullptr;
    for (QGroupBox *g : w.findChildren<QGroupBox *>())
        if (g->title() == "Run") runPane = g;
    QVERIFY(runPane);
    for (QWidget *c : std::initializer_list<QWidget *>{w.btnRefresh, w.cbVerdict, w.cbSlot, w.deTo, w.twSlots,
                                                       w.lblYieldCables, runPane, w.twItems, w.drawing}) {
        const QRect at(c->mapTo(&w, QPoint()), c->size());
        // The Run pane scrolls down, never across.
        const bool inside = c == w.drawing ? at.left() >= 0 && at.right() < w.width() : w.rect().contains(at);
        QVERIFY2(c->isVisible() && inside,
                 qPrintable(QString("%1 at %2,%3 %4x%5 in %6x%7")
                                .arg(c->metaObject()->className())
                                .arg(at.x()).arg(at.y()).arg(at.width()).arg(at.height())
                                .arg(w.width()).arg(w.height())));
    }
    int columns = 0;
    for (int c = 0; c < w.twSlots->columnCount(); ++c) columns += w.twSlots->columnWidth(c);
    QVERIFY2(w.twSlots->viewport()->width() >= columns,
             qPrintable(QString("%1 of %2 px").arg(w.twSlots->viewport()->width()).arg(columns)));

    const QString out = qEnvironmentVariable("CABLETEST_SHOTS");
    if (out.isEmpty()) return;
    const QString size = QString("%1x%2").arg(w.width()).arg(w.height());
    QVERIFY(w.grab().save(QDir(out).filePath("results-station-" + size + ".png")));
    w.cbRange->setChecked(true);
    w.deTo->setDate(kDay);
    w.deDay->setDate(kDay.addDays(-2));
    w.tabCharts->setCurrentIndex(1);
    QVERIFY(Settled(w));
    QTest::qWait(200);
    QVERIFY(w.grab().save(QDir(out).filePath("results-station-trend-" + size + ".png")));
}

// A run that left out part of its plan (here: no expected image) is marked
// in the list and left out of the figures, which say so.
void TestResultsWindow::partialRunsMarkedAndLeftOut() {
    window.reset();
    const results::Location where = Sqlite("partial.db");
    store(where, Run("pa-1", "P0001", kDay, 9, 0, core::Verdict::OK));
    core::RunRecord partial = Run("pa-2", "P0002", kDay, 9, 5, core::Verdict::OK);
    partial.imageSha256.clear();
    store(where, partial);
    TfrmResults w(where);
    w.deDay->setDate(kDay);
    w.ShowResults();
    QVERIFY(Settled(w));
    QCOMPARE(Column(w, "Verdict"), (QStringList{"OK (partial)", "OK"}));
    QCOMPARE(w.lblRuns->text(), "1");
    QCOMPARE(w.lblYieldCables->text(), "1 of 1 cable; 1 run with a partial plan is not counted");
}

TEST_MAIN(TestResultsWindow)

// The "Events" tab lists the audit trail of the days and station chosen,
// oldest first, and follows the date filter.
void TestResultsWindow::eventsOfTheDays() {
    window.reset();
    const results::Location where = Sqlite("events.db");
    results::RecorderConfig config;
    QString error;
    QVERIFY(results::RecorderConfig::Resolve("sqlite:" + where.path, {}, &config, &error));
    results::ResultsRecorder recorder(config);
    int n = 0;
    for (const QDate &day : {kDay.addDays(-1), kDay, kDay}) {
        core::AuditEvent e;
        e.eventId = "ev-" + std::to_string(++n);
        e.time = std::chrono::system_clock::time_point(std::chrono::milliseconds(
            day.startOfDay().addSecs(3600 * (8 + n)).toMSecsSinceEpoch()));
        e.station = "line-8";
        e.slot = n == 3 ? 2 : 0;
        e.user = "kim";
        e.kind = n == 3 ? core::AuditKind::BindingChanged : core::AuditKind::ImageLoaded;
        e.oldValue = n == 3 ? "/dev/ttyUSB0" : "";
        e.newValue = "new-" + std::to_string(n);
        QVERIFY2(recorder.StoreEvent(e, &error), qPrintable(error));
    }
    store(where, Run("ev-run", "S1", kDay, 9, 1, core::Verdict::OK, -1, "", "", "line-8"));
    TfrmResults w(where);
    w.deDay->setDate(kDay);
    w.ShowResults();
    QVERIFY(Settled(w));
    QCOMPARE(w.twEvents->rowCount(), 2);
    QCOMPARE(w.twEvents->item(0, 6)->text(), "new-2");
    QCOMPARE(w.twEvents->item(1, 2)->text(), "2");
    QCOMPARE(w.twEvents->item(1, 4)->text(), "binding");
    QCOMPARE(w.twEvents->item(1, 5)->text(), "/dev/ttyUSB0");
    QCOMPARE(w.twEvents->item(1, 3)->text(), "kim");
    w.deDay->setDate(kDay.addDays(-1));
    QVERIFY(Settled(w));
    QCOMPARE(w.twEvents->rowCount(), 1);
    QCOMPARE(w.twEvents->item(0, 6)->text(), "new-1");
    w.cbAllDays->setChecked(true);
    QVERIFY(Settled(w));
    QCOMPARE(w.twEvents->rowCount(), 3);
}
// The "By part" tab: each part number's figures beside "(all parts)"; a
// part picked is what the counts and the list are of, until "(all parts)".
void TestResultsWindow::byPartNumber() {
    window.reset();
    const results::Location where = Sqlite("parts.db");
    auto tested = [](core::RunRecord r, const char *part) {
        r.profile = core::ProfileRecord{
            part, part, "3", "ab", r.imageSha256, {1, 2, 3, 5}, {"rts", "dtr", "cts", "dsr"}};
        return r;
    };
    store(where, tested(Run("p-1", "A1", kDay, 8, 0, core::Verdict::OK), "QX7150-USB-A"));
    store(where, tested(Run("p-2", "A2", kDay, 8, 5, core::Verdict::NG, 1, "BaudRate: 9600 bps",
                            "received 0 of 512 bytes"),
                        "QX7150-USB-A"));
    store(where, tested(Run("p-3", "B1", kDay, 9, 0, core::Verdict::OK), "QX7140-USB-B"));
    store(where, Run("p-4", "C1", kDay, 9, 5, core::Verdict::OK));  // no profile
    TfrmResults w(where);
    w.cbAllDays->setChecked(true);
    w.ShowResults();
    QVERIFY(Settled(w));
    QCOMPARE(w.lblRuns->text(), "4");
    QCOMPARE(w.twParts->rowCount(), 3);
    auto row = [&](int r) {
        QStringList cells;
        for (int c = 0; c < w.twParts->columnCount(); ++c) cells << w.twParts->item(r, c)->text();
        return cells;
    };
    QCOMPARE(row(0).first(), "(all parts)");
    QCOMPARE(row(1), (QStringList{"QX7140-USB-B", "1", "1", "0", "100.0 % (1 of 1)", "0"}));
    QCOMPARE(row(2), (QStringList{"QX7150-USB-A", "2", "1", "1", "50.0 % (1 of 2)", "0"}));

    const int tab = w.tabCharts->indexOf(w.twParts);
    QCOMPARE(w.gbRuns->title(), "Runs");
    w.twParts->selectRow(2);
    QVERIFY(Settled(w));
    // Said above the list, whichever tab shows.
    QCOMPARE(w.gbRuns->title(), "Runs of part QX7150-USB-A");
    QCOMPARE(w.lblRuns->text(), "2");
    QCOMPARE(w.lblNg->text(), "1");
    QCOMPARE(Column(w, "Run ID"), (QStringList{"p-2", "p-1"}));
    QCOMPARE(w.twParts->rowCount(), 3);  // every part stays to pick from
    QCOMPARE(w.twParts->selectedItems().value(0)->text(), "QX7150-USB-A");
    if (const QString out = qEnvironmentVariable("CABLETEST_SHOTS"); !out.isEmpty()) {
        // The second with the Failures tab in front.
        for (const auto &[width, height, shown, name] :
             {std::tuple{1280, 800, tab, "results-by-part.png"},
              std::tuple{1024, 768, 0, "results-by-part-1024.png"}}) {
            w.tabCharts->setCurrentIndex(shown);
            w.resize(width, height);
            QVERIFY(QTest::qWaitForWindowExposed(&w));
            QTest::qWait(200);
            QVERIFY(w.grab().save(QDir(out).filePath(name)));
        }
    }
    w.twParts->selectRow(0);
    QVERIFY(Settled(w));
    QCOMPARE(w.lblRuns->text(), "4");
    QCOMPARE(w.gbRuns->title(), "Runs");
}
// A station that keeps its records in its own file sends no record, but
// its messages to the factory wait there all the same: the status line
// says so, and says nothing of the file's records.
void TestResultsWindow::messagesWaitOnAFileStation() {
    QVERIFY2(!window->lblStatus->text().contains("This station"),
             qPrintable(window->lblStatus->text()));
    window.reset();
    const results::Location where = Sqlite("cfx.db");
    {
        results::RecorderConfig config;
        QString error;
        QVERIFY(results::RecorderConfig::Resolve("sqlite:" + where.path, {}, &config, &error));
        CfxSettings cfx;
        cfx.url = "amqp://127.0.0.1:1/queue/cfx";
        QVERIFY2(config.UseCfx(cfx, "line-1", {}, &error), qPrintable(error));
        results::ResultsRecorder recorder(config);
        QVERIFY2(recorder.Store(Run("m-1", "A1", kDay, 8, 0, core::Verdict::OK), {}, &error),
                 qPrintable(error));
        results::ForwardResult sent;
        QVERIFY(!recorder.SendMessages(&sent, &error));
        auto db = results::ResultsDb::Open(where, results::ResultsDb::Mode::Create, &error);
        QVERIFY2(db, qPrintable(error));
        QVERIFY(db->SetMessageAside(3, "amqp:decode-error: too large", &error));
    }
    TfrmResults w(where);
    w.deDay->setDate(kDay);
    w.ShowResults();
    QVERIFY(Settled(w));
    const QString status = w.lblStatus->text();
    QVERIFY2(status.contains("This station: 2 messages to the factory wait: [cfx] url: "
                             "127.0.0.1:1: Connection refused (since ") &&
                 status.contains("; 1 message to the factory set aside: refused by the broker"),
             qPrintable(status));
    QVERIFY2(!status.contains("record wait") && !status.contains("records wait"),
             qPrintable(status));
}

#include "tst_frmresults.moc"
