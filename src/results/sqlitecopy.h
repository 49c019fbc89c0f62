// Rows of the local SQLite file read straight into COPY's text format, for
// a forwarder that streams its batch to the server: the column values go
// from SQLite's UTF-8 to the server as they are, with no conversion to Qt's
// values and back on the way.
//
// SQLite is the one the Qt driver loaded; its functions are looked up
// there rather than linked, as libpq's are (pgcopy.h).
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <functional>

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

}  // namespace results
