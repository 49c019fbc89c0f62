// How the results database runs its statements: one call at a time, bounded
// on a server, its error as one line; a write transaction around several;
// values as SQL literals and the WHERE clause of a filter.
#pragma once

#include <QDateTime>
#include <QSqlDatabase>
#include <QString>
#include <QVariant>
#include <QVariantList>
#include <functional>

#include "resultsdb.h"

class QSqlDriver;
class QSqlError;
class QSqlQuery;

namespace results {

// A database's message as the operator reads it: its first line, without
// PostgreSQL's severity word, which says nothing the message does not.
QString MessageText(QString text);

QString ErrorText(const QSqlError &e);

// SQLite's "busy" or "locked".
bool IsBusy(const QSqlError &e);

// The SQLSTATE of the last failed statement in this thread (empty when it
// failed without one: no connection, no answer), read by StoreBatch to
// tell a refused record from a server that could not take it.
extern thread_local QString tLastState;

// How long the program waits for an answer from the server; longer while
// a migration runs.
extern thread_local int tSilenceMs;

// Watches one statement (with its rows) on a server connection.
class SilenceGuard {
  public:
    explicit SilenceGuard(const QSqlDriver *driver);
    ~SilenceGuard();
    // True when the server was given up on.
    bool Fired();

  private:
    quint64 id_ = 0;
    bool fired_ = false;
};

// The reason a statement failed when SilenceGuard fired.
QString SilenceText();

// A value as a literal of the connection's SQL (NULL for a null value).
// The kinds a record holds are written here directly, which costs a tenth
// of the driver's general way; text with a backslash goes the driver's way,
// which knows whether the server takes backslashes as escapes.
QString Literal(const QSqlDriver *driver, const QVariant &v);

// Runs one statement (with `values` for its ?s). Never calls into a
// connection that is already lost (Qt would only print a warning), and on
// a server never waits longer than the silence bound.
bool Exec(QSqlQuery &q, const QString &sql, const QVariantList &values, QString *error);

// Exec() of a query that reads, on a connection opened again when it was closed.
bool Select(QSqlDatabase db, QSqlQuery &q, const QString &sql, const QVariantList &values,
            QString *error);

// Runs `body` in one write transaction, once: on SQLite the busy time-out
// (kSqliteBusyMs) is the whole wait for a lock another program holds.
bool InTransaction(QSqlDatabase db, const std::function<bool(QString *)> &begin,
                   const std::function<bool(QSqlQuery &, QString *)> &body, QString *error);

// "(?, ?, ...)" with `count` marks.
QString Placeholders(int count);

// The WHERE clause of a filter over runs aliased r, with its values.
struct WhereClause {
    QString sql;
    QVariantList values;
};

// `serial` is the serial number column, or NULL where the schema has none.
WhereClause MakeWhere(const Filter &f, const QString &serial = "r.cable_serial");

}  // namespace results
