// The statistics of measurements as the results command prints them: a
// table for a terminal, CSV and JSON (one record per measurement and group).
#pragma once

#include <QByteArray>
#include <vector>

#include "measurementstats.h"
#include "resultsformat.h"

namespace results {

// "day", "station", "slot", "part"; None: "".
const char *MeasurementGroupName(MeasurementGroup group);
bool ParseMeasurementGroup(const QString &name, MeasurementGroup *group);

// `by` is the grouping of `stats` (None: one line per measurement). CSV
// columns: measurement, the grouping's name (when grouped), n, mean, sd,
// min, max, unit, marginal_share, failed_share, low, high, limits_changed,
// cpk; numbers in full, empty where there is none.
QByteArray FormatMeasurements(const std::vector<MeasurementStat> &stats, MeasurementGroup by,
                              Format format);

}  // namespace results
