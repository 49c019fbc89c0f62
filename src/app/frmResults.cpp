#include "frmResults.h"

#include <QAbstractTableModel>
#include <QBarCategoryAxis>
#include <QBarSeries>
#include <QBarSet>
#include <QChart>
#include <QChartView>
#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QFormLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QFile>
#include <QSaveFile>
#include <QLineSeries>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollBar>
#include <QSortFilterProxyModel>
#include <QSplitter>
#include <QTableView>
#include <QTableWidget>
#include <QTextBrowser>
#include <QTimer>
#include <QValueAxis>
#include <QVBoxLayout>
#include <algorithm>
#include <chrono>

#include "cabledrawing.h"
#include "cablepaths.h"
#include "resultsformat.h"
#include "frmMain.h"

namespace {

// The list shows at most this many of the newest runs that match.
constexpr int kListLimit = 1000;
constexpr int kServerPollMs = 10000;
constexpr int kServerRetryMs = 60000;
constexpr int kSortRole = Qt::UserRole;
constexpr int kMaxBars = 8;

enum Column { colStarted, colStation, colOperator, colSerial, colVerdict, colDuration,
              colFailedItem, colStep, colReason, colRunId, colCount };
const char *const kColumnTitles[colCount] = {"Started", "Station",     "Operator", "Serial",
                                             "Verdict", "Duration (s)", "Failed item", "Step",
                                             "Reason",  "Run ID"};

QString ItemName(int item) {
    if (item < 0 || item >= core::kItemCount) return QString();
    return TForm1::IdleCaptions[item];
}

QString LocalTime(const QDateTime &utc) {
    return utc.isValid() ? utc.toLocalTime().toString("yyyy-MM-dd HH:mm:ss") : QString();
}

QDateTime ToDateTime(core::RunRecord::Time t) {
    const qint64 ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC);
}

QString Seconds(qint64 ms) {
    return QString::number(ms / 1000.0, 'f', 1);
}

QColor VerdictColor(core::Verdict v) {
    switch (v) {
        case core::Verdict::OK:
            return QColor(0, 0, 200);
        case core::Verdict::NG:
            return QColor(Qt::red);
        case core::Verdict::Cancelled:
            break;
    }
    return QColor(110, 110, 110);
}

// A step as a chart label: the caption without its " testing..." tail.
QString StepLabel(const QString &step) {
    QString label = step;
    for (const QString &tail : {QString(" testing..."), QString("...")})
        if (label.endsWith(tail)) {
            label.chop(tail.size());
            break;
        }
    return label.trimmed();
}

// A chart label over as many lines as it needs of about 12 characters, so
// that a long step fits under its bar.
QString WrapLabel(const QString &label) {
    const QStringList words = label.toHtmlEscaped().split(' ', Qt::SkipEmptyParts);
    QStringList lines;
    for (const QString &word : words) {
        if (!lines.isEmpty() && lines.last().size() + 1 + word.size() <= 12)
            lines.last() += ' ' + word;
        else
            lines << word;
    }
    return lines.join("<br>");
}

}  // namespace

// The runs of the list as the database gave them; the view sorts through a
// proxy on the raw values of kSortRole.
class TRunsModel : public QAbstractTableModel {
  public:
    using QAbstractTableModel::QAbstractTableModel;

    void SetRows(std::vector<results::RunRow> rows) {
        beginResetModel();
        Rows = std::move(rows);
        endResetModel();
    }
    const results::RunRow &Row(int row) const { return Rows[std::size_t(row)]; }

