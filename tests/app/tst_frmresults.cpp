// The results window on a small SQLite database made here, whose counts,
// yield and failures are known: what the window shows, its filters, sort,
// CSV export, an opened run and the cable drawing, and that it follows
// records stored while it is open.
#include <QAction>
#include <QApplication>
#include <QBarSet>
#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QLineSeries>
#include <QMenuBar>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableView>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTextBrowser>
#include <QTimer>
#include <QtTest>
#include <chrono>

#include "cabledrawing.h"
#include "frmMain.h"
#include "frmResults.h"
#include "frmRom.h"
#include "resultsdb.h"
#include "resultsformat.h"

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
        item.idleCaption = TForm1::IdleCaptions[k];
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

QList<qreal> Bars(const QBarSet *set) {
    QList<qreal> values;
    for (int i = 0; i < set->count(); ++i) values << set->at(i);
    return values;
}

QList<qreal> Cumulative(const QLineSeries *series) {
    QList<qreal> values;
    for (const QPointF &p : series->points()) values << std::round(p.y() * 10) / 10;
    return values;
}

}  // namespace

class TestResultsWindow : public QObject {
    Q_OBJECT
  private:
    QTemporaryDir dir;
    results::Location location;
    std::unique_ptr<TfrmResults> window;

    void store(const core::RunRecord &record) {
        QString error;
        auto db = results::ResultsDb::Open(location, results::ResultsDb::Mode::Create, &error);
        QVERIFY2(db, qPrintable(error));
        QVERIFY2(db->Store(record, QByteArray(), &error), qPrintable(error));
    }

  private slots:
    void initTestCase();
    void init();
    void cleanup();
    void countsAndYield();
    void pareto();
    void filters();
    void sort();
    void exportCsv();
    void exportError();
    void openRunWithSignalFault();
    void openRunWithDataFault();
    void followsNewRecords();
    void menuOpensWindow();
    void missingDatabase();
    void screenshot();
};

void TestResultsWindow::initTestCase() {
    QVERIFY(dir.isValid());
    location.kind = results::Location::Sqlite;
    location.path = dir.filePath("results.db");
    using V = core::Verdict;
    const QDate before = kDay.addDays(-1);
    // Day kDay: 3 OK, 5 NG, 1 cancelled. Cables tried first that day:
    // A001 OK; A002, A003, A004, A005, =SUM(1) NG; A006 only cancelled.
    store(Run("run-01", "A001", kDay, 8, 0, V::OK));
    core::RunRecord r2 = Run("run-02", "A002", kDay, 8, 10, V::NG, 1, "BaudRate: 9600 bps testing...",
                             "no data came back");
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
                              "block differs at byte 3, \"7E1\" garbled");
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
}

void TestResultsWindow::cleanup() {
    window.reset();
}

void TestResultsWindow::countsAndYield() {
    QCOMPARE(window->lblRuns->text(), "9");
    QCOMPARE(window->lblOk->text(), "3");
    QCOMPARE(window->lblNg->text(), "5");
    QCOMPARE(window->lblCancelled->text(), "1");
    QCOMPARE(window->lblYield->text(), "16.7 % (1 of 6 cables)");

    window->deDay->setDate(kDay.addDays(-1));
    QCOMPARE(window->lblRuns->text(), "1");
    QCOMPARE(window->lblYield->text(), "100.0 % (1 of 1 cable)");

    // A day without runs.
    window->deDay->setDate(kDay.addDays(1));
    QCOMPARE(window->lblRuns->text(), "0");
    QCOMPARE(window->lblYield->text(), "none (no cable known by serial number)");
    QCOMPARE(window->barSet->count(), 0);

    window->cbAllDays->setChecked(true);
    QCOMPARE(window->lblRuns->text(), "10");
    QCOMPARE(window->lblOk->text(), "4");
}

