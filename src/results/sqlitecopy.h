// Rows of the local SQLite file read straight into COPY's text format, for
// a forwarder that streams its batch to the server: the column values go
// from SQLite's UTF-8 to the server as they are, with no conversion to Qt's
// values and back on the way.
//
// Also a statement run through SQLite's own calls, for rows that come by the
// hundred with each record (a run's measurements), where Qt's binding of
// each value costs more than SQLite's work.
//
// SQLite is the one the Qt driver loaded; its functions are looked up
// there rather than linked, as libpq's are (pgcopy.h).
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <functional>
#include <optional>
#include <string>

class QSqlDriver;

namespace results {

// True when the driver is Qt's SQLite one with an open file and SQLite's
// calls can be reached.
bool SqliteRowsAvailable(const QSqlDriver *driver);

// Runs `sql` (its ?s bound to `values` as texts) and hands its rows in
// COPY's text format (see AppendCopyRow) to `sink`, in pieces of many rows
// as they are read; a sink that returns false stops the reading (and the
// call returns false with *error empty). False with SQLite's reason in
// *error when the statement fails.
bool SqliteRowsAsCopy(const QSqlDriver *driver, const QString &sql, const QStringList &values,
                      const std::function<bool(const QByteArray &)> &sink, QString *error);

// One statement prepared on the driver's open SQLite file; Bind() its ?s
// (from 1), then Run() it, as often as there are rows. A statement that
// could not be prepared, or a Run() that failed, leaves the reason in Error().
class SqliteStatement {
  public:
    SqliteStatement(const QSqlDriver *driver, const QString &sql);
    ~SqliteStatement();
    SqliteStatement(const SqliteStatement &) = delete;
    SqliteStatement &operator=(const SqliteStatement &) = delete;
    bool Prepared() const { return stmt_ != nullptr; }
    void Bind(int column, const std::string &text);
    void Bind(int column, const QByteArray &text);
    void Bind(int column, std::optional<double> value);  // empty: NULL
    void Bind(int column, qint64 value);
    void BindBlob(int column, const std::string &bytes);
    bool Run();
    // Runs a statement that gives at most one row: its first column's bytes
    // in *value, *found false for no row.
    bool Fetch(std::string *value, bool *found);
    const QString &Error() const { return error_; }

  private:
    void *db_ = nullptr;
    void *stmt_ = nullptr;
    QString error_;
};

}  // namespace results
