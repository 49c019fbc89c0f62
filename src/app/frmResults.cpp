#include "frmResults.h"

#include <QAbstractTableModel>
#include <QAbstractTextDocumentLayout>
#include <QBarCategoryAxis>
#include <QBarSeries>
#include <QBarSet>
#include <QCategoryAxis>
#include <QChart>
#include <QChartView>
#include <QCheckBox>
#include <QComboBox>
#include <QDateEdit>
#include <QDateTimeAxis>
#include <QDir>
#include <QFile>
#include <QFileDialog>
#include <QFileInfo>
#include <QFileSystemWatcher>
#include <QFormLayout>
#include <QGroupBox>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QHelpEvent>
#include <QHorizontalBarSeries>
#include <QLabel>
#include <QLineEdit>
#include <QLineSeries>
#include <QLocale>
#include <QMessageBox>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QSaveFile>
#include <QScreen>
#include <QScrollArea>
#include <QScrollBar>
#include <QSettings>
#include <QSortFilterProxyModel>
#include <QSplitter>
#include <QTabWidget>
#include <QTableView>
#include <QTableWidget>
#include <QTextBrowser>
#include <QThread>
#include <QTimer>
#include <QToolTip>
#include <QVBoxLayout>
#include <QValueAxis>
#include <QWindow>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <mutex>
#include <optional>

#include "cabledrawing.h"
#include "cablepaths.h"
#include "measurementsview.h"
#include "recorder.h"
#include "resultsformat.h"
#include "testplan.h"
#include "timetext.h"

namespace {

// The list shows at most this many of the newest runs that match.
constexpr int kListLimit = 1000;
constexpr int kServerPollMs = 10000;
// A read that has not come back after this long is taken for a database
// that does not answer (a server that stalls, a file another program locks).
constexpr int kStallMs = 5000;
constexpr int kSortRole = Qt::UserRole;
constexpr int kMaxBars = 8;
// The yield chart of one day or of all days covers the two weeks up to it;
// a range is shown whole up to a year (its last year beyond that).
constexpr int kTrendDays = 14;
constexpr int kMaxTrendDays = 366;
constexpr int kMaxSlot = 16;
// The size the window asks for where the screen has room.
constexpr QSize kPreferredSize(1280, 840);

enum Column { colStarted, colStation, colOperator, colSerial, colVerdict, colDuration,
              colFailedItem, colStep, colReason, colRunId, colCount };
const char *const kColumnTitles[colCount] = {"Started", "Station",     "Operator", "Serial",
                                             "Verdict", "Duration (s)", "Failed item", "Step",
                                             "Reason",  "Run ID"};

// What an item checks, and its short name for charts and lists.
QString ItemName(int item) {
    return QString::fromStdString(core::ItemName(item));
}

QString ItemShortName(int item) {
    return QString::fromStdString(core::ItemShortName(item));
}

// A count as the locale writes it: "1,000,000" in English, "1.000.000" in
// German.
QString Count(qint64 n) {
    return QLocale().toString(n);
}

QString Percent(double share) {
    return QLocale().toString(share * 100, 'f', 1) + " %";
}

QColor VerdictColor(core::Verdict v) {
    switch (v) {
        case core::Verdict::OK:
            return QColor(0, 0, 200);
        case core::Verdict::NG:
            return QColor(Qt::red);
        case core::Verdict::Cancelled:
        case core::Verdict::Error:
            break;
    }
    return QColor(110, 110, 110);
}

// The step of a round axis for counts up to `max`: 1, 2 or 5 times a power
// of ten, with at most `ticks` steps to the top.
qint64 RoundStep(qint64 max, int ticks) {
    for (qint64 unit = 1;; unit *= 10)
        for (qint64 m : {1, 2, 5})
            if (max <= ticks * m * unit) return m * unit;
}

// "Cannot read the results in WHERE: WHY", naming WHERE once: the database's
// own messages often begin with it.
QString ReadError(const QString &where, QString error) {
    if (error.startsWith(where + ": ")) error = error.mid(where.size() + 2);
    if (error.contains(where)) return error.left(1).toUpper() + error.mid(1);
    return "Cannot read the results in " + where + ": " + error;
}

}  // namespace

// ------------------------------------------------------------ the reader

// What one read of the database found, for the filter it was asked with.
struct TResultsAnswer {
    quint64 serial = 0;
    bool ok = false;
    QString error;        // why nothing could be read
    bool local = false;   // read from this station's own copy: the server did not answer
    QString serverError;  // why the server was not read
    qint64 waiting = -1;  // records of the own copy waiting to be sent; -1 not known
    QString queue;        // the own copy's outbox for a person: "12 records wait: ..."
    bool queueTrouble = false;  // forwarding failed, or records were set aside
    QStringList stations;
    results::Summary summary;
    std::vector<results::RunRow> rows;
    std::vector<results::DayYield> trend;
    std::pair<QDate, QDate> trendDays;  // the days asked for
    std::vector<results::StoredEvent> events;  // the audit trail of the days and station
    std::vector<results::PartYield> parts;     // each part number's figures (any part)
    bool measured = false;                     // `measurements` were read
    TMeasurementsData measurements;
};

struct TRunAnswer {
    quint64 serial = 0;
    QString runId;
    bool ok = false;
    QString error;
    results::StoredRun run;
};

// Reads the database in a thread of its own, one request at a time, and
// hands each answer to the window's thread. A request not yet started is
// replaced by a newer one of its kind, and a read whose request has been
// replaced stops between its queries. A Qt SQL connection belongs to the
// thread that opened it: every connection here is opened, used and closed
// in this thread.
class TResultsReader : public QThread {
  public:
    struct Query {
        quint64 serial = 0;
        results::Filter summary, list;
        std::pair<QDate, QDate> trendDays;  // the yield per day, first and last day
        // The measurements view, read only while it is on show.
        std::optional<TMeasurementsQuery> measurements;
    };

    TResultsReader(results::Location where, QObject *receiver,
                   std::function<void(const TResultsAnswer &)> onAnswer,
                   std::function<void(const TRunAnswer &)> onRun)
        : Where(std::move(where)), Receiver(receiver), OnAnswer(std::move(onAnswer)),
          OnRun(std::move(onRun)) {
        // The file every record is committed to first when a server is the
        // target (see results::RecorderConfig).
        if (Where.kind == results::Location::Postgres) {
            LocalCopy.kind = results::Location::Sqlite;
            LocalCopy.path = results::DefaultSqlitePath();
        }
    }

    void Ask(const Query &query) {
        std::lock_guard lock(Mutex);
        PendingQuery = query;
        Wake.notify_all();
    }
    void Load(quint64 serial, const QString &runId) {
        std::lock_guard lock(Mutex);
        PendingRun = {serial, runId};
        Wake.notify_all();
    }
    // No answer is handed over after this; the thread ends once its read in
    // progress, if any, comes back.
    void Stop() {
        std::lock_guard lock(Mutex);
        Stopped = true;
        Wake.notify_all();
    }

    ~TResultsReader() override {
        // Called once the thread has ended (QThread::wait or its finished
        // signal); taking Mutex orders its last writes before what the
        // members' destructors read.
        std::lock_guard lock(Mutex);
    }

  protected:
    void run() override {
        for (;;) {
            std::unique_lock lock(Mutex);
            Wake.wait(lock, [this] { return Stopped || PendingRun || PendingQuery; });
            if (Stopped) break;
            if (PendingRun) {
                const auto [serial, runId] = *PendingRun;
                PendingRun.reset();
                lock.unlock();
                TRunAnswer answer = LoadRun(runId);
                answer.serial = serial;
                Deliver([onRun = OnRun, answer] {
                    TakenOver();
                    onRun(answer);
                });
                continue;
            }
            const Query query = *PendingQuery;
            PendingQuery.reset();
            lock.unlock();
            TResultsAnswer answer = Read(query);
            if (!Superseded())
                Deliver([onAnswer = OnAnswer, answer] {
                    TakenOver();
                    onAnswer(answer);
                });
        }
        Primary.reset();
        Local.reset();
        // Last under Mutex: what the thread did is seen by the destructor
        // (see ~TResultsReader), also by a thread checker.
        std::lock_guard lock(Mutex);
    }

  private:
    // Qt passes a queued call to the receiver's thread under locks of its
    // own, which a thread checker cannot see in a Qt not built for it. The
    // call and what it holds are made under HandOver() and the receiver takes
    // HandOver() before it reads any of it (TakenOver), so that the order is
    // also visible through a lock of ours.
    static std::mutex &HandOver() {
        static std::mutex handOver;
        return handOver;
    }
    static void TakenOver() { std::lock_guard taken(HandOver()); }

