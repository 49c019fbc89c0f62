#include "retestlimit.h"

#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTimer>
#include <algorithm>
#include <set>

#include "timetext.h"

namespace results {

bool CountRetests(const RecorderConfig &config, const QString &serial, const QString &profile,
                  RetestCount *count, QString *error) {
    *count = {};
    if (config.target.kind == Location::None || serial.isEmpty()) return true;
    std::vector<RetestRun> all;
    QDateTime released;
    auto take = [&](ResultsDb &db, QString *why) {
        std::vector<RetestRun> runs;
        QDateTime at;
        if (!db.ListRetestRuns(serial, profile, &runs, &at, why)) return false;
        all.insert(all.end(), runs.begin(), runs.end());
        if (at.isValid() && (!released.isValid() || at > released)) released = at;
        return true;
    };
    if (config.Forwards()) {
        QString why;
        auto server = ResultsDb::Open(config.target, ResultsDb::Mode::ReadOnly, &why);
        count->everyStation = server && take(*server, &why);
        if (!count->everyStation) count->serverError = why;
    }
    if (QFileInfo::exists(config.localPath)) {
        Location local;
        local.kind = Location::Sqlite;
        local.path = config.localPath;
        QString why;
        auto db = ResultsDb::Open(local, ResultsDb::Mode::ReadOnly, &why);
        if (!db || !take(*db, &why)) {
            *error = why;
            return false;
        }
    }
    // A run the server has already is in both; a run before the latest
    // release (of either) no longer counts.
    std::sort(all.begin(), all.end(), [](const RetestRun &a, const RetestRun &b) {
        return a.started != b.started ? a.started < b.started : a.runId < b.runId;
    });
    std::set<QString> seen;
    for (RetestRun &run : all)
        if ((!released.isValid() || run.started > released) && seen.insert(run.runId).second)
            count->runs.push_back(std::move(run));
    return true;
}

QString RetestLimitText(const RetestCount &count, int limit, bool hasServer) {
    if (limit <= 0 || int(count.runs.size()) < limit) return {};
    QStringList stations;
    for (const RetestRun &run : count.runs)
        if (!stations.contains(run.station)) stations << run.station;
    stations.sort();
    const QString note = hasServer && !count.everyStation
                             ? " (this station's runs only: the results server did not answer)"
                             : QString();
    return QString("Retest limit reached: %1 NG run%2 since %3 on station%4 %5%6: send to repair")
        .arg(count.runs.size())
        .arg(count.runs.size() == 1 ? "" : "s")
        .arg(count.runs.front().started.toLocalTime().toString("yyyy-MM-dd HH:mm"))
        .arg(stations.size() == 1 ? "" : "s")
        .arg(stations.join(", "), note);
}

QByteArray FormatRetests(const RetestCount &count, bool hasServer, Format format) {
    if (format == Format::Json) {
        QJsonArray runs;
        for (const RetestRun &run : count.runs)
            runs.append(QJsonObject{{"run_id", run.runId},
                                    {"started", UtcText(run.started)},
                                    {"station", run.station}});
        QJsonObject o{{"every_station", count.everyStation}, {"runs", runs}};
        if (hasServer && !count.everyStation) o["server_error"] = count.serverError;
        return QJsonDocument(o).toJson(QJsonDocument::Compact) + "\n";
    }
    QString text = QString("%1 NG run%2 counted")
                       .arg(count.runs.size())
                       .arg(count.runs.size() == 1 ? "" : "s");
    if (!hasServer)
        text += " (this station's results file)";
    else if (count.everyStation)
        text += " (every station's)";
    else
        text += " (this station's runs only: the results server did not answer: " +
                TerminalText(count.serverError) + ")";
    text += "\n";
    for (const RetestRun &run : count.runs)
        text += QString("%1  %2  %3\n")
                    .arg(LocalText(run.started), TerminalText(run.station), run.runId);
    return text.toUtf8();
}

bool ParseRetests(const QByteArray &json, RetestCount *count, QString *error) {
    *count = {};
    QJsonParseError e;
    const QJsonDocument doc = QJsonDocument::fromJson(json, &e);
    if (!doc.isObject()) {
        *error = "its count is not json: " + e.errorString();
        return false;
    }
    const QJsonObject o = doc.object();
    count->everyStation = o["every_station"].toBool();
    count->serverError = o["server_error"].toString();
    for (const QJsonValue &v : o["runs"].toArray()) {
        const QJsonObject run = v.toObject();
        RetestRun r{run["run_id"].toString(),
                    QDateTime::fromString(run["started"].toString(), Qt::ISODateWithMs),
                    run["station"].toString()};
        if (r.runId.isEmpty() || !r.started.isValid()) {
            *error = "its count names a run without an id or a start";
            return false;
        }
        count->runs.push_back(std::move(r));
    }
    return true;
}

}  // namespace results