    int rowCount(const QModelIndex &parent = {}) const override {
        return parent.isValid() ? 0 : int(Rows.size());
    }
    int columnCount(const QModelIndex &parent = {}) const override {
        return parent.isValid() ? 0 : colCount;
    }
    QVariant headerData(int section, Qt::Orientation orientation, int role) const override {
        if (orientation == Qt::Horizontal && role == Qt::DisplayRole && section >= 0 &&
            section < colCount)
            return QString(kColumnTitles[section]);
        return QAbstractTableModel::headerData(section, orientation, role);
    }
    QVariant data(const QModelIndex &index, int role) const override {
        if (!index.isValid() || index.row() >= rowCount()) return {};
        const results::RunRow &r = Row(index.row());
        if (role == Qt::ForegroundRole && index.column() == colVerdict) return VerdictColor(r.verdict);
        if (role == Qt::TextAlignmentRole && index.column() == colDuration)
            return int(Qt::AlignRight | Qt::AlignVCenter);
        if (role != Qt::DisplayRole && role != kSortRole && role != Qt::ToolTipRole) return {};
        const bool sort = role == kSortRole;
        switch (Column(index.column())) {
            case colStarted:
                return sort ? QVariant(r.started) : QVariant(LocalTime(r.started));
            case colStation:
                return r.station;
            case colOperator:
                return r.operatorName;
            case colSerial:
                return r.serial;
            case colVerdict:
                return QString(core::VerdictName(r.verdict));
            case colDuration:
                return sort ? QVariant(r.durationMs) : QVariant(Seconds(r.durationMs));
            case colFailedItem:
                return sort ? QVariant(r.failedItem) : QVariant(ItemName(r.failedItem));
            case colStep:
                return r.failedStep;
            case colReason:
                return r.failedReason;
            case colRunId:
                return r.runId;
            case colCount:
                break;
        }
        return {};
    }

  private:
    std::vector<results::RunRow> Rows;
};

TfrmResults::TfrmResults(const results::Location &location, QWidget *owner)
    : QWidget(owner, Qt::Window), Location(location) {
    BuildForm();
    Watcher = new QFileSystemWatcher(this);
    connect(Watcher, &QFileSystemWatcher::fileChanged, this, [this] { ScheduleRefresh(); });
    connect(Watcher, &QFileSystemWatcher::directoryChanged, this, [this] { ScheduleRefresh(); });
    RefreshTimer = new QTimer(this);
    RefreshTimer->setSingleShot(true);
    RefreshTimer->setInterval(300);
    connect(RefreshTimer, &QTimer::timeout, this, [this] { Refresh(); });
    PollTimer = new QTimer(this);
    PollTimer->setInterval(kServerPollMs);
    connect(PollTimer, &QTimer::timeout, this, [this] {
        if (isVisible()) Refresh();
    });
    if (Location.kind == results::Location::Postgres) PollTimer->start();
}

TfrmResults::~TfrmResults() = default;

results::Location TfrmResults::DefaultLocation() {
    results::Location location;
    location.kind = results::Location::Sqlite;
    location.path = results::DefaultSqlitePath();
    return location;
}