void TestResultsWindow::pareto() {
    // Most frequent first; ties by item.
    QCOMPARE(window->ParetoCategories(),
             (QStringList{"CTS Signal", "BaudRate: 9600 bps", "ByteSize: 7 Parity: 2 StopBits: 0",
                          "RTS Signal"}));
    QCOMPARE(Bars(window->barSet), (QList<qreal>{2, 1, 1, 1}));
    QCOMPARE(Cumulative(window->cumulative), (QList<qreal>{40, 60, 80, 100}));

    window->cbPareto->setCurrentIndex(1);  // by item
    QCOMPARE(window->ParetoCategories(),
             (QStringList{TForm1::IdleCaptions[3], TForm1::IdleCaptions[1], TForm1::IdleCaptions[2]}));
    QCOMPARE(Bars(window->barSet), (QList<qreal>{3, 1, 1}));
    QCOMPARE(Cumulative(window->cumulative), (QList<qreal>{60, 80, 100}));

    // The station filter narrows the chart too.
    window->cbStation->setCurrentText("line-2");
    QCOMPARE(Bars(window->barSet), (QList<qreal>{1}));
    QCOMPARE(window->ParetoCategories(), QStringList{TForm1::IdleCaptions[3]});
}

void TestResultsWindow::filters() {
    QCOMPARE(window->tvRuns->model()->rowCount(), 9);
    // Newest first until another order is chosen.
    QCOMPARE(Column(*window, "Run ID").first(), "run-10");
    QCOMPARE(Column(*window, "Run ID").last(), "run-01");

    QCOMPARE(window->cbStation->count(), 3);  // (all), line-1, line-2
    window->cbStation->setCurrentText("line-2");
    QCOMPARE(Column(*window, "Run ID"), QStringList{"run-06"});
    QCOMPARE(window->lblRuns->text(), "1");
    window->cbStation->setCurrentIndex(0);

    window->cbVerdict->setCurrentText("NG");
    QCOMPARE(Column(*window, "Run ID"), (QStringList{"run-10", "run-06", "run-05", "run-04", "run-02"}));
    QCOMPARE(window->lblRuns->text(), "9");  // the counts do not depend on the verdict filter
    window->cbVerdict->setCurrentText("cancelled");
    QCOMPARE(Column(*window, "Run ID"), QStringList{"run-07"});
    window->cbVerdict->setCurrentIndex(0);

    window->edSerial->setText("A002");
    emit window->edSerial->editingFinished();
    QCOMPARE(Column(*window, "Run ID"), (QStringList{"run-03", "run-02"}));
    QCOMPARE(window->lblRuns->text(), "2");
    QCOMPARE(window->lblYield->text(), "0.0 % (0 of 1 cable)");
    window->edSerial->clear();  // the clear button reads again at once
    QCOMPARE(window->tvRuns->model()->rowCount(), 9);

    window->cbAllDays->setChecked(true);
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

    // Failed items in item order, runs without a failed item first.
    window->tvRuns->sortByColumn(item, Qt::AscendingOrder);
    const QStringList items = Column(*window, "Failed item");
    QCOMPARE(items.last(), TForm1::IdleCaptions[3]);
    QCOMPARE(items[items.size() - 4], TForm1::IdleCaptions[2]);
    QCOMPARE(items[items.size() - 5], TForm1::IdleCaptions[1]);

    // The order stays when the list is read again.
    window->Refresh();
    QCOMPARE(Column(*window, "Failed item"), items);
}

