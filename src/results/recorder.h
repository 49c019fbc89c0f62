// Stores the record of every run that ends, where the operator chose:
// nowhere, an SQLite file, or a shared PostgreSQL server fed through the
// local SQLite file (store and forward). A record is committed locally
// before Store() returns; sending it on to the server never holds up a run.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <memory>

#include "resultsdb.h"

namespace results {

struct RecorderConfig {
    Location target;    // what --results-db / [results] url chose
    QString localPath;  // the SQLite file every record is committed to first
    // --results-db when given (it wins), else the station file's [results]
    // url, else the default SQLite file. False with one line in *error.
    static bool Resolve(const QString &option, const QString &stationUrl, RecorderConfig *config,
                        QString *error);
    bool Forwards() const { return target.kind == Location::Postgres; }
};

struct ForwardResult {
    int sent = 0;          // records the server took now (or already had)
    qint64 waiting = 0;    // records still waiting afterwards
};

class ResultsRecorder {
  public:
    explicit ResultsRecorder(RecorderConfig config);
    ~ResultsRecorder();

    const RecorderConfig &Config() const { return config_; }
    bool Enabled() const { return config_.target.kind != Location::None; }

    // Commits the record (and the report JSON, may be empty) to the local
    // file; durable when true. False with a message fit for the operator,
    // e.g. "cannot store the results of run ID in FILE: database is locked".
    bool Store(const core::RunRecord &record, const QByteArray &reportJson, QString *error);

    // Sends every waiting record to the server, one transaction each, and
    // marks it sent. Blocks up to the server's connect time-out (~2 s) when
    // it does not answer. False with the reason when records still wait.
    bool Forward(ForwardResult *result, QString *error);

    // Starts `program results --sync --quiet --results-db URL` detached, so
    // that waiting records go out without holding anything up. Does nothing
    // (true) when no server is configured.
    bool ForwardInBackground(const QString &program, QString *error);

    bool CountWaiting(qint64 *count, QString *error);

  private:
    bool OpenLocal(QString *error);

    RecorderConfig config_;
    std::unique_ptr<ResultsDb> local_;
    std::unique_ptr<ResultsDb> server_;
};

}  // namespace results