void TfrmResults::BuildForm() {
    setWindowTitle("Results");
    resize(1360, 880);

    // Filters.
    deDay = new QDateEdit(QDate::currentDate());
    deDay->setCalendarPopup(true);
    deDay->setDisplayFormat("yyyy-MM-dd");
    ShownToday = deDay->date();
    cbAllDays = new QCheckBox("All days");
    cbStation = new QComboBox;
    cbStation->addItem("(all stations)");
    cbStation->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    edSerial = new QLineEdit;
    edSerial->setPlaceholderText("serial number");
    edSerial->setClearButtonEnabled(true);
    cbVerdict = new QComboBox;
    cbVerdict->addItem("(all verdicts)");
    for (core::Verdict v : {core::Verdict::OK, core::Verdict::NG, core::Verdict::Cancelled})
        cbVerdict->addItem(core::VerdictName(v));
    btnRefresh = new QPushButton("Refresh");

    auto *filters = new QHBoxLayout;
    filters->addWidget(new QLabel("Day:"));
    filters->addWidget(deDay);
    filters->addWidget(cbAllDays);
    filters->addSpacing(16);
    filters->addWidget(new QLabel("Station:"));
    filters->addWidget(cbStation);
    filters->addSpacing(16);
    filters->addWidget(new QLabel("Serial:"));
    filters->addWidget(edSerial);
    filters->addSpacing(16);
    filters->addWidget(new QLabel("Verdict:"));
    filters->addWidget(cbVerdict);
    filters->addStretch(1);
    filters->addWidget(btnRefresh);

    // Counts and yield.
    auto *counts = new QGroupBox("Counts");
    auto *form = new QFormLayout(counts);
    lblRuns = new QLabel;
    lblOk = new QLabel;
    lblNg = new QLabel;
    lblCancelled = new QLabel;
    lblYield = new QLabel;
    lblYield->setWordWrap(true);
    QFont big = font();
    big.setPointSizeF(big.pointSizeF() * 1.6);
    big.setBold(true);
    for (QLabel *l : {lblRuns, lblOk, lblNg, lblCancelled}) l->setFont(big);
    lblOk->setStyleSheet("color: rgb(0,0,200)");
    lblNg->setStyleSheet("color: red");
    form->addRow("Runs:", lblRuns);
    form->addRow("OK:", lblOk);
    form->addRow("NG:", lblNg);
    form->addRow("Cancelled:", lblCancelled);
    form->addRow("First-pass yield:", lblYield);
    counts->setMaximumWidth(counts->sizeHint().width() + 40);

    // The Pareto chart: bars by count, most frequent first, and the
    // cumulative share as a line on its own 0..100 % axis.
    barSet = new QBarSet("Failures");
    barSet->setColor(QColor(200, 40, 40));
    auto *bars = new QBarSeries;
    bars->append(barSet);
    bars->setLabelsVisible(true);
    bars->setLabelsPosition(QAbstractBarSeries::LabelsInsideEnd);
    cumulative = new QLineSeries;
    cumulative->setName("Cumulative %");
    cumulative->setPointsVisible(true);
    cumulative->setColor(QColor(30, 30, 160));
    Chart = new QChart;
    Chart->addSeries(bars);
    Chart->addSeries(cumulative);
    auto *axisX = new QBarCategoryAxis;
    auto *axisCount = new QValueAxis;
    axisCount->setLabelFormat("%d");
    axisCount->setTitleText("failures");
    auto *axisShare = new QValueAxis;
    axisShare->setRange(0, 100);
    axisShare->setLabelFormat("%d %%");
    axisShare->setTickCount(6);
    Chart->addAxis(axisX, Qt::AlignBottom);
    Chart->addAxis(axisCount, Qt::AlignLeft);
    Chart->addAxis(axisShare, Qt::AlignRight);
    bars->attachAxis(axisX);
    bars->attachAxis(axisCount);
    cumulative->attachAxis(axisX);
    cumulative->attachAxis(axisShare);
    Chart->legend()->setAlignment(Qt::AlignTop);
    Chart->setMargins(QMargins(4, 4, 4, 4));
    chartView = new QChartView(Chart);
    chartView->setRenderHint(QPainter::Antialiasing);
    chartView->setMinimumHeight(260);
    cbPareto = new QComboBox;
    cbPareto->addItems({"by step", "by item"});

    auto *pareto = new QGroupBox("Failures");
    auto *paretoLayout = new QVBoxLayout(pareto);
    auto *paretoTop = new QHBoxLayout;
    paretoTop->addWidget(new QLabel("Pareto of the failures"));
    paretoTop->addWidget(cbPareto);
    paretoTop->addStretch(1);
    paretoLayout->addLayout(paretoTop);
    paretoLayout->addWidget(chartView, 1);

    auto *summary = new QWidget;
    auto *summaryLayout = new QHBoxLayout(summary);
    summaryLayout->setContentsMargins(0, 0, 0, 0);
    summaryLayout->addWidget(counts);
    summaryLayout->addWidget(pareto, 1);

    // The list of runs.
    RunsModel = new TRunsModel(this);
    SortModel = new QSortFilterProxyModel(this);
    SortModel->setSourceModel(RunsModel);
    SortModel->setSortRole(kSortRole);
    SortModel->setDynamicSortFilter(true);
    tvRuns = new QTableView;
    tvRuns->setModel(SortModel);
    tvRuns->setSortingEnabled(true);
    tvRuns->sortByColumn(colStarted, Qt::DescendingOrder);
    tvRuns->setSelectionBehavior(QAbstractItemView::SelectRows);
    tvRuns->setSelectionMode(QAbstractItemView::SingleSelection);
    tvRuns->setEditTriggers(QAbstractItemView::NoEditTriggers);
    tvRuns->verticalHeader()->hide();
    tvRuns->horizontalHeader()->setStretchLastSection(true);
    tvRuns->setWordWrap(false);
    tvRuns->setAlternatingRowColors(true);
    btnExport = new QPushButton("Export CSV ...");
    lblListed = new QLabel;
    auto *runs = new QGroupBox("Runs");
    auto *runsLayout = new QVBoxLayout(runs);
    runsLayout->addWidget(tvRuns, 1);
    auto *runsBottom = new QHBoxLayout;
    runsBottom->addWidget(lblListed, 1);
    runsBottom->addWidget(btnExport);
    runsLayout->addLayout(runsBottom);

    // The opened run.
    // A text box rather than a label: its height does not depend on how the
    // lines wrap, so no line is ever cut off.
    txtRun = new QTextBrowser;
    txtRun->setFrameShape(QFrame::NoFrame);
    txtRun->viewport()->setAutoFillBackground(false);
    txtRun->setFixedHeight(6 * txtRun->fontMetrics().lineSpacing() +
                           2 * int(txtRun->document()->documentMargin()) + 4);
    txtRun->setPlainText("Open a run (double-click or Enter) to see its items.");
    twItems = new QTableWidget(0, 5);
    twItems->setHorizontalHeaderLabels({"Item", "Result", "Time (s)", "Last caption", "Reason"});
    twFaults = new QTableWidget(0, 6);
    twFaults->setHorizontalHeaderLabels(
        {"Item", "Direction", "Attempt", "Written", "Received", "First difference"});
    for (QTableWidget *t : {twItems, twFaults}) {
        t->setEditTriggers(QAbstractItemView::NoEditTriggers);
        t->horizontalHeader()->setStretchLastSection(true);
        t->setWordWrap(false);
    }
    // All six items without scrolling; a few faults, more by scrolling.
    const int rowHeight = twItems->verticalHeader()->defaultSectionSize();
    const int chrome = twItems->horizontalHeader()->sizeHint().height() + 2 * twItems->frameWidth() +
                       twItems->horizontalScrollBar()->sizeHint().height();
    twItems->setMinimumHeight(chrome + core::kItemCount * rowHeight);
    twFaults->setMinimumHeight(chrome + 2 * rowHeight);
    twFaults->verticalHeader()->hide();
    // The items by their index, as the faults name them.
    twItems->setRowCount(core::kItemCount);
    QStringList indices;
    for (int k = 0; k < core::kItemCount; ++k) indices << QString::number(k);
    twItems->setVerticalHeaderLabels(indices);
    drawing = new TCableDrawing;
    auto *run = new QGroupBox("Run");
    auto *runLayout = new QVBoxLayout(run);
    runLayout->addWidget(txtRun);
    runLayout->addWidget(new QLabel("Items:"));
    runLayout->addWidget(twItems);
    runLayout->addWidget(new QLabel("Transfer faults:"));
    runLayout->addWidget(twFaults, 1);
    runLayout->addWidget(drawing);
    drawing->hide();
    run->setMinimumWidth(drawing->minimumSizeHint().width() + 40);

    auto *left = new QSplitter(Qt::Vertical);
    left->addWidget(summary);
    left->addWidget(runs);
    left->setStretchFactor(0, 0);
    left->setStretchFactor(1, 1);
    auto *columns = new QSplitter(Qt::Horizontal);
    columns->addWidget(left);
    columns->addWidget(run);
    columns->setStretchFactor(0, 1);
    columns->setStretchFactor(1, 0);
    columns->setSizes({800, 560});

    lblStatus = new QLabel;
    lblStatus->setWordWrap(true);
    lblStatus->setTextInteractionFlags(Qt::TextSelectableByMouse);

    auto *top = new QVBoxLayout(this);
    top->addLayout(filters);
    top->addWidget(columns, 1);
    top->addWidget(lblStatus);

    ClearRun(QString());

    // Any filter change reads again.
    auto reread = [this] {
        if (!Filling) Refresh();
    };
    connect(deDay, &QDateEdit::dateChanged, this, [this, reread](const QDate &day) {
        if (day == QDate::currentDate()) ShownToday = day;
        reread();
    });
    connect(cbAllDays, &QCheckBox::toggled, this, [this, reread](bool all) {
        deDay->setEnabled(!all);
        reread();
    });
    connect(cbStation, &QComboBox::currentIndexChanged, this, reread);
    connect(cbVerdict, &QComboBox::currentIndexChanged, this, reread);
    connect(edSerial, &QLineEdit::editingFinished, this, reread);
    connect(edSerial, &QLineEdit::textChanged, this, [this, reread](const QString &text) {
        if (text.isEmpty()) reread();  // the clear button
    });
    connect(btnRefresh, &QPushButton::clicked, this, [this] { Refresh(); });
    connect(cbPareto, &QComboBox::currentIndexChanged, this, [this] { FillChart(); });
    connect(btnExport, &QPushButton::clicked, this, [this] { btnExportClick(); });
    // Enter and a double-click both activate a row.
    connect(tvRuns, &QAbstractItemView::activated, this,
            [this](const QModelIndex &index) { OpenRow(index.row()); });
}

