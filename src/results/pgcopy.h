// Direct use of the libpq connection under a Qt PostgreSQL connection, for
// what the Qt driver does not offer: the connection's socket (to bound a
// silent server) and COPY FROM STDIN (to send a forwarder's batch as rows
// rather than as one long statement of literals).
//
// libpq is the one the Qt driver loaded; its functions are looked up there
// rather than linked, so that the program needs libpq only where a server
// is used.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QVariant>
#include <functional>
#include <vector>

class QSqlDriver;

namespace results {

// The socket of the driver's server connection, or -1 when the driver is
// not PostgreSQL's or libpq cannot be reached.
int PgSocket(const QSqlDriver *driver);

// True when COPY can be used on this driver's connection.
bool PgCopyAvailable(const QSqlDriver *driver);

// Rows in COPY's text format: columns split by tabs, rows ended by a
// newline, NULL as \N, and a backslash, tab, newline or carriage return
// inside a value escaped. Texts are sent as UTF-8, times as their text,
// booleans as t or f.
void AppendCopyRow(QByteArray *out, const QVariantList &row);

struct PgCopyError {
    QString text;   // the server's or libpq's message as it came
    QString state;  // its SQLSTATE; empty when the connection failed
};

// COPY table (columns) FROM STDIN with `data` (rows made by AppendCopyRow),
// on the connection as it stands (inside the caller's transaction). False
// with the reason in *error. `meanwhile` (when given) is called once all
// rows were sent, while the server still works on them.
bool PgCopyIn(const QSqlDriver *driver, const QString &table, const QStringList &columns,
              const QByteArray &data, PgCopyError *error,
              const std::function<void()> &meanwhile = {});

// The same with the rows sent as they are made: Begin(), Put() as often as
// there are rows (the server reads them meanwhile), then End(). After a
// failed call the copy is over (End() reports the failure and leaves the
// connection ready for the next statement).
class PgCopyStream {
  public:
    PgCopyStream(const QSqlDriver *driver, PgCopyError *error);
    bool Begin(const QString &table, const QStringList &columns);
    bool Put(const char *data, qsizetype size);
    // `meanwhile` (when given) runs once all rows were sent, while the
    // server still works on them.
    bool End(const std::function<void()> &meanwhile = {});
    // Ends a copy under way as failed, for a reason of the sender's: the
    // server stores none of its rows.
    void Abort(const char *reason);
    bool Copying() const { return copying_; }

  private:
    void Note(void *result);
    void Drain();
    void *conn_ = nullptr;
    PgCopyError *error_;
    bool copying_ = false;
    bool failed_ = false;
};

}  // namespace results
