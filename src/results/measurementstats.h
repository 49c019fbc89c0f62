// The statistics of a measurement over many runs: what a day tally row of
// it holds, how rows add up, and what the results command and window show
// of them (n, mean, standard deviation, min, max, the shares marginal and
// failed, Cpk against the limits).
#pragma once

#include <QDate>
#include <QDateTime>
#include <QString>
#include <QStringList>
#include <optional>
#include <vector>

namespace results {

// A measurement's values of one group of runs. The sums are about `shift`
// (a value of the group), so that a spread small beside the mean (a rate
// of 921600 that varies by a few) keeps its digits.
struct MeasurementTally {
    qint64 n = 0;
    double shift = 0, sum = 0, sumSquares = 0;  // of (value - shift)
    double min = 0, max = 0;
    qint64 marginal = 0, failed = 0;
    // The limits and unit of the group's latest run, and whether its runs
    // were judged against different limits.
    std::optional<double> low, high, marginalLow, marginalHigh;
    QString unit;
    QDateTime latest;
    bool limitsChanged = false;

    void Add(double value, bool marginalValue, bool failedValue);
    // `other`'s values added to these; limits and unit of the later group.
    void Merge(const MeasurementTally &other);
    double Mean() const;
    std::optional<double> StandardDeviation() const;  // sample (n - 1); empty below two values
    // min(high - mean, mean - low) / 3 sd, the one bound there is when only
    // one is; empty without limits or spread.
    std::optional<double> Cpk() const;
};

// What `cabletest results --measurements` groups by.
enum class MeasurementGroup { None, Day, Station, Slot, Part };

struct MeasurementStat {
    QString name;
    // One value per grouping asked for, in its order: the day (YYYY-MM-DD,
    // a UTC day as the tallies keep them), station, slot number ("" for runs
    // outside a slot) or part number ("" for runs without a profile).
    QStringList group;
    MeasurementTally tally;
};

// One value of a measurement, for a histogram and a trend by run.
struct MeasurementValue {
    QDateTime started;  // UTC
    QString station;
    int slot = 0;
    double value = 0;
};

}  // namespace results