void TfrmResults::ShowResults() {
    const bool wasVisible = isVisible();
    show();
    raise();
    activateWindow();
    if (!wasVisible) Refresh();
}

void TfrmResults::ScheduleRefresh() {
    if (isVisible()) RefreshTimer->start();
}

bool TfrmResults::EnsureDb() {
    if (Db) return true;
    if (Location.kind == results::Location::None) {
        lblStatus->setText("Results are not stored (--results-db none): there is nothing to show.");
        return false;
    }
    QString error;
    Db = results::ResultsDb::Open(Location, results::ResultsDb::Mode::ReadOnly, &error);
    WatchFiles();
    if (!Db) {
        lblStatus->setText("Cannot read the results in " + Location.Display() + ": " + error);
        if (Location.kind == results::Location::Postgres) PollTimer->setInterval(kServerRetryMs);
        return false;
    }
    PollTimer->setInterval(kServerPollMs);
    return true;
}

void TfrmResults::DropDb(const QString &error) {
    lblStatus->setText("Cannot read the results in " + Location.Display() + ": " + error);
    Db.reset();
}

void TfrmResults::WatchFiles() {
    if (Location.kind != results::Location::Sqlite) return;
    // The write-ahead log changes with every commit; the file itself at a
    // checkpoint; the folder when either appears.
    const QFileInfo file(Location.path);
    QStringList paths{file.absoluteFilePath(), file.absoluteFilePath() + "-wal", file.absolutePath()};
    const QStringList watched = Watcher->files() + Watcher->directories();
    paths.erase(std::remove_if(paths.begin(), paths.end(),
                               [&](const QString &p) { return watched.contains(p) || !QFileInfo::exists(p); }),
                paths.end());
    if (!paths.isEmpty()) Watcher->addPaths(paths);
}

