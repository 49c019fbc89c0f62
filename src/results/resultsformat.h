// The text forms of a run list and of a summary: an aligned table for a
// terminal, CSV (RFC 4180, one header line) and JSON. The results command
// prints them and a window can export the same CSV.
#pragma once

#include <QByteArray>
#include <QString>
#include <vector>

#include "resultsdb.h"

namespace results {

enum class Format { Table, Csv, Json };
bool ParseFormat(const QString &name, Format *format);  // "table", "csv", "json"

// What each item checks, for people reading a summary.
QString ItemName(int item);

QByteArray FormatRuns(const std::vector<RunRow> &rows, Format format);
QByteArray FormatSummary(const Summary &summary, Format format);

// One CSV field: quoted when it holds a comma, a quote or a line break; a
// text that a spreadsheet would take for a formula (= + - @ at the start)
// gets a leading apostrophe.
QString CsvField(const QString &text);

}  // namespace results
