#include "retestlimit.h"

#include <QFileInfo>
#include <algorithm>
#include <set>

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

}  // namespace results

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
