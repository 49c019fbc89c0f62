// The measurements of stored runs: their table and day tallies as steps of
// the schema's migrations, the rows a record gives them, and those rows
// read back into the record.
#pragma once

#include <QSqlQuery>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <vector>

class QSqlDriver;

#include "dbtallies.h"
#include "runrecord.h"

namespace results {

// The migration from version 8: the table `measurements` (one row per
// measurement: run id, item, its place in the item's list, name, value,
// unit, limits, outcome) and `measurement_days`, each measurement's values
// per UTC day, station, slot (0: none) and part number ("": none) as n, the
// sum and sum of squares about a shift, min, max, marginal and failed
// counts, with the latest run's limits; kept in the transaction that stores
// the run, on a server by a trigger once per statement.
std::vector<QString> MeasurementSteps(const Types &t);

// The columns of a measurement row, in the order of MeasurementValues().
extern const QStringList kMeasurementColumns;

// The rows of every measurement of `r`, appended to `rows`. A value that is
// not a number (or infinite) is stored as NULL, and read back as NaN.
void AppendMeasurementRows(const core::RunRecord &r, std::vector<QVariantList> *rows);

// The statements of ResultsDb::InsertMeasurements(): one measurement row,
// and one measurement's values of a run added to its tally row.
QString MeasurementInsertSql();
QString MeasurementTallySql();

// SELECT of the rows of kMeasurementColumns (run_id first); add a WHERE.
QString MeasurementSelect();
// A row of MeasurementSelect() into its run, in the order the rows come
// (ordered by item and place).
void DecodeMeasurement(const QSqlQuery &q, core::RunRecord *r);

}  // namespace results