    template <class F>
    void Deliver(F f) {
        std::lock_guard lock(Mutex);
        std::lock_guard handOver(HandOver());
        if (!Stopped) QMetaObject::invokeMethod(Receiver, std::move(f), Qt::QueuedConnection);
    }

    bool Superseded() {
        std::lock_guard lock(Mutex);
        return Stopped || PendingQuery.has_value();
    }

    // The events of the filter's days, station and slot.
    static bool ReadEvents(results::ResultsDb &db, const results::Filter &f, TResultsAnswer *answer,
                           QString *error) {
        results::EventFilter events;
        events.since = f.since;
        events.until = f.until;
        events.station = f.station;
        events.slot = f.slot;
        return db.ListEvents(events, &answer->events, error);
    }

    // Each part number's figures, whichever part the filter picks, so that
    // the list to pick from stays whole.
    static bool ReadParts(results::ResultsDb &db, results::Filter f, TResultsAnswer *answer,
                          QString *error) {
        f.partNumber.clear();
        return db.SummarizeByPart(f, &answer->parts, error);
    }

    // The stations, the summary and the list from `db` (opened when it is
    // not). False with the reason; the connection is dropped then, so that
    // the next read opens it afresh.
    bool ReadFrom(std::unique_ptr<results::ResultsDb> &db, const results::Location &where,
                  const Query &query, TResultsAnswer *answer, QString *error) {
        if (!db) db = results::ResultsDb::Open(where, results::ResultsDb::Mode::ReadOnly, error);
        if (!db) return false;
        const bool ok =
            db->ListStations(&answer->stations, error) && !Superseded() &&
            db->Summarize(query.summary, &answer->summary, error) &&
            db->CountPartialRuns(query.summary, &answer->summary.partialRuns, error) &&
            !Superseded() && db->ListRuns(query.list, kListLimit, &answer->rows, error) &&
            !Superseded() && ReadEvents(*db, query.summary, answer, error) && !Superseded() &&
            ReadParts(*db, query.summary, answer, error) && !Superseded() &&
            db->YieldByDay(query.summary, query.trendDays.first, query.trendDays.second,
                           &answer->trend, error, [this] { return Superseded(); }) &&
            (!query.measurements ||
             (!Superseded() && ReadMeasurements(*db, query.summary, *query.measurements,
                                                &answer->measurements, error)));
        answer->measured = ok && query.measurements;
        answer->trendDays = query.trendDays;
        if (!ok) db.reset();
        return ok;
    }

    TResultsAnswer Read(const Query &query) {
        TResultsAnswer answer;
        answer.serial = query.serial;
        if (Where.kind == results::Location::None) {
            answer.error = "Results are not stored (--results-db none): there is nothing to show.";
            return answer;
        }
        QString error;
        if (ReadFrom(Primary, Where, query, &answer, &error)) {
            answer.ok = true;
            UsingLocal = false;
        } else if (Where.kind == results::Location::Postgres && !Superseded()) {
            // The server cannot be read: this station's own copy can.
            answer = TResultsAnswer{};
            answer.serial = query.serial;
            answer.trendDays = query.trendDays;
            answer.serverError = error;
            QString why;
            if (ReadFrom(Local, LocalCopy, query, &answer, &why)) {
                answer.ok = answer.local = UsingLocal = true;
            } else {
                answer.error = error;
            }
        } else {
            answer.error = error;
        }
        // What waits in the own copy to be sent to the server.
        if (Where.kind == results::Location::Postgres && !Superseded()) {
            // With why forwarding last failed and the records set aside.
            QString why;
            results::QueueState queue;
            if (results::ReadQueueState(LocalCopy.path, &queue, &why)) {
                answer.waiting = queue.waiting;
                answer.queue = results::DescribeQueue(queue);
                answer.queueTrouble = !queue.lastError.isEmpty() || queue.setAside > 0;
            } else {
                answer.queue = why;
                answer.queueTrouble = true;
            }
        } else if (Where.kind == results::Location::Sqlite && !Superseded()) {
            // Messages to the factory wait in the file itself; its records
            // are its own, so none of them waits.
            QString why;
            results::QueueState all;
            if (results::ReadQueueState(Where.path, &all, &why)) {
                results::QueueState queue;
                queue.messagesWaiting = all.messagesWaiting;
                queue.messagesSetAside = all.messagesSetAside;
                queue.messageError = all.messageError;
                queue.messageErrorAt = all.messageErrorAt;
                answer.queue = results::DescribeQueue(queue);
                answer.queueTrouble = !queue.messageError.isEmpty() || queue.messagesSetAside > 0;
            } else {
                answer.queue = why;
                answer.queueTrouble = true;
            }
        }
        return answer;
    }

    TRunAnswer LoadRun(const QString &runId) {
        TRunAnswer answer;
        answer.runId = runId;
        std::unique_ptr<results::ResultsDb> &db = UsingLocal ? Local : Primary;
        const results::Location &where = UsingLocal ? LocalCopy : Where;
        if (Where.kind == results::Location::None) {
            answer.error = "results are not stored";
            return answer;
        }
        if (!db) db = results::ResultsDb::Open(where, results::ResultsDb::Mode::ReadOnly, &answer.error);
        if (!db) return answer;
        answer.ok = db->LoadRun(runId, &answer.run, &answer.error);
        return answer;
    }

    const results::Location Where;
    results::Location LocalCopy;
    QObject *const Receiver;
    const std::function<void(const TResultsAnswer &)> OnAnswer;
    const std::function<void(const TRunAnswer &)> OnRun;

    std::mutex Mutex;
    std::condition_variable Wake;
    std::optional<Query> PendingQuery;               // guarded by Mutex
    std::optional<std::pair<quint64, QString>> PendingRun;  // guarded by Mutex
    bool Stopped = false;                            // guarded by Mutex

    // Used only in this thread.
    std::unique_ptr<results::ResultsDb> Primary, Local;
    bool UsingLocal = false;
};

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
        // A run without a failed item shows none.
        if (role == Qt::ToolTipRole && index.column() == colFailedItem)
            return r.failedItem < 0 ? QString() : ItemName(r.failedItem);
        if (role != Qt::DisplayRole && role != kSortRole && role != Qt::ToolTipRole) return {};
        const bool sort = role == kSortRole;
        switch (Column(index.column())) {
            case colStarted:
                return sort ? QVariant(r.started) : QVariant(results::LocalText(r.started));
            case colStation:
                return r.station;
            case colOperator:
                return r.operatorName;
            case colSerial:
                return r.serial;
            case colVerdict:
                return QString(core::VerdictName(r.verdict)) + (r.partialPlan ? " (partial)" : "");
            case colDuration:
                return sort ? QVariant(r.durationMs) : QVariant(results::SecondsText(r.durationMs));
            case colFailedItem:
                if (sort) return r.failedItem;
                return r.failedItem < 0 ? QString() : ItemShortName(r.failedItem);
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
    connect(RefreshTimer, &QTimer::timeout, this, [this] {
        WatchFiles();
        if (FileState() != AskedFileState) Refresh();
    });
    PollTimer = new QTimer(this);
    PollTimer->setInterval(kServerPollMs);
    connect(PollTimer, &QTimer::timeout, this, [this] {
        if (isVisible()) Refresh();
    });
    if (Location.kind == results::Location::Postgres) PollTimer->start();
    StallTimer = new QTimer(this);
    StallTimer->setSingleShot(true);
    StallTimer->setInterval(kStallMs);
    connect(StallTimer, &QTimer::timeout, this, [this] { ServerStalled(); });

    Reader = new TResultsReader(
        Location, this, [this](const TResultsAnswer &answer) { TakeAnswer(answer); },
        [this](const TRunAnswer &answer) { TakeRun(answer); });
    Reader->start();
}

TfrmResults::~TfrmResults() {
    if (isVisible()) SaveGeometry();
    Reader->Stop();
    // A reader still waiting for a database that does not answer is left to
    // end on its own: neither the window nor the program waits for it.
    if (Reader->wait(QDeadlineTimer(200)))
        delete Reader;
    else
        connect(Reader, &QThread::finished, Reader, &QObject::deleteLater);
}

results::Location TfrmResults::DefaultLocation() {
    results::Location location;
    location.kind = results::Location::Sqlite;
    location.path = results::DefaultSqlitePath();
    return location;
}

std::unique_ptr<QSettings> TfrmResults::UserSettings() {
    return std::make_unique<QSettings>(QSettings::NativeFormat, QSettings::UserScope, "cabletest",
                                       "windows");
}

