#include "resultsstore.h"

#include <QJsonDocument>

namespace run {

ResultsStoreWriter::ResultsStoreWriter(results::RecorderConfig config, QString program,
                                       int finishMs, Say say, std::function<void()> stored)
    : Recorder(config),
      Forwarder(config, program),
      FinishMs(finishMs),
      Tell(std::move(say)),
      Stored(std::move(stored)) {}

void ResultsStoreWriter::StorePending(qint64 olderThanMs) {
    std::vector<Unstored> still;
    for (Unstored &u : Pending) {
        if (u.tried.elapsed() < olderThanMs) {
            still.push_back(std::move(u));
        } else if (!Recorder.Store(u.record, u.report, &u.reason)) {
            u.tried.start();
            still.push_back(std::move(u));
        } else if (Stored) {
            Stored();
        }
    }
    Pending = std::move(still);
}

void ResultsStoreWriter::RunRecorded(const core::RunRecord &record) {
    if (!Recorder.Enabled()) return;
    StorePending();
    const QByteArray report = QJsonDocument(ReportJson(record)).toJson(QJsonDocument::Compact);
    QString reason;
    if (!Recorder.Store(record, report, &reason)) {
        Failed = true;
        Pending.push_back({record, report, reason, {}});
        Pending.back().tried.start();
        if (Tell) Tell(reason);
        return;
    }
    if (Stored) Stored();
    Forward();
}

void ResultsStoreWriter::Finish() {
    if (!Pending.empty()) {
        // A record that failed just now (a run without a window ends right
        // after its run) would only wait out the same lock again.
        StorePending(results::kSqliteBusyMs);
        Failed = !Pending.empty();  // a record stored at the second try is stored
        for (const Unstored &u : Pending)
            if (Lost) Lost(u);
        Pending.clear();
    }
    Forwarder.Finish(FinishMs);
}

}  // namespace run
