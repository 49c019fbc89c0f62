// The results window (File > "Results ..."): the counts and first-pass yield
// of a day, a range of days or all days, a Pareto chart of the failures, the
// first-pass yield day by day, the latest runs with filters and CSV export, and one opened run with its items, transfer faults and a
// drawing of the cable paths it found broken.
//
// The database is read in a thread of its own (a Qt SQL connection belongs
// to the thread that opened it), so that a slow query or a server that
// stops answering never holds up the window: it shows "Counting ..." and
// stays usable, a newer filter supersedes the answer to an older one, and a
// server that does not answer leaves the last figures on show with the time
// it stopped answering. With a server that cannot be reached the window
// shows this station's own copy (the local file runs are stored in first)
// and how many of its records wait to be sent.
//
// It follows new records: an SQLite file is watched (QFileSystemWatcher on
// the file, its write-ahead log and its folder), a server is read again every
// 10 s; Refresh() reads at once, for the main window to call when it has
// stored a run. Its size and place are kept in the user's settings.
#pragma once

#include <QDate>
#include <QDateTime>
#include <QWidget>
#include <functional>
#include <memory>
#include <vector>

#include "frmRelease.h"
#include "resultsdb.h"

class QAbstractAxis;
class QAbstractBarSeries;
class QBarSet;
class QCheckBox;
class QChart;
class QChartView;
class QComboBox;
class QDateEdit;
class QFileSystemWatcher;
class QLabel;
class QLayout;
class QLineEdit;
class QLineSeries;
class QProgressBar;
class QPushButton;
class QSettings;
class QSortFilterProxyModel;
class QTabWidget;
class QGroupBox;
class QTableView;
class QTableWidget;
class QTableWidget;
class QTextBrowser;
class QTimer;
class TCableDrawing;
class TMeasurementsView;
class TResultsReader;
class TRunsModel;
struct TResultsAnswer;
struct TRunAnswer;

class TfrmResults : public QWidget {
    Q_OBJECT
  public:
    // A top-level window of its own; destroyed with `owner` when one is given,
    // and placed over it when first shown.
    explicit TfrmResults(const results::Location &location, QWidget *owner = nullptr);
    ~TfrmResults() override;
    // The default SQLite file of this user.
    static results::Location DefaultLocation();
    // Where the window keeps its size and place: the user's own settings
    // ($XDG_CONFIG_HOME/cabletest/windows.conf), never the station file.
    static std::unique_ptr<QSettings> UserSettings();

    // Shows the window modeless and brings it to the front.
    void ShowResults();
    // Reads the counts, the chart and the list again; nothing while the
    // window is hidden (showing it reads).
    void Refresh();
    // True from a read asked for until its answer is shown.
    bool Reading() const;

    // Writes the rows the list shows, in the order shown, in the CSV of
    // `cabletest results --format csv` to `path`, whole or not at all. A
    // folder that does not exist is not made. False with the reason in *error.
    bool ExportCsv(const QString &path, QString *error) const;
    // Opens the run of the list's row `row` (as shown) below the list; the
    // run is read in the background and shown when it comes.
    void OpenRow(int row);
    void OpenRun(const QString &runId);

    // Where an engineer may lift a cable's retest limit: the opened run's
    // "Release ..." (shown only once this is set) asks for the engineer in
    // TfrmRelease and stores the event through `hooks`.
    void SetRelease(ReleaseHooks hooks);
    // Makes the release dialog of the opened run's cable; tests replace it
    // to drive the dialog.
    std::function<void(TfrmRelease &)> ShowReleaseDialog;

    // Asks where "Export CSV ..." writes; a file dialog unless replaced.
    std::function<QString()> AskExportPath;

    // The controls, for the operator and for tests.
    QDateEdit *deDay = nullptr;     // the day, or the first day of a range
    QCheckBox *cbRange = nullptr;   // "to": a range of days, deDay to deTo
    QDateEdit *deTo = nullptr;      // the last day of the range (never before deDay)
    QCheckBox *cbAllDays = nullptr;
    QComboBox *cbStation = nullptr;
    QComboBox *cbSlot = nullptr;    // "(all slots)" or one slot; its number as item data
    QLineEdit *edSerial = nullptr;
    QComboBox *cbVerdict = nullptr;
    QPushButton *btnRefresh = nullptr;
    QLabel *lblRuns = nullptr;
    QLabel *lblOk = nullptr;
    QLabel *lblNg = nullptr;
    QLabel *lblCancelled = nullptr;
    QLabel *lblYield = nullptr;        // "91.0 %"
    QLabel *lblYieldCables = nullptr;  // "910,279 of 1,000,000 cables"
    // A station with test slots: each slot's runs and first-pass yield.
    QGroupBox *gbSlots = nullptr;
    QGroupBox *gbRuns = nullptr;  // "Runs", or "Runs of part X" with a part picked
    QTableWidget *twSlots = nullptr;
    QTabWidget *tabCharts = nullptr;   // "Failures" and "Yield per day"
    QComboBox *cbPareto = nullptr;     // by step / by item
    QChartView *chartView = nullptr;
    QBarSet *barSet = nullptr;          // the failure counts, most frequent first
    QLineSeries *cumulative = nullptr;  // their running share, 0..100 %
    // First-pass yield per day over the range (one day or all days: the
    // two weeks up to the day, or up to today), in % of the day's cables;
    // a day without a cable has no point.
    QChartView *yieldView = nullptr;
    QLineSeries *yieldLine = nullptr;
    QTableWidget *twEvents = nullptr;  // the "Events" tab: the audit trail
    // The "By part" tab: "(all parts)", then each part number's figures; the
    // row selected is the part every figure and the list are of.
    QTableWidget *twParts = nullptr;
    TMeasurementsView *measurements = nullptr;  // the "Measurements" tab
    QTableView *tvRuns = nullptr;
    QPushButton *btnExport = nullptr;
    QLabel *lblListed = nullptr;
    QTextBrowser *txtRun = nullptr;  // the opened run in a few lines
    QPushButton *btnRelease = nullptr;  // "Release ...": the opened run's cable (SetRelease)
    QLabel *lblRelease = nullptr;       // what the last release of the opened run's cable did
    QTableWidget *twItems = nullptr;
    QTableWidget *twFaults = nullptr;
    QTableWidget *twMeasurements = nullptr;  // the opened run's measurements, item by item
    TCableDrawing *drawing = nullptr;
    QProgressBar *pbBusy = nullptr;  // runs while a read is under way
    QLabel *lblStatus = nullptr;     // where the records come from, or what went wrong