QString TfrmResults::Where() const {
    return Location.Display();
}

void TfrmResults::BuildForm() {
    setWindowTitle("Results");
    QLayout *filters = BuildFilters();
    QWidget *summary = BuildSummary();
    QWidget *runs = BuildRunList();
    QWidget *run = BuildRunPane();

    auto *left = new QSplitter(Qt::Vertical);
    left->addWidget(summary);
    left->addWidget(runs);
    left->setStretchFactor(0, 0);
    left->setStretchFactor(1, 1);
    left->setChildrenCollapsible(false);
    left->setSizes({420, 300});  // the chart a little taller than it needs, the list the rest
    auto *columns = new QSplitter(Qt::Horizontal);
    columns->addWidget(left);
    columns->addWidget(run);
    columns->setStretchFactor(0, 1);
    columns->setStretchFactor(1, 0);
    columns->setChildrenCollapsible(false);

    QLayout *statusLine = BuildStatusLine();

    auto *top = new QVBoxLayout(this);
    top->addLayout(filters);
    top->addWidget(columns, 1);
    top->addLayout(statusLine);

    ClearRun(QString());
    ClearShown();

    ConnectControls();
}

QLayout *TfrmResults::BuildFilters() {
    auto dateEdit = [] {
        auto *edit = new QDateEdit(QDate::currentDate());
        edit->setCalendarPopup(true);
        edit->setDisplayFormat("yyyy-MM-dd");
        return edit;
    };
    deDay = dateEdit();
    ShownToday = deDay->date();
    cbRange = new QCheckBox("&to");
    cbRange->setToolTip("A range of days: from the first date to the second, both included");
    deTo = dateEdit();
    // Shown with a range only: its room goes to the serial number box else.
    deTo->hide();
    cbAllDays = new QCheckBox("&All days");
    cbStation = new QComboBox;
    cbStation->addItem("(all stations)");
    cbStation->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    // The slots a station may have; those the records name carry the name.
    cbSlot = new QComboBox;
    cbSlot->addItem("(all slots)", 0);
    for (int n = 1; n <= kMaxSlot; ++n) cbSlot->addItem(QString::number(n), n);
    cbSlot->setSizeAdjustPolicy(QComboBox::AdjustToContents);
    edSerial = new QLineEdit;
    edSerial->setPlaceholderText("serial number");
    edSerial->setClearButtonEnabled(true);
    edSerial->setMinimumWidth(edSerial->fontMetrics().horizontalAdvance("serial number") + 24);
    cbVerdict = new QComboBox;
    cbVerdict->addItem("(all verdicts)");
    for (core::Verdict v : {core::Verdict::OK, core::Verdict::NG, core::Verdict::Cancelled,
                            core::Verdict::Error})
        cbVerdict->addItem(core::VerdictName(v));
    btnRefresh = new QPushButton("Refresh");

    auto *filters = new QHBoxLayout;
    filters->addWidget(new QLabel("Day:"));
    filters->addWidget(deDay);
    filters->addWidget(cbRange);
    filters->addWidget(deTo);
    filters->addWidget(cbAllDays);
    filters->addSpacing(8);
    filters->addWidget(new QLabel("Station:"));
    filters->addWidget(cbStation);
    filters->addSpacing(8);
    filters->addWidget(new QLabel("Slot:"));
    filters->addWidget(cbSlot);
    filters->addSpacing(8);
    filters->addWidget(new QLabel("Serial:"));
    filters->addWidget(edSerial, 1);
    filters->addSpacing(8);
    filters->addWidget(new QLabel("Verdict:"));
    filters->addWidget(cbVerdict);
    filters->addStretch(1);
    filters->addWidget(btnRefresh);
    return filters;
}