#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include "exitcodes.h"
#include "profile.h"

namespace results {

QString RetestRefusal(const core::Profile &profile, const QString &serial,
                      const RecorderConfig &config) {
    if (profile.retests <= 0 || serial.isEmpty()) return {};
    RetestCount count;
    QString error;
    if (!CountRetests(config, serial, QString::fromStdString(profile.name), &count, &error))
        return "cannot check the retest limit: " + error;
    return RetestLimitText(count, profile.retests, config.Forwards());
}

}  // namespace results

namespace results {

namespace {

constexpr const char *kCannotCheck = "cannot check the retest limit: ";

}  // namespace

RetestCheck::RetestCheck(QString program, int boundMs, QObject *parent)
    : QObject(parent), program_(std::move(program)), boundMs_(boundMs) {}

RetestCheck::~RetestCheck() {
    Cancel();
}

bool RetestCheck::Needed(const core::Profile &profile, const QString &serial,
                         const RecorderConfig &config) {
    return profile.retests > 0 && !serial.isEmpty() && config.Forwards();
}

void RetestCheck::Start(const core::Profile &profile, const QString &serial,
                        const RecorderConfig &config,
                        std::function<void(const QString &refusal)> done) {
    Cancel();
    limit_ = profile.retests;
    hasServer_ = config.Forwards();
    done_ = std::move(done);
    process_ = new QProcess(this);
    bound_ = new QTimer(this);
    process_->setProgram(program_);
    process_->setArguments({"results", "--results-db",
                            config.url.isEmpty() ? config.target.Display() : config.url,
                            "--retests", serial, "--profile", QString::fromStdString(profile.name),
                            "--format", "json"});
    process_->setStandardInputFile(QProcess::nullDevice());
    const pid_t parent = ::getpid();
    process_->setChildProcessModifier([parent] {
        // Never outlives the program, however the program ends.
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(1);
    });
    QProcess *process = process_;
    connect(process, &QProcess::finished, this, [this, process] {
        if (process != process_) return;
        if (process->exitStatus() == QProcess::CrashExit) return Ended("its count crashed");
        if (process->exitCode() != 0) {
            // Its own error line, without the program's and the command's names.
            QString reason;
            for (const QByteArray &line : process->readAllStandardError().split('\n'))
                if (!line.trimmed().isEmpty()) reason = QString::fromUtf8(line.trimmed());
            for (const QString &prefix :
                 {QString(core::kErrorLinePrefix) + "results: ", QString(core::kErrorLinePrefix)})
                if (reason.startsWith(prefix)) reason.remove(0, prefix.size());
            return Ended(reason.isEmpty()
                             ? QString("its count ended with status %1").arg(process->exitCode())
                             : reason);
        }
        RetestCount count;
        QString error;
        if (!ParseRetests(process->readAllStandardOutput(), &count, &error)) return Ended(error);
        auto done = std::move(done_);
        Cancel();
        if (done) done(RetestLimitText(count, limit_, hasServer_));
    });
    connect(process, &QProcess::errorOccurred, this, [this, process](QProcess::ProcessError e) {
        if (process == process_ && e == QProcess::FailedToStart)
            Ended(QString("cannot start %1: %2").arg(program_, process->errorString()));
    });
    bound_->setSingleShot(true);
    connect(bound_, &QTimer::timeout, this,
            [this] { Ended(QString("no answer within %1 s").arg(boundMs_ / 1000.0)); });
    bound_->start(boundMs_);
    process_->start();
}

void RetestCheck::Ended(const QString &failure) {
    auto done = std::move(done_);
    Cancel();
    if (done) done(kCannotCheck + failure);
}

void RetestCheck::Cancel() {
    done_ = nullptr;
    if (bound_) {
        bound_->stop();
        bound_->deleteLater();
        bound_ = nullptr;
    }
    if (!process_) return;
    QProcess *process = std::exchange(process_, nullptr);
    process->disconnect(this);
    if (process->state() != QProcess::NotRunning) {
        process->kill();
        process->waitForFinished(1000);
    }
    process->deleteLater();
}

}  // namespace results
