/*
 * Turns the record of each run into compact report JSON and stores it. Only a successful store is
 * announced and starts forwarding; a failed one is told to the operator and flagged.
 */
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

void ResultsStoreWriter::RunRecorded(const core::RunRecord &record) {
    // With recording off, nothing is announced or forwarded either.
    if (!Recorder.Enabled()) return;
    const QByteArray report = QJsonDocument(ReportJson(record)).toJson(QJsonDocument::Compact);
    QString reason;
    if (!Recorder.Store(record, report, &reason)) {
        Failed = true;
        if (Tell) Tell(reason);
        return;
    }
    if (Stored) Stored();
    Forward();
}

}  // namespace run
