// The "Measurements" view of the results window: one measurement picked, a
// histogram of its values with the limits and the marginal band drawn, its
// trend by day (by run for a single day) with a line per slot or station,
// and its n, mean, sd and Cpk beside them. What it shows is read with the
// window's other figures, in the window's reading thread
// (ReadMeasurements()).
#pragma once

#include <QWidget>
#include <vector>

#include "resultsdb.h"

class QChart;
class QTableWidget;
class QChartView;
class QComboBox;
class QLabel;

// What the view asks of the database.
struct TMeasurementsQuery {
    QString name;        // empty: the first measurement there is
    bool bySlot = true;  // the trend's lines per slot, else per station
};

// What it was given.
struct TMeasurementsData {
    QStringList names;  // every measurement stored
    QString name;       // the one shown; empty when there is none
    bool bySlot = true;
    bool byRun = false;  // the range is one day: the trend shows each run
    results::MeasurementTally all;
    std::vector<results::MeasurementValue> values;  // the latest, oldest first
    std::vector<results::MeasurementStat> days;     // by day and slot or station
};

// The values read for the histogram and a single day's trend.
inline constexpr int kMeasurementValues = 20000;

// Fills `data` for the runs of `filter`. False with the reason.
bool ReadMeasurements(results::ResultsDb &db, const results::Filter &filter,
                      const TMeasurementsQuery &query, TMeasurementsData *data, QString *error);

// The run view's table of a run's measurements, item by item: item, name,
// value, unit, limits (with the marginal band), outcome.
QTableWidget *NewRunMeasurementsTable();
void FillRunMeasurements(QTableWidget *table, const core::RunRecord &run);

class TMeasurementsView : public QWidget {
    Q_OBJECT
  public:
    explicit TMeasurementsView(QWidget *parent = nullptr);
    TMeasurementsQuery Query() const;
    void Show(const TMeasurementsData &data);
    void Clear();

    QComboBox *cbMeasurement = nullptr;
    QComboBox *cbLines = nullptr;  // "per slot", "per station"
    QChartView *histogramView = nullptr;
    QChartView *trendView = nullptr;
    QLabel *lblStats = nullptr;  // n, mean, sd, min, max, shares, Cpk, limits

    // For tests: the histogram's counts, bin by bin; the trend's lines by
    // name; the limits and band drawn ("low", "high", "marginal").
    std::vector<qint64> HistogramCounts() const { return Counts; }
    QStringList TrendLines() const;
    QStringList LimitsDrawn() const;

  signals:
    // The operator picked another measurement or way of drawing the lines.
    void QueryChanged();

  private:
    void FillHistogram(const TMeasurementsData &data);
    void FillTrend(const TMeasurementsData &data);
    void FillStats(const TMeasurementsData &data);

    QChart *Histogram = nullptr;
    QChart *Trend = nullptr;
    std::vector<qint64> Counts;
    QStringList Drawn;
    bool Filling = false;
};
