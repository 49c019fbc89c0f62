// The text forms of a run list and of a summary: an aligned table for a
// terminal, CSV (RFC 4180, one header line) and JSON. The results command
// prints them and the results window exports the same CSV.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <functional>
#include <string>
#include <vector>

#include "resultsdb.h"

namespace results {

enum class Format { Table, Csv, Json };
bool ParseFormat(const QString &name, Format *format);  // "table", "csv", "json"

QByteArray FormatRuns(const std::vector<RunRow> &rows, Format format);

// The list of runs in a format as its rows come (FormatRuns() gives the
// same bytes at once), handed to `out` in pieces of about 64 KB. The
// table's columns are as wide as their widest cell among the first
// kTableWindow runs, and it has the SLOT column when one of those has a
// slot; a later, wider cell pushes the rest of its own line to the right.
// A false from `out` (output that cannot be written) stops the writer:
// Add() and Finish() then return false.
class RunsWriter {
  public:
    static constexpr int kTableWindow = 1000;
    RunsWriter(Format format, std::function<bool(const QByteArray &)> out);
    bool Add(const RunRow &row);
    // The end of the list (the table's count line, JSON's closing bracket),
    // and what is left written.
    bool Finish();

  private:
    bool SizeTable();  // false when output failed
    void TableLine(const QStringList &line);
    bool Flush();

    Format format_;
    std::function<bool(const QByteArray &)> out_;
    QByteArray buffer_;
    qint64 count_ = 0;
    bool failed_ = false;
    // The table: the cells of its first runs until the widths are known.
    std::vector<QStringList> window_;
    std::vector<qsizetype> width_;
    bool sized_ = false, withSlots_ = false, windowSlots_ = false;
    bool withParts_ = false, windowParts_ = false;  // the PART column
};

// "3 runs with a partial plan are not counted".
QString PartialLine(qint64 runs);

QByteArray FormatSummary(const Summary &summary, Format format);
// The summary by part number (--summary --by-part): each part's runs by
// verdict, its first-pass yield and its runs with a partial plan (not
// counted); `others` the runs of the range tested without a profile.
QByteArray FormatPartSummary(const std::vector<PartYield> &parts, qint64 others, Format format);

// The audit trail, oldest first. CSV columns: time (ISO 8601 local with its
// UTC offset), station, slot (empty for the station as a whole), user, kind,
// old, new, detail, event_id.
QByteArray FormatEvents(const std::vector<StoredEvent> &events, Format format);

// The list of runs as CSV, the one form both the command and the results
// window export: RFC 4180 with CR LF and a header line, in this column
// order: started, ended (ISO 8601 local times with their UTC offset, to the
// millisecond), duration_ms, station, operator, version, serial, verdict,
// failed_item (its index), failed_item_name, failed_step, failed_reason,
// run_id, slot, slot_name (empty for a run outside a test slot). Every field
// goes through CsvField().
QByteArray RunsCsv(const std::vector<RunRow> &rows);

// One CSV field: quoted when it holds a comma, a quote, a line break or
// blanks at either end; a text that a spreadsheet would take for a formula
// or that starts with a blank it would strip (=, +, -, @, tab, carriage
// return at the start) gets a leading apostrophe; control characters other
// than tab and line breaks (escape sequences for a terminal) become U+FFFD.
QString CsvField(const QString &text);

// A text for one cell of a table on a terminal: tabs and line breaks become
// spaces and every other control character U+FFFD, so that nothing stored
// can move the cursor, recolour or retitle the reader's terminal.
QString TerminalText(const QString &text);
// Lines of cells as a table: columns padded to their widest cell, the last
// one not padded, every cell made safe for a terminal.
QByteArray TableText(std::vector<QStringList> lines);
// The same for a line in the local 8-bit encoding: an error line on standard
// error, which may quote an option's value or a line of a file.
std::string TerminalText(const std::string &text);

}  // namespace results