results::Filter TfrmResults::CurrentFilter(bool forList) const {
    results::Filter filter;
    if (!cbAllDays->isChecked()) filter = results::DayFilter(deDay->date());
    if (cbStation->currentIndex() > 0) filter.station = cbStation->currentText();
    filter.serial = edSerial->text().trimmed();
    if (forList && cbVerdict->currentIndex() > 0) {
        core::Verdict v;
        if (core::ParseVerdict(cbVerdict->currentText().toStdString(), &v)) filter.verdict = v;
    }
    return filter;
}

void TfrmResults::Refresh() {
    RefreshTimer->stop();
    if (!isVisible()) return;  // ShowResults() reads when the window comes up
    // "Today" moves on at midnight when the picker showed today.
    if (deDay->date() == ShownToday && ShownToday != QDate::currentDate()) {
        Filling = true;
        deDay->setDate(QDate::currentDate());
        ShownToday = deDay->date();
        Filling = false;
    }
    if (!EnsureDb()) return;

    QString error;
    QStringList stations;
    if (!Db->ListStations(&stations, &error)) return DropDb(error);
    FillStations(stations);

    results::Summary summary;
    if (!Db->Summarize(CurrentFilter(false), &summary, &error)) return DropDb(error);
    FillSummary(summary);

    std::vector<results::RunRow> rows;
    if (!Db->ListRuns(CurrentFilter(true), kListLimit, &rows, &error)) return DropDb(error);
    const QString selected = OpenedRun;
    const int listed = int(rows.size());
    const bool firstFill = RunsModel->rowCount() == 0;
    RunsModel->SetRows(std::move(rows));
    if (firstFill && listed > 0) tvRuns->resizeColumnsToContents();
    lblListed->setText(listed == kListLimit
                           ? QString("the newest %1 runs that match").arg(listed)
                           : QString("%1 run%2 listed").arg(listed).arg(listed == 1 ? "" : "s"));
    // Keep the opened run selected when it is still listed.
    for (int r = 0; r < SortModel->rowCount(); ++r)
        if (SortModel->index(r, colRunId).data().toString() == selected) {
            tvRuns->selectRow(r);
            break;
        }
    lblStatus->setText("Records from " + Location.Display() + ", read at " +
                       QTime::currentTime().toString("HH:mm:ss") + ".");
}

