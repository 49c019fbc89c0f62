// The results window (File > "Results ..."): the counts and first-pass yield
// of a day, a Pareto chart of the failures, the latest runs with filters and
// CSV export, and one opened run with its items, transfer faults and a
// drawing of the cable paths it found broken.
//
// It reads the results database itself and follows new records: an SQLite
// file is watched (QFileSystemWatcher on the file, its write-ahead log and
// its folder), a server is read again every 10 s; Refresh() reads at once,
// for the main window to call when it has stored a run.
#pragma once

#include <QDate>
#include <QWidget>
#include <functional>
#include <memory>
#include <vector>

#include "resultsdb.h"

class QBarSet;
class QCheckBox;
class QChart;
class QChartView;
class QComboBox;
class QDateEdit;
class QFileSystemWatcher;
class QLabel;
class QLineEdit;
class QLineSeries;
class QPushButton;
class QSortFilterProxyModel;
class QTableView;
class QTableWidget;
class QTextBrowser;
class QTimer;
class TCableDrawing;
class TRunsModel;

class TfrmResults : public QWidget {
    Q_OBJECT
  public:
    // A top-level window of its own; destroyed with `owner` when one is given.
    explicit TfrmResults(const results::Location &location, QWidget *owner = nullptr);
    ~TfrmResults() override;
    // The default SQLite file of this user.
    static results::Location DefaultLocation();

    // Shows the window modeless and brings it to the front.
    void ShowResults();
    // Reads the counts, the chart and the list again; nothing while the
    // window is hidden (showing it reads).
    void Refresh();

    // Writes the rows the list shows, in the order shown, in the CSV of
    // `cabletest results --format csv` to `path`, whole or not at all. A
    // folder that does not exist is not made. False with the reason in *error.
    bool ExportCsv(const QString &path, QString *error) const;
    // Opens the run of the list's row `row` (as shown) below the list.
    void OpenRow(int row);
    void OpenRun(const QString &runId);

    // Asks where "Export CSV ..." writes; a file dialog unless replaced.
    std::function<QString()> AskExportPath;

    // The controls, for the operator and for tests.
    QDateEdit *deDay = nullptr;
    QCheckBox *cbAllDays = nullptr;
    QComboBox *cbStation = nullptr;
    QLineEdit *edSerial = nullptr;
    QComboBox *cbVerdict = nullptr;
    QPushButton *btnRefresh = nullptr;
    QLabel *lblRuns = nullptr;
    QLabel *lblOk = nullptr;
    QLabel *lblNg = nullptr;
    QLabel *lblCancelled = nullptr;
    QLabel *lblYield = nullptr;
    QComboBox *cbPareto = nullptr;  // by step / by item
    QChartView *chartView = nullptr;
    QBarSet *barSet = nullptr;        // the failure counts, most frequent first
    QLineSeries *cumulative = nullptr;  // their running share, 0..100 %
    QTableView *tvRuns = nullptr;
    QPushButton *btnExport = nullptr;
    QLabel *lblListed = nullptr;
    QTextBrowser *txtRun = nullptr;  // the opened run in a few lines
    QTableWidget *twItems = nullptr;
    QTableWidget *twFaults = nullptr;
    TCableDrawing *drawing = nullptr;
    QLabel *lblStatus = nullptr;     // where the records come from, or what went wrong

    // The categories of the chart, in the order of the bars; past 7 the rest
    // are summed in a last bar "N others".
    QStringList ParetoCategories() const;
    QString OpenedRunId() const { return OpenedRun; }

  private:
    void BuildForm();
    bool EnsureDb();
    void DropDb(const QString &error);
    results::Filter CurrentFilter(bool forList) const;
    void FillSummary(const results::Summary &summary);
    void FillChart();
    void FillRun(const results::StoredRun &run);
    void ClearRun(const QString &why);
    void FillStations(const QStringList &stations);
    void WatchFiles();
    void btnExportClick();
    void ScheduleRefresh();

    results::Location Location;
    std::unique_ptr<results::ResultsDb> Db;
    results::Summary LastSummary;
    QStringList ParetoLabels;
    TRunsModel *RunsModel = nullptr;
    QSortFilterProxyModel *SortModel = nullptr;
    QChart *Chart = nullptr;
    QFileSystemWatcher *Watcher = nullptr;
    QTimer *RefreshTimer = nullptr;  // gathers a burst of file changes into one read
    QTimer *PollTimer = nullptr;     // a server is read again now and then
    QString OpenedRun;
    QDate ShownToday;  // the day "today" was when the picker was last set to it
    bool Filling = false;
};
