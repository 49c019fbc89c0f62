#include "recorder.h"

#include <QProcess>

namespace results {

bool RecorderConfig::Resolve(const QString &option, const QString &stationUrl,
                             RecorderConfig *config, QString *error) {
    RecorderConfig c;
    const bool fromOption = !option.isEmpty();
    if (!ParseLocation(fromOption ? option : stationUrl, &c.target, error)) {
        *error = (fromOption ? "--results-db: " : "[results] url: ") + *error;
        return false;
    }
    if (c.target.kind == Location::Sqlite) c.localPath = c.target.path;
    if (c.target.kind == Location::Postgres) c.localPath = DefaultSqlitePath();
    *config = c;
    return true;
}

ResultsRecorder::ResultsRecorder(RecorderConfig config) : config_(std::move(config)) {}

ResultsRecorder::~ResultsRecorder() = default;

bool ResultsRecorder::OpenLocal(QString *error) {
    if (local_) return true;
    Location where;
    where.kind = Location::Sqlite;
    where.path = config_.localPath;
    local_ = ResultsDb::Open(where, ResultsDb::Mode::Create, error);
    return local_ != nullptr;
}

bool ResultsRecorder::Store(const core::RunRecord &record, const QByteArray &reportJson,
                            QString *error) {
    if (!Enabled()) return true;
    QString why;
    if (!OpenLocal(&why)) {
        *error = QString("cannot store the results of run %1: %2")
                     .arg(QString::fromStdString(record.runId), why);
        return false;
    }
    if (!local_->Store(record, reportJson, error)) {
        local_.reset();  // opened afresh next time, in case the file was the trouble
        return false;
    }
    return true;
}

bool ResultsRecorder::Forward(ForwardResult *result, QString *error) {
    *result = {};
    if (!config_.Forwards()) return true;
    QString why;
    if (!OpenLocal(&why)) {
        *error = "cannot read the waiting records: " + why;
        return false;
    }
    auto fail = [&](const QString &reason) {
        qint64 waiting = 0;
        QString ignored;  // the first reason is the one to report
        if (local_ && local_->CountWaiting(&waiting, &ignored)) result->waiting = waiting;
        const QString where = config_.target.Display();
        *error = QString("%1 record(s) wait for %2: %3")
                     .arg(result->waiting)
                     .arg(where, reason.startsWith(where + ": ") ? reason.mid(where.size() + 2)
                                                                 : reason);
        return false;
    };
    for (;;) {
        QStringList ids;
        if (!local_->Waiting(200, &ids, &why)) return fail(why);
        if (ids.isEmpty()) break;
        if (!server_) {
            server_ = ResultsDb::Open(config_.target, ResultsDb::Mode::Create, &why);
            if (!server_) return fail(why);
        }
        for (const QString &id : ids) {
            StoredRun run;
            if (!local_->LoadRun(id, &run, &why)) return fail(why);
            if (!server_->Store(run.record, run.reportJson, &why)) {
                server_.reset();  // reconnect next time
                return fail(why);
            }
            if (!local_->MarkForwarded(id, &why)) return fail(why);
            ++result->sent;
        }
    }
    result->waiting = 0;
    return true;
}

bool ResultsRecorder::ForwardInBackground(const QString &program, QString *error) {
    if (!config_.Forwards()) return true;
    QProcess process;
    process.setProgram(program);
    process.setArguments(
        {"results", "--sync", "--quiet", "--results-db", config_.target.Display()});
    process.setStandardInputFile(QProcess::nullDevice());
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    if (!process.startDetached()) {
        *error = QString("cannot start %1 to send the waiting records: %2")
                     .arg(program, process.errorString());
        return false;
    }
    return true;
}

bool ResultsRecorder::CountWaiting(qint64 *count, QString *error) {
    *count = 0;
    if (!config_.Forwards()) return true;
    return OpenLocal(error) && local_->CountWaiting(count, error);
}

}  // namespace results