void TfrmResults::FillStations(const QStringList &stations) {
    QStringList shown;
    for (int i = 1; i < cbStation->count(); ++i) shown << cbStation->itemText(i);
    if (shown == stations) return;
    const QString current = cbStation->currentIndex() > 0 ? cbStation->currentText() : QString();
    Filling = true;
    while (cbStation->count() > 1) cbStation->removeItem(1);
    cbStation->addItems(stations);
    // A station chosen earlier stays chosen, even when no run of it is left.
    if (!current.isEmpty()) {
        if (!stations.contains(current)) cbStation->addItem(current);
        cbStation->setCurrentText(current);
    }
    Filling = false;
}

void TfrmResults::FillSummary(const results::Summary &summary) {
    LastSummary = summary;
    lblRuns->setText(QString::number(summary.runs));
    lblOk->setText(QString::number(summary.ok));
    lblNg->setText(QString::number(summary.ng));
    lblCancelled->setText(QString::number(summary.cancelled));
    if (const std::optional<double> yield = summary.FirstPassYield())
        lblYield->setText(QString("%1 % (%2 of %3 cable%4)")
                              .arg(*yield * 100, 0, 'f', 1)
                              .arg(summary.firstPassOk)
                              .arg(summary.cables)
                              .arg(summary.cables == 1 ? "" : "s"));
    else
        lblYield->setText("none (no cable known by serial number)");
    FillChart();
}

void TfrmResults::FillChart() {
    // The database gives both lists most frequent first.
    QStringList categories;
    QList<qreal> counts;
    auto unique = [&](QString label, int item) {
        if (label.isEmpty()) label = QString("item %1").arg(item);
        if (categories.contains(label)) label += QString(" (item %1)").arg(item);
        return label;
    };
    if (cbPareto->currentIndex() == 1) {
        for (const results::ItemFailures &f : LastSummary.byItem) {
            categories << unique(ItemName(f.item), f.item);
            counts << qreal(f.count);
        }
    } else {
        for (const results::StepFailures &f : LastSummary.byStep) {
            categories << unique(StepLabel(f.step), f.item);
            counts << qreal(f.count);
        }
    }

    // The tail beyond the first bars goes into one last bar.
    if (categories.size() > kMaxBars) {
        qreal rest = 0;
        for (int i = kMaxBars - 1; i < counts.size(); ++i) rest += counts[i];
        const int others = int(categories.size()) - (kMaxBars - 1);
        categories = categories.mid(0, kMaxBars - 1) << QString("%1 others").arg(others);
        counts = counts.mid(0, kMaxBars - 1) << rest;
    }
    ParetoLabels = categories;
    barSet->remove(0, barSet->count());
    barSet->append(counts);
    auto *axisX = qobject_cast<QBarCategoryAxis *>(Chart->axes(Qt::Horizontal).value(0));
    axisX->clear();
    // A few bars have room for their labels over several lines; more bars
    // get their labels slanted.
    const bool slant = categories.size() > 4;
    QStringList labels;
    for (const QString &c : categories) labels << (slant ? c.toHtmlEscaped() : WrapLabel(c));
    axisX->append(labels);
    axisX->setLabelsAngle(slant ? -40 : 0);
    qreal total = 0, max = 0;
    for (qreal c : counts) {
        total += c;
        max = std::max(max, c);
    }
    auto *axisCount = qobject_cast<QValueAxis *>(Chart->axes(Qt::Vertical, Chart->series().value(0)).value(0));
    axisCount->setRange(0, std::max<qreal>(1, max));
    axisCount->setTickCount(int(std::min<qreal>(std::max<qreal>(max, 1), 5)) + 1);
    QList<QPointF> points;
    qreal running = 0;
    for (int i = 0; i < counts.size(); ++i) {
        running += counts[i];
        points << QPointF(i, running * 100 / total);
    }
    cumulative->replace(points);
    Chart->setTitle(total > 0 ? QString("%1 failed item%2, most frequent first")
                                    .arg(qint64(total))
                                    .arg(total == 1 ? "" : "s")
                              : QString("No failures"));
}