void TestResultsWindow::exportCsv() {
    window->cbVerdict->setCurrentText("NG");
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
    QCOMPARE(lines[0], "started,ended,duration_ms,station,operator,version,serial,verdict,"
                       "failed_item,failed_item_name,failed_step,failed_reason,run_id\r");
    auto iso = [](const QDateTime &local) {
        const int minutes = local.offsetFromUtc() / 60;
        return local.toString("yyyy-MM-ddTHH:mm:ss.zzz") + (minutes < 0 ? "-" : "+") +
               QTime(0, 0).addSecs(std::abs(minutes) * 60).toString("HH:mm");
    };
    const QDateTime started(kDay, QTime(8, 10));
    QCOMPARE(lines[2], (iso(started) + "," + iso(started.addSecs(10)) +
                        ",10000,line-1,ann,2.1.0.9,A002,NG,1," + results::ItemName(1) +
                        ",BaudRate: 9600 bps testing...,no data came back,run-02\r")
                           .toUtf8());
    // In the order shown ("=" sorts before "A"); a field with a comma and
    // quotes is quoted, and a formula stays text.
    QCOMPARE(Column(*window, "Serial"), (QStringList{"=SUM(1)", "A002", "A003", "A004", "A005"}));
    QVERIFY2(lines[1].contains(",'=SUM(1),NG,"), lines[1].constData());
    QVERIFY2(lines[1].endsWith(",\"block differs at byte 3, \"\"7E1\"\" garbled\",run-10\r"),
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
    QCOMPARE(window->OpenedRunId(), "run-04");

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
    window->tvRuns->scrollTo(index);
    const QRect cell = window->tvRuns->visualRect(index);
    QVERIFY(window->tvRuns->viewport()->rect().contains(cell.center()));
    // As a real double-click comes: press, release, then the double-click.
    QTest::mouseClick(window->tvRuns->viewport(), Qt::LeftButton, {}, cell.center());
    QVERIFY(window->OpenedRunId().isEmpty());  // one click only selects
    QTest::mouseDClick(window->tvRuns->viewport(), Qt::LeftButton, {}, cell.center());
    QCOMPARE(window->OpenedRunId(), "run-02");

    QCOMPARE(window->twFaults->rowCount(), 2);
    QCOMPARE(window->twFaults->item(0, 0)->text(), "1");
    QCOMPARE(window->twFaults->item(0, 1)->text(), "connect \u2192 device");
    QCOMPARE(window->twFaults->item(1, 2)->text(), "2");
    QCOMPARE(window->twFaults->item(1, 4)->text(), "0");
    QCOMPARE(window->twFaults->item(0, 5)->text(), "byte 0: sent 0x82, nothing received from there");
    QCOMPARE(window->twItems->item(1, 4)->text(), "no data came back");
    QCOMPARE(window->drawing->State(core::CablePath::DataConnectToDevice), core::PathState::Broken);
    QCOMPARE(window->drawing->State(core::CablePath::DataDeviceToConnect), core::PathState::NotTested);

    // A fault with the bytes that differed.
    window->OpenRun("run-10");
    QCOMPARE(window->twFaults->rowCount(), 2);
    QCOMPARE(window->twFaults->item(1, 1)->text(), "device \u2192 connect");
    QCOMPARE(window->twFaults->item(1, 5)->text(), "byte 3: sent 0x41, received 0x40");
    QCOMPARE(window->drawing->State(core::CablePath::DataDeviceToConnect), core::PathState::Broken);

    // A run that is not there.
    window->OpenRun("no-such-run");
    QVERIFY(window->OpenedRunId().isEmpty());
    QVERIFY(window->txtRun->toPlainText().startsWith("Cannot open run no-such-run: "));
    QVERIFY(!window->drawing->isVisible());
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
    results::Location missing;
    missing.kind = results::Location::Sqlite;
    missing.path = dir.filePath("never/results.db");
    TfrmResults w(missing);
    w.ShowResults();
    QVERIFY2(w.lblStatus->text().startsWith("Cannot read the results in sqlite:"),
             qPrintable(w.lblStatus->text()));
    QVERIFY(!QFileInfo::exists(missing.path));

    results::Location none;
    TfrmResults n(none);
    n.ShowResults();
    QVERIFY(n.lblStatus->text().contains("not stored"));
}

void TestResultsWindow::screenshot() {
    const QString out = qEnvironmentVariable("CABLETEST_SHOTS");
    if (out.isEmpty()) QSKIP("CABLETEST_SHOTS names no folder for the screenshot");
    window->OpenRun("run-04");
    QVERIFY(window->drawing->isVisible());
    QVERIFY(window->grab().save(QDir(out).filePath("results-window.png")));
    window->OpenRun("run-02");
    QVERIFY(window->grab().save(QDir(out).filePath("results-window-data.png")));
}

QTEST_MAIN(TestResultsWindow)
#include "tst_frmresults.moc"