// Counts and yield, each figure wide enough for a billion written as
// the locale writes it.
QGroupBox *TfrmResults::BuildCounts() {
    auto *counts = new QGroupBox("Counts");
    auto *form = new QFormLayout(counts);
    form->setFieldGrowthPolicy(QFormLayout::AllNonFixedFieldsGrow);
    lblRuns = new QLabel;
    lblOk = new QLabel;
    lblNg = new QLabel;
    lblCancelled = new QLabel;
    lblYield = new QLabel;
    lblYieldCables = new QLabel;
    QFont big = font();
    big.setPointSizeF(big.pointSizeF() * 1.6);
    big.setBold(true);
    const int figureWidth = QFontMetrics(big).horizontalAdvance(Count(1'000'000'000)) + 4;
    for (QLabel *l : {lblRuns, lblOk, lblNg, lblCancelled, lblYield}) {
        l->setFont(big);
        l->setMinimumWidth(figureWidth);
        l->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    }
    lblOk->setStyleSheet("color: rgb(0,0,200)");
    lblNg->setStyleSheet("color: red");
    lblYieldCables->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    lblYieldCables->setMinimumWidth(
        fontMetrics().horizontalAdvance(Count(1'000'000'000) + " of " + Count(1'000'000'000) + " cables") + 4);
    form->addRow("Runs:", lblRuns);
    form->addRow("OK:", lblOk);
    form->addRow("NG:", lblNg);
    form->addRow("Cancelled:", lblCancelled);
    form->addRow("First-pass yield:", lblYield);
    form->addRow(lblYieldCables);
    counts->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    return counts;
}

// The Pareto chart: made afresh for every answer (see BuildChart).
QWidget *TfrmResults::BuildPareto() {
    Chart = new QChart;
    Chart->legend()->setAlignment(Qt::AlignTop);
    Chart->setMargins(QMargins(4, 4, 4, 4));
    chartView = new QChartView(Chart);
    chartView->setRenderHint(QPainter::Antialiasing);
    chartView->setMinimumSize(320, 260);
    chartView->viewport()->installEventFilter(this);
    chartView->installEventFilter(this);
    cbPareto = new QComboBox;
    cbPareto->addItems({"by step", "by item"});

    auto *pareto = new QWidget;
    auto *paretoLayout = new QVBoxLayout(pareto);
    auto *paretoTop = new QHBoxLayout;
    paretoTop->addWidget(new QLabel("Pareto of the failures"));
    paretoTop->addWidget(cbPareto);
    paretoTop->addStretch(1);
    paretoLayout->addLayout(paretoTop);
    paretoLayout->addWidget(chartView, 1);
    return pareto;
}

// The first-pass yield of each day over the range, so that a trend shows.
QWidget *TfrmResults::BuildYieldChart() {
    YieldChart = new QChart;
    YieldChart->legend()->hide();
    YieldChart->setMargins(QMargins(4, 4, 4, 4));
    yieldLine = new QLineSeries;
    yieldLine->setName("First-pass yield");
    yieldLine->setPointsVisible(true);
    yieldLine->setColor(QColor(0, 0, 200));
    yieldLine->setMarkerSize(7);
    YieldChart->addSeries(yieldLine);
    auto *axisDays = new QDateTimeAxis;
    axisDays->setFormat("MM-dd");
    auto *axisYield = new QValueAxis;
    axisYield->setRange(0, 100);
    axisYield->setTickCount(6);
    axisYield->setLabelFormat("%d %");
    YieldChart->addAxis(axisDays, Qt::AlignBottom);
    YieldChart->addAxis(axisYield, Qt::AlignLeft);
    yieldLine->attachAxis(axisDays);
    yieldLine->attachAxis(axisYield);
    yieldView = new QChartView(YieldChart);
    yieldView->setRenderHint(QPainter::Antialiasing);
    yieldView->setMinimumSize(320, 260);
    return yieldView;
}

// The charts share one place: the failures, or the yield day by day.
QWidget *TfrmResults::BuildCharts() {
    tabCharts = new QTabWidget;
    tabCharts->addTab(BuildPareto(), "&Failures");
    tabCharts->addTab(BuildYieldChart(), "&Yield per day");
    tabCharts->addTab(BuildEvents(), "&Events");
    tabCharts->addTab(BuildParts(), "By &part");
    measurements = new TMeasurementsView;
    tabCharts->addTab(measurements, "&Measurements");
    // Read when it is on show, and again for another pick.
    connect(measurements, &TMeasurementsView::QueryChanged, this, [this] {
        if (isVisible()) Ask();
    });
    connect(tabCharts, &QTabWidget::currentChanged, this, [this] {
        if (tabCharts->currentWidget() == measurements && isVisible()) Ask();
    });
    return tabCharts;
}

// The figures of each part number; a row picked filters everything by it.
QWidget *TfrmResults::BuildParts() {
    twParts = new QTableWidget(0, 6);
    twParts->setObjectName("twParts");
    twParts->setHorizontalHeaderLabels(
        {"Part number", "Runs", "OK", "NG", "First-pass yield", "Partial plan"});
    twParts->verticalHeader()->hide();
    twParts->setEditTriggers(QAbstractItemView::NoEditTriggers);
    twParts->setSelectionBehavior(QAbstractItemView::SelectRows);
    twParts->setSelectionMode(QAbstractItemView::SingleSelection);
    twParts->horizontalHeader()->setStretchLastSection(true);
    connect(twParts, &QTableWidget::itemSelectionChanged, this, [this] {
        if (Filling) return;
        const QList<QTableWidgetItem *> picked = twParts->selectedItems();
        const QString part = picked.isEmpty() || picked[0]->row() == 0
                                 ? QString()
                                 : twParts->item(picked[0]->row(), 0)->text();
        if (part == PartFilter) return;
        PartFilter = part;
        // Said where it shows whichever tab is in front; the filter row has
        // no room left at 1024 pixels, nor has the tab bar.
        gbRuns->setTitle(part.isEmpty() ? QString("Runs")
                                        : "Runs of part " + results::TerminalText(part));
        gbRuns->setToolTip(part.isEmpty() ? QString()
                                          : "Picked in the \"By part\" tab; \"(all parts)\" "
                                            "there shows every part");
        FilterChanged();
    });
    return twParts;
}

void TfrmResults::ShowParts(const std::vector<results::PartYield> &parts) {
    const bool filling = std::exchange(Filling, true);
    twParts->clearSelection();
    twParts->setRowCount(int(parts.size()) + 1);
    auto put = [this](int row, const QStringList &cells) {
        for (int c = 0; c < int(cells.size()); ++c) {
            auto *item = new QTableWidgetItem(results::TerminalText(cells[c]));
            if (c > 0) item->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
            twParts->setItem(row, c, item);
        }
    };
    put(0, {"(all parts)", "", "", "", "", ""});
    int chosen = 0;
    for (int r = 0; r < int(parts.size()); ++r) {
        const results::Summary &s = parts[std::size_t(r)].summary;
        const std::optional<double> yield = s.FirstPassYield();
        put(r + 1, {parts[std::size_t(r)].partNumber, QString::number(s.runs),
                    QString::number(s.ok), QString::number(s.ng),
                    yield ? QString("%1 % (%2 of %3)")
                                .arg(*yield * 100.0, 0, 'f', 1)
                                .arg(s.firstPassOk)
                                .arg(s.cables)
                          : QString("\u2013"),
                    QString::number(s.partialRuns)});
        if (parts[std::size_t(r)].partNumber == PartFilter) chosen = r + 1;
    }
    twParts->selectRow(chosen);
    twParts->resizeColumnsToContents();
    Filling = filling;
}

// The audit trail of the days and station chosen, oldest first: what
// changed the meaning of an OK.
QWidget *TfrmResults::BuildEvents() {
    twEvents = new QTableWidget(0, 8);
    twEvents->setObjectName("twEvents");
    twEvents->setHorizontalHeaderLabels(
        {"Time", "Station", "Slot", "User", "Kind", "Old", "New", "Detail"});
    twEvents->verticalHeader()->hide();
    twEvents->setEditTriggers(QAbstractItemView::NoEditTriggers);
    twEvents->setSelectionBehavior(QAbstractItemView::SelectRows);
    twEvents->horizontalHeader()->setStretchLastSection(true);
    return twEvents;
}

void TfrmResults::ShowEvents(const std::vector<results::StoredEvent> &events) {
    twEvents->setRowCount(int(events.size()));
    auto text = [](const std::string &s) { return QString::fromStdString(s); };
    for (int r = 0; r < int(events.size()); ++r) {
        const core::AuditEvent &e = events[std::size_t(r)].event;
        const QStringList cells{results::LocalText(results::ToDateTime(e.time)),
                                text(e.station),
                                e.slot > 0 ? QString::number(e.slot) : QString(),
                                text(e.user),
                                core::AuditKindText(e.kind),
                                text(e.oldValue),
                                text(e.newValue),
                                text(e.detail)};
        for (int c = 0; c < int(cells.size()); ++c) {
            auto *item = new QTableWidgetItem(results::TerminalText(cells[c]));
            item->setToolTip(cells[c]);
            twEvents->setItem(r, c, item);
        }
    }
    twEvents->resizeColumnsToContents();
}

// Each slot's figures, shown where runs have slots: a slot far below the
// station's yield (a worn fixture) is marked red.
void TfrmResults::BuildSlots() {
    gbSlots = new QGroupBox("By slot");
    twSlots = new QTableWidget(0, 4);
    twSlots->setObjectName("twSlots");
    twSlots->setHorizontalHeaderLabels({"Slot", "Runs", "NG", "First-pass yield"});
    twSlots->verticalHeader()->hide();
    twSlots->setEditTriggers(QAbstractItemView::NoEditTriggers);
    twSlots->setSelectionMode(QAbstractItemView::NoSelection);
    twSlots->horizontalHeader()->setSectionResizeMode(QHeaderView::ResizeToContents);
    twSlots->setWordWrap(false);
    // Rows of one line each: eight slots without scrolling where the
    // screen allows.
    twSlots->verticalHeader()->setMinimumSectionSize(fontMetrics().height() + 4);
    twSlots->verticalHeader()->setDefaultSectionSize(fontMetrics().height() + 6);
    auto *slotsLayout = new QVBoxLayout(gbSlots);
    slotsLayout->addWidget(twSlots);
    gbSlots->setSizePolicy(QSizePolicy::Fixed, QSizePolicy::Preferred);
    gbSlots->hide();
}

// The counts over the figures of each slot, and the charts beside them: a
// station of many slots still leaves the Run pane room on a screen 1280
// wide.
QWidget *TfrmResults::BuildSummary() {
    QGroupBox *counts = BuildCounts();
    QWidget *charts = BuildCharts();
    BuildSlots();
    auto *figures = new QVBoxLayout;
    figures->setContentsMargins(0, 0, 0, 0);
    figures->addWidget(counts);
    figures->addWidget(gbSlots, 1);
    figures->addStretch(0);
    auto *summary = new QWidget;
    auto *summaryLayout = new QHBoxLayout(summary);
    summaryLayout->setContentsMargins(0, 0, 0, 0);
    summaryLayout->addLayout(figures);
    summaryLayout->addWidget(charts, 1);
    return summary;
}

// The list of runs.
QWidget *TfrmResults::BuildRunList() {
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
    tvRuns->horizontalHeader()->setStretchLastSection(false);  // a long run ID scrolls, whole
    tvRuns->setWordWrap(false);
    tvRuns->setAlternatingRowColors(true);
    tvRuns->setMinimumHeight(120);
    btnExport = new QPushButton("Export CSV ...");
    lblListed = new QLabel;
    auto *runs = gbRuns = new QGroupBox("Runs");
    auto *runsLayout = new QVBoxLayout(runs);
    runsLayout->addWidget(tvRuns, 1);
    auto *runsBottom = new QHBoxLayout;
    runsBottom->addWidget(lblListed, 1);
    runsBottom->addWidget(btnExport);
    runsLayout->addLayout(runsBottom);
    return runs;
}

// The opened run.
QWidget *TfrmResults::BuildRunPane() {
    // A text box rather than a label: it takes the height its lines need,
    // however they wrap, so no line is ever cut off.
    txtRun = new QTextBrowser;
    txtRun->setFrameShape(QFrame::NoFrame);
    txtRun->viewport()->setAutoFillBackground(false);
    txtRun->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    txtRun->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    txtRun->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    connect(txtRun->document()->documentLayout(), &QAbstractTextDocumentLayout::documentSizeChanged,
            txtRun, [this](const QSizeF &size) {
                const int height = int(std::ceil(size.height())) + 2 * txtRun->frameWidth();
                if (txtRun->height() != height) txtRun->setFixedHeight(height);
            });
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
    twItems->setMaximumHeight(chrome + core::kItemCount * rowHeight);
    twFaults->setMinimumHeight(chrome + rowHeight);
    twFaults->verticalHeader()->hide();
    // The items by their index, as the faults name them.
    twItems->setRowCount(core::kItemCount);
    QStringList indices;
    for (int k = 0; k < core::kItemCount; ++k) indices << QString::number(k);
    twItems->setVerticalHeaderLabels(indices);
    drawing = new TCableDrawing;
    // The run's parts keep their heights; where the screen is lower than
    // they are together, the pane scrolls.
    auto *runParts = new QWidget;
    auto *runLayout = new QVBoxLayout(runParts);
    runLayout->setContentsMargins(0, 0, 0, 0);
    runLayout->addWidget(txtRun);
    btnRelease = new QPushButton("Release ...");
    btnRelease->setToolTip("An engineer lifts the retest limit of this run's cable");
    btnRelease->setEnabled(false);
    btnRelease->hide();
    connect(btnRelease, &QPushButton::clicked, this, &TfrmResults::btnReleaseClick);
    lblRelease = new QLabel;
    lblRelease->setWordWrap(true);
    auto *releaseLine = new QHBoxLayout;
    releaseLine->addWidget(btnRelease);
    releaseLine->addWidget(lblRelease, 1);
    runLayout->addLayout(releaseLine);
    runLayout->addWidget(new QLabel("Items:"));
    runLayout->addWidget(twItems);
    runLayout->addWidget(new QLabel("Transfer faults:"));
    runLayout->addWidget(twFaults, 1);
    twMeasurements = NewRunMeasurementsTable();
    twMeasurements->setMinimumHeight(chrome + 4 * rowHeight);
    runLayout->addWidget(new QLabel("Measurements:"));
    runLayout->addWidget(twMeasurements, 2);
    runLayout->addWidget(drawing);
    drawing->hide();
    auto *runScroll = new QScrollArea;
    runScroll->setWidget(runParts);
    runScroll->setWidgetResizable(true);
    runScroll->setFrameShape(QFrame::NoFrame);
    runScroll->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    auto *run = new QGroupBox("Run");
    auto *runBox = new QVBoxLayout(run);
    runBox->addWidget(runScroll);
    run->setMinimumWidth(drawing->minimumSizeHint().width() + 24 +
                         runScroll->verticalScrollBar()->sizeHint().width());
    return run;
}

QLayout *TfrmResults::BuildStatusLine() {
    pbBusy = new QProgressBar;
    pbBusy->setRange(0, 0);  // a busy indicator: it moves without a value
    pbBusy->setTextVisible(false);
    pbBusy->setFixedWidth(120);
    pbBusy->hide();
    lblStatus = new QLabel;
    lblStatus->setWordWrap(true);
    lblStatus->setTextInteractionFlags(Qt::TextSelectableByMouse);
    auto *statusLine = new QHBoxLayout;
    statusLine->addWidget(pbBusy);
    statusLine->addWidget(lblStatus, 1);
    return statusLine;
}

void TfrmResults::ConnectControls() {
    // A filter change clears what no longer applies and reads again.
    auto changed = [this] { FilterChanged(); };
    connect(deDay, &QDateEdit::dateChanged, this, [this, changed](const QDate &day) {
        if (day == QDate::currentDate()) ShownToday = day;
        // The range never ends before it begins.
        deTo->setMinimumDate(day);
        changed();
    });
    connect(deTo, &QDateEdit::dateChanged, this, changed);
    connect(cbRange, &QCheckBox::toggled, this, [this, changed](bool range) {
        deTo->setVisible(range);
        deTo->setEnabled(range && !cbAllDays->isChecked());
        changed();
    });
    connect(cbAllDays, &QCheckBox::toggled, this, [this, changed](bool all) {
        deDay->setEnabled(!all);
        cbRange->setEnabled(!all);
        deTo->setEnabled(!all && cbRange->isChecked());
        changed();
    });
    connect(cbStation, &QComboBox::currentIndexChanged, this, changed);
    connect(cbSlot, &QComboBox::currentIndexChanged, this, changed);
    connect(cbVerdict, &QComboBox::currentIndexChanged, this, changed);
    connect(edSerial, &QLineEdit::editingFinished, this, changed);
    connect(edSerial, &QLineEdit::textChanged, this, [this, changed](const QString &text) {
        if (text.isEmpty()) changed();  // the clear button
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
    if (!Placed) PlaceWindow();
    show();
    raise();
    activateWindow();
    if (!wasVisible) Refresh();
}

// The size and place kept from last time, when it still fits the screen;
// else as large as the screen's free area allows up to the preferred size,
// centred on the main window. The frame the window system adds is taken to
// be the main window's.
void TfrmResults::PlaceWindow() {
    Placed = true;
    QWidget *over = parentWidget() ? parentWidget()->window() : nullptr;
    QScreen *s = over && over->screen() ? over->screen() : QGuiApplication::primaryScreen();
    if (!s) return;
    const QRect free = s->availableGeometry();
    // The frame: the window system's own where it tells it before the window
    // is shown, else as the main window has it.
    winId();
    QMargins frame = windowHandle() ? windowHandle()->frameMargins() : QMargins();
    if (frame.isNull() && over)
        frame = QMargins(over->geometry().left() - over->frameGeometry().left(),
                         over->geometry().top() - over->frameGeometry().top(),
                         over->frameGeometry().right() - over->geometry().right(),
                         over->frameGeometry().bottom() - over->geometry().bottom());
    const QRect room = free.marginsRemoved(frame);
    const auto settings = UserSettings();
    if (restoreGeometry(settings->value("results/geometry").toByteArray()) &&
        room.contains(geometry()))
        return;
    const QSize size =
        kPreferredSize.boundedTo(room.size()).expandedTo(minimumSizeHint().boundedTo(room.size()));
    QRect r(QPoint(), size);
    r.moveCenter(over ? over->geometry().center() : room.center());
    r.moveLeft(std::clamp(r.left(), room.left(), room.right() + 1 - r.width()));
    r.moveTop(std::clamp(r.top(), room.top(), room.bottom() + 1 - r.height()));
    setGeometry(r);
}

void TfrmResults::SaveGeometry() {
    if (!Placed) return;
    UserSettings()->setValue("results/geometry", saveGeometry());
}

void TfrmResults::hideEvent(QHideEvent *event) {
    SaveGeometry();
    QWidget::hideEvent(event);
}

void TfrmResults::ScheduleRefresh() {
    if (isVisible()) RefreshTimer->start();
}

// The state of an SQLite file on disk: its size and time, and those of its
// write-ahead log while that holds anything. A reader opening the file
// creates an empty log and changes nothing here; a commit does.
QString TfrmResults::FileState() const {
    if (Location.kind != results::Location::Sqlite) return QString();
    QString state;
    for (const QString &path : {Location.path, Location.path + "-wal"}) {
        const QFileInfo file(path);
        if (file.exists() && file.size() > 0)
            state += QString("%1@%2;").arg(file.size()).arg(file.lastModified().toMSecsSinceEpoch());
        else
            state += "-;";
    }
    return state;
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
    if (!cbAllDays->isChecked()) {
        filter = results::DayFilter(deDay->date());
        if (cbRange->isChecked()) filter.until = results::DayFilter(deTo->date()).until;
    }
    if (cbStation->currentIndex() > 0) filter.station = cbStation->currentText();
    if (const int slot = cbSlot->currentData().toInt(); slot > 0) filter.slot = slot;
    filter.serial = edSerial->text().trimmed();
    filter.partNumber = PartFilter;
    if (forList && cbVerdict->currentIndex() > 0) {
        core::Verdict v;
        if (core::ParseVerdict(cbVerdict->currentText().toStdString(), &v)) filter.verdict = v;
    }
    return filter;
}

std::pair<QDate, QDate> TfrmResults::TrendDays() const {
    if (cbAllDays->isChecked()) {
        const QDate today = QDate::currentDate();
        return {today.addDays(1 - kTrendDays), today};
    }
    if (!cbRange->isChecked()) return {deDay->date().addDays(1 - kTrendDays), deDay->date()};
    const QDate last = std::max(deTo->date(), deDay->date());
    return {std::max(deDay->date(), last.addDays(1 - kMaxTrendDays)), last};
}

QString TfrmResults::SelectedRunId() const {
    const QModelIndexList rows = tvRuns->selectionModel()->selectedRows(colRunId);
    return rows.isEmpty() ? QString() : rows.first().data().toString();
}

bool TfrmResults::Reading() const {
    return ShownSerial != AskedSerial;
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
        ClearShown();
    }
    Ask();
}

void TfrmResults::FilterChanged() {
    if (Filling) return;
    const results::Filter now = CurrentFilter(true);
    const results::Filter &then = AskedFilter;
    if (AskedSerial > 0 && now.since == then.since && now.until == then.until &&
        now.station == then.station && now.serial == then.serial && now.verdict == then.verdict &&
        now.slot == then.slot && now.partNumber == then.partNumber)
        return;  // e.g. the serial box left without a change
    // The figures, the chart and the list of the old filter no longer apply.
    ClearShown();
    if (isVisible()) Ask();
}

void TfrmResults::Ask() {
    WatchFiles();
    AskedFileState = FileState();
    AskedFilter = CurrentFilter(true);
    // The database is waited for since the oldest read that is not answered.
    if (!Reading()) {
        AskedAt = QDateTime::currentDateTime();
        StallTimer->start();
    }
    std::optional<TMeasurementsQuery> measured;
    if (tabCharts->currentWidget() == measurements) measured = measurements->Query();
    Reader->Ask({++AskedSerial, CurrentFilter(false), AskedFilter, TrendDays(), measured});
    SetBusy(true);
}

void TfrmResults::SetBusy(bool busy) {
    pbBusy->setVisible(busy);
    if (busy && !HaveFigures) lblStatus->setText("Counting \u2026");
}

void TfrmResults::ClearShown() {
    HaveFigures = false;
    for (QLabel *l : {lblRuns, lblOk, lblNg, lblCancelled, lblYield}) l->setText("\u2026");
    lblYieldCables->clear();
    LastSummary = {};
    FillChart();
    Chart->setTitle("Counting \u2026");
    RunsModel->SetRows({});
    lblListed->clear();
    yieldLine->clear();
    YieldChart->setTitle("Counting \u2026");
}

// A read that has not come back: the server (or a file another program
// holds) does not answer. What is on show stays, with the time it stopped.
void TfrmResults::ServerStalled() {
    if (!Reading()) return;
    QString text;
    if (Location.kind == results::Location::Postgres)
        text = QString("server not answering since %1")
                   .arg((FailingSince.isValid() ? FailingSince : AskedAt).toString("HH:mm"));
    else  // a large file takes its time; another program may hold it
        text = QString("Counting \u2026 still reading since %1").arg(AskedAt.toString("HH:mm:ss"));
    if (HaveFigures)
        text += QString(": showing what was read at %1").arg(ShownAt.toString("HH:mm:ss"));
    lblStatus->setText(text + " (" + Where() + ").");
}

void TfrmResults::TakeAnswer(const TResultsAnswer &answer) {
    if (answer.serial != AskedSerial) {
        // A newer filter was asked for since; the database does answer.
        AskedAt = QDateTime::currentDateTime();
        StallTimer->start();
        return;
    }
    ShownSerial = answer.serial;
    StallTimer->stop();
    SetBusy(false);
    if (!answer.ok && Location.kind == results::Location::Postgres && HaveFigures) {
        // A server read before does not answer now (its sessions are bounded:
        // a lock held for long ends the read with a time-out). What is on show
        // stays, with the time the server stopped answering.
        if (!FailingSince.isValid()) FailingSince = AskedAt;
        lblStatus->setText(QString("server not answering since %1: showing what was read at %2 (%3)")
                               .arg(FailingSince.toString("HH:mm"), ShownAt.toString("HH:mm:ss"),
                                    ReadError(Where(), answer.error)));
        emit ResultsShown();
        return;
    }
    if (!answer.ok) {
        lblStatus->setText(ReadError(Where(), answer.error));
        if (!HaveFigures) {  // nothing to show for this filter
            for (QLabel *l : {lblRuns, lblOk, lblNg, lblCancelled, lblYield}) l->setText("\u2013");
            Chart->setTitle(QString());
        }
        emit ResultsShown();
        return;
    }
    FillStations(answer.stations);
    ShowFigures(answer.summary);
    FillSlotChoice(answer.summary);
    ShowTrend(answer.trend, answer.trendDays);
    ShowEvents(answer.events);
    ShowParts(answer.parts);
    if (answer.measured) measurements->Show(answer.measurements);

    // The row the operator selected stays selected where the list still
    // holds it, and the list stays where it was scrolled to.
    const QString opened = OpenedRun;
    const QString picked = SelectedRunId();
    const int scrolled = tvRuns->verticalScrollBar()->value();
    const int listed = int(answer.rows.size());
    const bool firstFill = RunsModel->rowCount() == 0;
    bool stillListed = false, pickedListed = false;
    for (const results::RunRow &r : answer.rows) {
        stillListed = stillListed || r.runId == opened;
        pickedListed = pickedListed || r.runId == picked;
    }
    RunsModel->SetRows(answer.rows);
    if (firstFill && listed > 0) tvRuns->resizeColumnsToContents();
    lblListed->setText(listed == kListLimit
                           ? QString("the newest %1 runs that match").arg(Count(listed))
                           : QString("%1 run%2 listed").arg(Count(listed)).arg(listed == 1 ? "" : "s"));
    // The opened run stays while the list holds it.
    if (!opened.isEmpty() && !stillListed) ClearRun(QString());
    const QString select = pickedListed ? picked : stillListed ? opened : QString();
    for (int r = 0; !select.isEmpty() && r < SortModel->rowCount(); ++r)
        if (SortModel->index(r, colRunId).data().toString() == select) {
            // Selected without moving the list; the current cell with it,
            // so that the keys go on from there.
            tvRuns->selectionModel()->setCurrentIndex(
                SortModel->index(r, 0),
                QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows);
            break;
        }
    tvRuns->verticalScrollBar()->setValue(scrolled);

    FailingSince = QDateTime();
    ShownAt = QDateTime::currentDateTime();
    const QString at = ShownAt.toString("HH:mm:ss");
    if (answer.local) {
        QString why = answer.serverError;
        if (why.startsWith(Where() + ": ")) why = why.mid(Where().size() + 2);
        if (!why.contains(Where())) why = Where() + ": " + why;
        lblStatus->setText(QString("server not answering: showing this station's records only; "
                                   "%1 wait%2 to be sent (read at %3 from %4; %5).")
                               .arg(Count(std::max<qint64>(answer.waiting, 0)))
                               .arg(answer.waiting == 1 ? "s" : "")
                               .arg(at, results::DefaultSqlitePath(), why) +
                           (answer.queueTrouble ? " This station: " + answer.queue + "." : QString()));
    } else {
        QString text = "Records from " + Where() + ", read at " + at + ".";
        if (!answer.queue.isEmpty()) text += " This station: " + answer.queue + ".";
        lblStatus->setText(text);
    }
    emit ResultsShown();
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

void TfrmResults::ShowFigures(const results::Summary &summary) {
    HaveFigures = true;
    LastSummary = summary;
    lblRuns->setText(Count(summary.runs));
    lblOk->setText(Count(summary.ok));
    lblNg->setText(Count(summary.ng));
    lblCancelled->setText(Count(summary.cancelled));
    if (const std::optional<double> yield = summary.FirstPassYield()) {
        lblYield->setText(Percent(*yield));
        lblYieldCables->setText(QString("%1 of %2 cable%3")
                                    .arg(Count(summary.firstPassOk), Count(summary.cables))
                                    .arg(summary.cables == 1 ? "" : "s"));
    } else {
        lblYield->setText("none");
        lblYieldCables->setText("no cable known by serial number");
    }
    // The runs the figures leave out, and why.
    lblYieldCables->setToolTip(summary.partialRuns > 0 ? results::PartialLine(summary.partialRuns)
                                                      : QString());
    if (summary.partialRuns > 0)
        lblYieldCables->setText(lblYieldCables->text() + "; " +
                                results::PartialLine(summary.partialRuns));
    ShowSlots(summary);
    FillChart();
}

void TfrmResults::ShowSlots(const results::Summary &summary) {
    // Ten points below the station's own yield is far enough to look at the
    // fixture.
    constexpr double kFarBelow = 0.10;
    const std::optional<double> station = summary.FirstPassYield();
    twSlots->setRowCount(int(summary.bySlot.size()));
    int row = 0;
    for (const results::SlotYield &y : summary.bySlot) {
        const std::optional<double> yield = y.FirstPassYield();
        const QString name = y.name.isEmpty() || y.name == QString("Slot %1").arg(y.slot)
                                 ? QString::number(y.slot)
                                 : QString("%1 %2").arg(y.slot).arg(y.name);
        const QStringList cells{name, Count(y.runs), Count(y.ng),
                                yield ? QString("%1 (%2 of %3)")
                                            .arg(Percent(*yield), Count(y.firstPassOk),
                                                 Count(y.cables))
                                      : QString("none")};
        for (int c = 0; c < cells.size(); ++c) {
            auto *item = new QTableWidgetItem(cells[c]);
            item->setTextAlignment(c == 0 ? Qt::Alignment(Qt::AlignLeft | Qt::AlignVCenter)
                                          : Qt::Alignment(Qt::AlignRight | Qt::AlignVCenter));
            if (c == 3 && yield && station && *yield < *station - kFarBelow) {
                item->setForeground(Qt::red);
                item->setToolTip(QString("%1 points below the station's %2")
                                     .arg((*station - *yield) * 100.0, 0, 'f', 1)
                                     .arg(Percent(*station)));
            }
            twSlots->setItem(row, c, item);
        }
        ++row;
    }
    twSlots->resizeColumnsToContents();
    // Room for the scroll bar of a station with more slots than rows shown.
    int width = twSlots->frameWidth() * 2 + twSlots->verticalScrollBar()->sizeHint().width();
    for (int c = 0; c < twSlots->columnCount(); ++c) width += twSlots->columnWidth(c);
    twSlots->setMinimumWidth(width);
    gbSlots->setVisible(!summary.bySlot.empty());
}

// The slots the records name get their names in the Slot filter.
void TfrmResults::FillSlotChoice(const results::Summary &summary) {
    for (const results::SlotYield &y : summary.bySlot) {
        if (y.slot < 1 || y.slot > kMaxSlot) continue;
        const QString text = y.name.isEmpty() || y.name == QString("Slot %1").arg(y.slot)
                                 ? QString::number(y.slot)
                                 : QString("%1 %2").arg(y.slot).arg(y.name);
        if (cbSlot->itemText(y.slot) != text) cbSlot->setItemText(y.slot, text);
    }
}

void TfrmResults::ShowTrend(const std::vector<results::DayYield> &days,
                            const std::pair<QDate, QDate> &range) {
    QList<QPointF> points;
    for (const results::DayYield &d : days)
        if (const std::optional<double> yield = d.FirstPassYield())
            points << QPointF(qreal(d.day.startOfDay().toMSecsSinceEpoch()), *yield * 100);
    yieldLine->replace(points);
    auto *axis = qobject_cast<QDateTimeAxis *>(YieldChart->axes(Qt::Horizontal).value(0));
    if (axis && range.first.isValid()) {
        // A tick on a day: every day of a short range, else a tick count
        // that divides the range into whole days where one up to 8 does.
        const qint64 steps = range.first.daysTo(range.second);
        if (steps == 0) {
            axis->setRange(range.first.addDays(-1).startOfDay(), range.first.addDays(1).startOfDay());
            axis->setTickCount(3);
        } else {
            axis->setRange(range.first.startOfDay(), range.second.startOfDay());
            int ticks = 8;
            for (int k = 8; k >= 3 && steps > 7; --k)
                if (steps % (k - 1) == 0) {
                    ticks = k;
                    break;
                }
            axis->setTickCount(int(std::min<qint64>(steps + 1, ticks)));
        }
    }
    const QString span = QString("%1 to %2").arg(range.first.toString("yyyy-MM-dd"),
                                                 range.second.toString("yyyy-MM-dd"));
    YieldChart->setTitle(points.isEmpty()
                             ? "No cable known by serial number, " + span
                             : "First-pass yield per day, " + span);
}

void TfrmResults::FillChart() {
    Bars.clear();
    // The database gives both lists most frequent first.
    if (cbPareto->currentIndex() == 1) {
        for (const results::ItemFailures &f : LastSummary.byItem) {
            Bars.push_back({ItemShortName(f.item), ItemName(f.item), f.count});
        }
    } else {
        for (const results::StepFailures &f : LastSummary.byStep) {
            const QString step = f.step.isEmpty() ? ItemName(f.item) : f.step;
            Bars.push_back({QString::fromStdString(core::StepShortName(f.item, f.step.toStdString())),
                            QString("item %1 (%2): %3")
                                .arg(f.item)
                                .arg(ItemShortName(f.item), step),
                            f.count});
        }
    }
    // Two categories of one name are told apart by their item.
    for (std::size_t i = 0; i < Bars.size(); ++i)
        for (std::size_t j = 0; j < i; ++j)
            if (Bars[j].label == Bars[i].label) {
                Bars[i].label += QString(" (%1)").arg(i);
                break;
            }
    // The tail beyond the first bars goes into one last bar.
    if (Bars.size() > std::size_t(kMaxBars)) {
        Bar rest;
        QStringList names;
        for (std::size_t i = kMaxBars - 1; i < Bars.size(); ++i) {
            rest.count += Bars[i].count;
            names << Bars[i].label;
        }
        rest.label = QString("%1 others").arg(names.size());
        rest.name = QString("%1 others: %2").arg(names.size()).arg(names.join(", "));
        Bars.resize(kMaxBars - 1);
        Bars.push_back(rest);
    }
    BuildChart(WantsHorizontal());
}

// A category's label: its short name and, on a line of its own under a
// standing bar or beside a lying one, its count.
static QString CategoryLabel(const QString &name, qint64 count, bool horizontal) {
    return name.toHtmlEscaped() + (horizontal ? "  (" : "<br>") + Count(count) + (horizontal ? ")" : "");
}

// Bars stand up while every label fits under its bar; else they lie across
// with the labels beside them.
bool TfrmResults::WantsHorizontal() const {
    if (Bars.empty()) return false;
    const QFontMetrics fm(Chart->font());
    int widest = 0;
    qint64 max = 0;
    for (const Bar &b : Bars) {
        widest = std::max({widest, fm.horizontalAdvance(b.label), fm.horizontalAdvance(Count(b.count))});
        max = std::max(max, b.count);
    }
    // The plot is the view less the two value axes (labels, title, ticks)
    // and the margins.
    const int axes = fm.horizontalAdvance(Count(max * 2)) + fm.horizontalAdvance("100 %") + 60;
    const int plot = chartView->width() - axes;
    return widest + 12 > plot / int(Bars.size());
}

void TfrmResults::BuildChart(bool horizontal) {
    Horizontal = horizontal;
    Chart->removeAllSeries();
    for (QAbstractAxis *axis : Chart->axes()) {
        Chart->removeAxis(axis);
        delete axis;
    }
    barSet = nullptr;
    cumulative = nullptr;
    BarSeries = nullptr;
    if (Bars.empty()) {
        Chart->legend()->hide();
        Chart->setTitle(HaveFigures ? "No failures" : QString());
        return;
    }
    Chart->legend()->show();

    qint64 total = 0, max = 0;
    for (const Bar &b : Bars) {
        total += b.count;
        max = std::max(max, b.count);
    }
    // Lying bars are drawn from the bottom up: the most frequent goes last,
    // so that it comes out on top.
    const int n = int(Bars.size());
    auto at = [&](int i) { return horizontal ? n - 1 - i : i; };
    barSet = new QBarSet("Failures");
    barSet->setColor(QColor(200, 40, 40));
    QStringList labels;
    for (int p = 0; p < n; ++p) {
        const Bar &b = Bars[std::size_t(at(p))];
        barSet->append(qreal(b.count));
        labels << CategoryLabel(b.label, b.count, horizontal);
    }
    if (horizontal)
        BarSeries = new QHorizontalBarSeries;
    else
        BarSeries = new QBarSeries;
    BarSeries->append(barSet);
    BarSeries->setLabelsVisible(false);  // the counts are in the labels
    cumulative = new QLineSeries;
    cumulative->setName("Cumulative %");
    cumulative->setPointsVisible(true);
    cumulative->setColor(QColor(30, 30, 160));
    qint64 running = 0;
    QList<QPointF> points;
    for (int i = 0; i < n; ++i) {
        running += Bars[std::size_t(i)].count;
        const qreal share = qreal(running) * 100 / qreal(total);
        points << (horizontal ? QPointF(share, at(i)) : QPointF(i, share));
    }
    if (horizontal) std::reverse(points.begin(), points.end());
    cumulative->replace(points);
    Chart->addSeries(BarSeries);
    Chart->addSeries(cumulative);

    auto *axisCategories = new QBarCategoryAxis;
    axisCategories->append(labels);
    // As many round steps as their labels have room for along the axis.
    const QFontMetrics fm(Chart->font());
    const int along = horizontal ? chartView->width() * 2 / 3 : chartView->height() / 2;
    const int label = horizontal ? fm.horizontalAdvance(Count(max)) + 16 : 2 * fm.height();
    const qint64 step = RoundStep(max, std::clamp(along / label, 1, 5));
    // Round ticks (1, 2 or 5 times a power of ten), labelled as the locale
    // writes counts.
    const qint64 top = (max + step - 1) / step * step;
    auto *axisCount = new QCategoryAxis;
    axisCount->setLabelsPosition(QCategoryAxis::AxisLabelsPositionOnValue);
    axisCount->setStartValue(-0.001 * qreal(step));
    for (qint64 tick = 0; tick <= top; tick += step) axisCount->append(Count(tick), qreal(tick));
    axisCount->setRange(0, qreal(top));
    auto *axisShare = new QValueAxis;
    axisShare->setRange(0, 100);
    axisShare->setTickCount(along / (fm.horizontalAdvance("100 %") + 16) >= 6 || !horizontal ? 6 : 3);
    axisShare->setLabelFormat("%d %");  // localized: the number, then " %"
    Chart->addAxis(axisCategories, horizontal ? Qt::AlignLeft : Qt::AlignBottom);
    Chart->addAxis(axisCount, horizontal ? Qt::AlignBottom : Qt::AlignLeft);
    Chart->addAxis(axisShare, horizontal ? Qt::AlignTop : Qt::AlignRight);
    BarSeries->attachAxis(axisCategories);
    BarSeries->attachAxis(axisCount);
    cumulative->attachAxis(axisCategories);
    cumulative->attachAxis(axisShare);
    Chart->setTitle(QString("%1 failure%2, most frequent first")
                        .arg(Count(total))
                        .arg(total == 1 ? "" : "s"));
}

QStringList TfrmResults::ParetoCategories() const {
    QStringList labels;
    if (!barSet) return labels;
    for (const Bar &b : Bars) labels << b.label;
    return labels;
}

QString TfrmResults::ParetoToolTip(int index) const {
    if (index < 0 || index >= int(Bars.size())) return QString();
    qint64 total = 0, running = 0;
    for (int i = 0; i < int(Bars.size()); ++i) {
        total += Bars[std::size_t(i)].count;
        if (i <= index) running += Bars[std::size_t(i)].count;
    }
    const Bar &b = Bars[std::size_t(index)];
    return QString("%1\n%2 of %3 failures (%4)\ncumulative %5")
        .arg(b.name, Count(b.count), Count(total), Percent(double(b.count) / double(total)),
             Percent(double(running) / double(total)));
}

bool TfrmResults::eventFilter(QObject *watched, QEvent *event) {
    // A new width may call for the other way of laying out the bars.
    if (watched == chartView && event->type() == QEvent::Resize && !Bars.empty()) {
        QTimer::singleShot(0, this, [this] {
            if (!Bars.empty() && WantsHorizontal() != Horizontal) BuildChart(!Horizontal);
        });
    }
    // A bar, or its label, tells its full name, count and share.
    if (watched == chartView->viewport() && event->type() == QEvent::ToolTip) {
        const auto *help = static_cast<QHelpEvent *>(event);
        int index = -1;
        if (BarSeries) {
            const QPointF at = Chart->mapFromScene(chartView->mapToScene(help->pos()));
            const QPointF value = Chart->mapToValue(at, BarSeries);
            const QRectF plot = Chart->plotArea();
            const int n = int(Bars.size());
            if (Horizontal) {
                const int p = qRound(value.y());
                if (at.y() >= plot.top() && at.y() <= plot.bottom() && at.x() <= plot.right() &&
                    p >= 0 && p < n)
                    index = n - 1 - p;
            } else {
                const int p = qRound(value.x());
                if (at.x() >= plot.left() && at.x() <= plot.right() && at.y() >= plot.top() &&
                    p >= 0 && p < n)
                    index = p;
            }
        }
        if (index >= 0)
            QToolTip::showText(help->globalPos(), ParetoToolTip(index), chartView);
        else
            QToolTip::hideText();
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

void TfrmResults::OpenRow(int row) {
    if (row < 0 || row >= SortModel->rowCount()) return;
    tvRuns->selectRow(row);
    OpenRun(SortModel->index(row, colRunId).data().toString());
}

void TfrmResults::OpenRun(const QString &runId) {
    Reader->Load(++RunSerial, runId);
}

void TfrmResults::TakeRun(const TRunAnswer &answer) {
    if (answer.serial != RunSerial) return;  // another run was asked for since
    if (!answer.ok)
        ClearRun("Cannot open run " + answer.runId + ": " + answer.error);
    else {
        OpenedRun = answer.runId;
        FillRun(answer.run);
    }
    emit RunShown();
}

void TfrmResults::SetRelease(ReleaseHooks hooks) {
    Release = std::move(hooks);
    btnRelease->setVisible(bool(Release));
}

void TfrmResults::btnReleaseClick() {
    if (!Release || OpenedSerial.isEmpty()) return;
    TfrmRelease dialog(OpenedSerial, Release, this);
    if (ShowReleaseDialog)
        ShowReleaseDialog(dialog);
    else
        dialog.exec();
    if (dialog.result() != QDialog::Accepted) return;
    lblRelease->setText(
        QString("Released by %1 at %2: its NG runs count from zero.")
            .arg(dialog.edUser->text().trimmed(), QDateTime::currentDateTime().toString("HH:mm")));
    Refresh();  // the event in the Events tab
}

void TfrmResults::ClearRun(const QString &why) {
    OpenedRun.clear();
    OpenedSerial.clear();
    btnRelease->setEnabled(false);
    lblRelease->clear();
    txtRun->setPlainText(why.isEmpty() ? "Open a run (double-click or Enter) to see its items." : why);
    twItems->clearContents();
    twFaults->setRowCount(0);
    twMeasurements->setRowCount(0);
    drawing->SetNote(QString());
    drawing->hide();
}

void TfrmResults::FillRun(const results::StoredRun &run) {
    const core::RunRecord &r = run.record;
    auto q = [](const std::string &s) { return QString::fromStdString(s); };
    OpenedSerial = r.cable ? q(r.cable->serial) : QString();
    btnRelease->setEnabled(!OpenedSerial.isEmpty());
    lblRelease->clear();
    const QString verdict = r.verdict ? core::VerdictName(*r.verdict) : "no verdict";
    QString cable = "cable not known";
    if (r.cable) {
        cable = r.cable->serial.empty() ? "cable without serial number" : "cable " + q(r.cable->serial);
        if (!r.cable->vid.empty()) cable += QString(" (%1:%2)").arg(q(r.cable->vid), q(r.cable->pid));
    }
    QStringList lines;
    lines << QString("<b>%1</b> &nbsp; run %2").arg(verdict.toHtmlEscaped(), q(r.runId).toHtmlEscaped());
    // A label that was not the cable's failed the run before its items.
    if (!r.labelReason.empty())
        lines << "<span style=\"color:red\">" +
                     ("label failed: " + q(r.labelReason)).toHtmlEscaped() + "</span>";
    // The first failed item in one line: what a technician reads first.
    for (const core::ItemRecord &item : r.items) {
        if (item.result != core::ItemResult::Failed) continue;
        QString failed = QString("%1 failed at \"%2\"").arg(ItemName(item.index), q(item.lastCaption));
        if (!item.reason.empty()) failed += ": " + q(item.reason);
        lines << "<span style=\"color:red\">" + failed.toHtmlEscaped() + "</span>";
        break;
    }
    lines << QString("started %1, %2 s, station %3, operator %4, version %5")
                 .arg(results::LocalText(results::ToDateTime(r.started)),
                      results::SecondsText(r.durationMs), q(r.station).toHtmlEscaped(),
                      r.operatorName.empty()
                          ? QString("\u2013")
                          : (q(r.operatorName) +
                             (r.operatorId.empty() ? QString() : " (" + q(r.operatorId) + ")"))
                                .toHtmlEscaped(),
                      q(r.version).toHtmlEscaped());
    lines << cable.toHtmlEscaped();
    if (!r.label.empty() && r.labelReason.empty())
        lines << QString("label %1, its serial number the cable's").arg(q(r.label)).toHtmlEscaped();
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
        twItems->setItem(k, 2, cell(item.result == core::ItemResult::NotRun ? QString() : results::SecondsText(item.durationMs)));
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
    FillRunMeasurements(twMeasurements, r);

    const auto states = core::CablePathStates(r);
    drawing->SetPorts(q(r.devicePort.name), q(r.connectPort.name));
    drawing->SetStates(states);
    drawing->SetNote(QString::fromStdString(core::CableNote(r)));
    drawing->setVisible(!drawing->NoteText().isEmpty() ||
                        std::any_of(states.begin(), states.end(), [](core::PathState s) {
                            return s != core::PathState::NotTested;
                        }));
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
        QString day = cbAllDays->isChecked() ? "all" : deDay->date().toString("yyyy-MM-dd");
        if (!cbAllDays->isChecked() && cbRange->isChecked())
            day += "-to-" + deTo->date().toString("yyyy-MM-dd");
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

#include "moc_frmResults.cpp"  // moc's code for the classes here, compiled with them