QStringList TfrmResults::ParetoCategories() const {
    const auto *axisX = qobject_cast<QBarCategoryAxis *>(Chart->axes(Qt::Horizontal).value(0));
    return axisX && axisX->count() == ParetoLabels.size() ? ParetoLabels : QStringList();
}

void TfrmResults::OpenRow(int row) {
    if (row < 0 || row >= SortModel->rowCount()) return;
    tvRuns->selectRow(row);
    OpenRun(SortModel->index(row, colRunId).data().toString());
}

void TfrmResults::OpenRun(const QString &runId) {
    if (!EnsureDb()) return;
    results::StoredRun run;
    QString error;
    if (!Db->LoadRun(runId, &run, &error)) {
        ClearRun("Cannot open run " + runId + ": " + error);
        return;
    }
    OpenedRun = runId;
    FillRun(run);
}

void TfrmResults::ClearRun(const QString &why) {
    OpenedRun.clear();
    if (!why.isEmpty()) {
        txtRun->setPlainText(why);
    }
    twItems->clearContents();
    twFaults->setRowCount(0);
    drawing->hide();
}

void TfrmResults::FillRun(const results::StoredRun &run) {
    const core::RunRecord &r = run.record;
    auto q = [](const std::string &s) { return QString::fromStdString(s); };
    const QString verdict = r.verdict ? core::VerdictName(*r.verdict) : "no verdict";
    QString cable = "cable not known";
    if (r.cable) {
        cable = r.cable->serial.empty() ? "cable without serial number" : "cable " + q(r.cable->serial);
        if (!r.cable->vid.empty()) cable += QString(" (%1:%2)").arg(q(r.cable->vid), q(r.cable->pid));
    }
    QStringList lines;
    lines << QString("<b>%1</b> &nbsp; run %2").arg(verdict.toHtmlEscaped(), q(r.runId).toHtmlEscaped());
    // The first failed item in one line: what a technician reads first.
    for (const core::ItemRecord &item : r.items) {
        if (item.result != core::ItemResult::Failed) continue;
        QString failed = QString("%1 failed at \"%2\"").arg(ItemName(item.index), q(item.lastCaption));
        if (!item.reason.empty()) failed += ": " + q(item.reason);
        lines << "<span style=\"color:red\">" + failed.toHtmlEscaped() + "</span>";
        break;
    }
    lines << QString("started %1, %2 s, station %3, operator %4, version %5")
                 .arg(LocalTime(ToDateTime(r.started)), Seconds(r.durationMs),
                      q(r.station).toHtmlEscaped(), q(r.operatorName).toHtmlEscaped(),
                      q(r.version).toHtmlEscaped());
    lines << cable.toHtmlEscaped();
    lines << QString("device port %1 = %2, connect port %3 = %4")
                 .arg(q(r.devicePort.name).toHtmlEscaped(),
                      q(r.devicePort.mapsTo).toHtmlEscaped(), q(r.connectPort.name).toHtmlEscaped(),
                      q(r.connectPort.mapsTo).toHtmlEscaped());
    if (r.simulated)
        lines << QString("simulated cable%1")
                     .arg(r.faultSwitches.empty() ? QString()
                                                  : ", fault switches " + q(r.faultSwitches).toHtmlEscaped());
    txtRun->setHtml(lines.join("<br>"));

    auto cell = [](const QString &text, const QColor &color = QColor()) {
        auto *item = new QTableWidgetItem(text);
        item->setToolTip(text);
        if (color.isValid()) item->setForeground(color);
        return item;
    };
    int faults = 0;
    for (int k = 0; k < core::kItemCount; ++k) {
        const core::ItemRecord &item = r.items[k];
        const bool failed = item.result == core::ItemResult::Failed;
        const QColor color = failed ? QColor(Qt::red) : QColor();
        twItems->setItem(k, 0, cell(item.idleCaption.empty() ? ItemName(k) : q(item.idleCaption)));
        twItems->setItem(k, 1, cell(core::ItemResultName(item.result), color));
        twItems->setItem(k, 2, cell(item.result == core::ItemResult::NotRun ? QString() : Seconds(item.durationMs)));
        twItems->setItem(k, 3, cell(q(item.lastCaption), color));
        twItems->setItem(k, 4, cell(q(item.reason), color));
        faults += int(item.faults.size());
    }
    twFaults->setRowCount(faults);
    int row = 0;
    for (int k = 0; k < core::kItemCount; ++k)
        for (const core::TransferFault &f : r.items[k].faults) {
            QString difference;
            if (f.offset >= 0 && f.receivedByte >= 0)
                difference = QString("byte %1: sent 0x%2, received 0x%3")
                                 .arg(f.offset)
                                 .arg(f.expectedByte, 2, 16, QChar('0'))
                                 .arg(f.receivedByte, 2, 16, QChar('0'));
            else if (f.offset >= 0)
                difference = QString("byte %1: sent 0x%2, nothing received from there")
                                 .arg(f.offset)
                                 .arg(f.expectedByte, 2, 16, QChar('0'));
            QTableWidgetItem *itemCell = cell(QString::number(k));
            itemCell->setToolTip(ItemName(k));
            twFaults->setItem(row, 0, itemCell);
            twFaults->setItem(row, 1, cell(f.direction == core::TransferFault::ConnectToDevice
                                               ? "connect \u2192 device"
                                               : "device \u2192 connect"));
            twFaults->setItem(row, 2, cell(QString::number(f.attempt)));
            twFaults->setItem(row, 3, cell(QString::number(f.written)));
            twFaults->setItem(row, 4, cell(QString::number(f.received)));
            twFaults->setItem(row, 5, cell(difference));
            ++row;
        }
    for (QTableWidget *t : {twItems, twFaults}) t->resizeColumnsToContents();

    const auto states = core::CablePathStates(r);
    drawing->SetPorts(q(r.devicePort.name), q(r.connectPort.name));
    drawing->SetStates(states);
    drawing->setVisible(std::any_of(states.begin(), states.end(),
                                    [](core::PathState s) { return s != core::PathState::NotTested; }));
}

