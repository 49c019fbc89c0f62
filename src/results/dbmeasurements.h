// The measurements of stored runs: their table and day tallies as steps of
// the schema's migrations, the rows a record gives them, and those rows
// read back into the record.
#pragma once

#include <QSqlQuery>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <map>
#include <string>
#include <string_view>
#include <vector>

class QSqlDriver;

#include "dbtallies.h"
#include "measurementstats.h"
#include "runrecord.h"

namespace results {

// The migration from version 8: the table `measurements` (one row per run:
// its run id and its measurements packed, see PackMeasurements()) and
// `measurement_days`, each measurement's values
// per UTC day, station, slot (0: none) and part number ("": none) as n, the
// sum and sum of squares about a shift, min, max, marginal and failed
// counts, with the latest run's limits; kept in the transaction that stores
// the run, on a server by a trigger once per statement.
std::vector<QString> MeasurementSteps(const Types &t);

// The columns of a measurement row: run_id, data.
extern const QStringList kMeasurementColumns;

// The measurements of `r` as one JSON array of
// [item, name, value, unit, limits, outcome] in the order of its items and
// their lists; limits null or [low, high, marginal low, marginal high]. A
// value that is not a number (or infinite) is null, and read back as NaN.
// Empty when the run has none.
std::string PackMeasurements(const core::RunRecord &r);

struct PackedMeasurement {
    int item = -1;
    core::Measurement measurement;
};
// PackMeasurements() read back; false for text that is not its form.
bool UnpackMeasurements(const QByteArray &data, std::vector<PackedMeasurement> *out);

// The row of the measurements of `r` (none when it has none), appended to
// `rows`.
void AppendMeasurementRows(const core::RunRecord &r, std::vector<QVariantList> *rows);

// An SQLite file's day tally row (measurement_days.data): each
// measurement's tally by name, packed; false for bytes not of that form.
std::string PackTallies(const std::map<std::string, MeasurementTally> &tallies);
bool UnpackTallies(std::string_view data, std::map<std::string, MeasurementTally> *tallies);

// The statements of ResultsDb::InsertMeasurements() in an SQLite file: the
// measurement row of a run, its day's tally row read, and written back.
QString MeasurementInsertSql();
QString MeasurementTallySelectSql();
QString MeasurementTallySql();

// SELECT of the rows of kMeasurementColumns (run_id first); add a WHERE.
QString MeasurementSelect();
// A row of MeasurementSelect() into its run; false with the reason when its
// data cannot be read.
bool DecodeMeasurements(const QSqlQuery &q, core::RunRecord *r, QString *error);

}  // namespace results