    // The categories of the chart (short names), most frequent first; past 7
    // the rest are summed in a last bar "N others". Empty when the chart
    // shows none.
    QStringList ParetoCategories() const;
    // The tool tip of bar `index` (in the order above): its full name, its
    // count and its share.
    QString ParetoToolTip(int index) const;
    // Whether the bars lie across (long labels) rather than stand up.
    bool ParetoHorizontal() const { return Horizontal; }
    QString OpenedRunId() const { return OpenedRun; }
    // The days the yield chart covers, first and last.
    std::pair<QDate, QDate> TrendDays() const;
    // The run ID of the list's selected row; empty when none is selected.
    QString SelectedRunId() const;

  signals:
    // An answer of the database is on show (counts, chart, list and status).
    void ResultsShown();
    // The run asked for by OpenRun() is on show, or the reason it is not.
    void RunShown();

  protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void hideEvent(QHideEvent *event) override;

  private:
    struct Bar {
        QString label;  // the short name under or beside the bar
        QString name;   // the full name, for the tool tip
        qint64 count = 0;
    };

    void BuildForm();
    QLayout *BuildFilters();
    QWidget *BuildSummary();
    QGroupBox *BuildCounts();
    QWidget *BuildPareto();
    QWidget *BuildYieldChart();
    QWidget *BuildCharts();
    QWidget *BuildEvents();
    void ShowEvents(const std::vector<results::StoredEvent> &events);
    QWidget *BuildParts();
    void ShowParts(const std::vector<results::PartYield> &parts);
    void BuildSlots();
    QWidget *BuildRunList();
    QWidget *BuildRunPane();
    QLayout *BuildStatusLine();
    void ConnectControls();
    void PlaceWindow();
    void SaveGeometry();
    results::Filter CurrentFilter(bool forList) const;
    void FilterChanged();
    void Ask();
    void TakeAnswer(const TResultsAnswer &answer);
    void TakeRun(const TRunAnswer &answer);
    void ServerStalled();
    void ClearShown();
    void SetBusy(bool busy);
    void ShowFigures(const results::Summary &summary);
    void ShowSlots(const results::Summary &summary);
    void FillSlotChoice(const results::Summary &summary);
    void ShowTrend(const std::vector<results::DayYield> &days, const std::pair<QDate, QDate> &range);
    void FillChart();
    void BuildChart(bool horizontal);
    bool WantsHorizontal() const;
    void FillRun(const results::StoredRun &run);
    void ClearRun(const QString &why);
    void FillStations(const QStringList &stations);
    void WatchFiles();
    void btnExportClick();
    void ScheduleRefresh();
    QString Where() const;
    QString FileState() const;

    results::Location Location;
    TResultsReader *Reader = nullptr;
    quint64 AskedSerial = 0;    // the newest read asked for
    quint64 ShownSerial = 0;    // the newest read on show
    quint64 RunSerial = 0;      // the newest run asked for
    results::Filter AskedFilter;  // the list's filter of the newest read
    QDateTime AskedAt;          // since when the database has not answered
    QString AskedFileState;     // FileState() then
    QDateTime ShownAt;          // when the figures on show were read
    QDateTime FailingSince;     // since when reads of a server fail; invalid while they answer
    bool HaveFigures = false;   // the figures on show belong to the current filter
    results::Summary LastSummary;
    std::vector<Bar> Bars;
    bool Horizontal = false;
    TRunsModel *RunsModel = nullptr;
    QSortFilterProxyModel *SortModel = nullptr;
    QChart *Chart = nullptr;
    QChart *YieldChart = nullptr;
    QAbstractBarSeries *BarSeries = nullptr;
    QFileSystemWatcher *Watcher = nullptr;
    QTimer *RefreshTimer = nullptr;  // gathers a burst of file changes into one read
    QTimer *PollTimer = nullptr;     // a server is read again now and then
    QTimer *StallTimer = nullptr;    // a read that takes this long means nobody answers
    QString OpenedRun;
    QString OpenedSerial;  // the opened run's cable; empty: none known
    QString PartFilter;    // the part number picked in twParts; empty: all
    ReleaseHooks Release;
    void btnReleaseClick();
    QDate ShownToday;  // the day "today" was when the picker was last set to it
    bool Filling = false;
    bool Placed = false;
};