bool TfrmResults::ExportCsv(const QString &path, QString *error) const {
    // The rows in the order shown, in the command's CSV.
    std::vector<results::RunRow> rows;
    for (int r = 0; r < SortModel->rowCount(); ++r)
        rows.push_back(RunsModel->Row(SortModel->mapToSource(SortModel->index(r, 0)).row()));
    const QFileInfo folder(QFileInfo(path).absolutePath());
    if (!folder.isDir()) {
        *error = QString(folder.exists() ? "%1 is not a folder" : "the folder %1 does not exist")
                     .arg(folder.filePath());
        return false;
    }
    QSaveFile file(path);
    const QByteArray text = results::RunsCsv(rows);
    if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size() || !file.commit()) {
        *error = file.errorString();
        return false;
    }
    return true;
}

void TfrmResults::btnExportClick() {
    QString path;
    if (AskExportPath) {
        path = AskExportPath();
    } else {
        const QString day = cbAllDays->isChecked() ? "all" : deDay->date().toString("yyyy-MM-dd");
        path = QFileDialog::getSaveFileName(this, "Export CSV",
                                            QDir::home().filePath("results-" + day + ".csv"),
                                            "CSV files (*.csv);;All files (*)");
    }
    if (path.isEmpty()) return;
    QString error;
    if (!ExportCsv(path, &error)) {
        QMessageBox::warning(this, "Export CSV", "Cannot write " + path + ": " + error);
        return;
    }
    lblStatus->setText(QString("Wrote %1 run%2 to %3.")
                           .arg(SortModel->rowCount())
                           .arg(SortModel->rowCount() == 1 ? "" : "s")
                           .arg(path));
}
