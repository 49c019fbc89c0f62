// Stores every run's record in the results database before its verdict is
// shown, and sends waiting records on to a server without holding anything up
// (a child process, tried again on its own while records wait).
#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <functional>
#include <vector>

#include "recorder.h"
#include "report.h"
#include "runobserver.h"

namespace run {

// A record that cannot be stored is never silent: it is said, kept for the
// exit code, and tried again with the next run's store and at the end; one
// that still cannot be stored then goes to `Lost`, whole.
class ResultsStoreWriter : public TRunObserver {
  public:
    // `program` is the program the forwarder starts to send records on;
    // `stored` is called after each record stored; `finishMs` is how long
    // Finish gives waiting records to reach the server.
    ResultsStoreWriter(results::RecorderConfig config, QString program, int finishMs, Say say,
                       std::function<void()> stored = {});
    bool Enabled() const { return Recorder.Enabled(); }
    // Sends waiting records on (records left by earlier runs, too).
    void Forward() { Forwarder.Kick(); }
    // Tries the records not stored yet once more, hands those that still
    // fail to Lost, and gives waiting records their moment to reach the
    // server.
    void Finish();
    void RunRecorded(const core::RunRecord &record) override;
    bool Failed = false;

    struct Unstored {
        core::RunRecord record;
        QByteArray report;    // its report JSON
        QString reason;       // why it could not be stored, last time
        QElapsedTimer tried;  // since that last try
    };
    std::function<void(const Unstored &)> Lost;

  private:
    results::ResultsRecorder Recorder;
    results::BackgroundForwarder Forwarder;
    int FinishMs;
    Say Tell;
    std::function<void()> Stored;
    std::vector<Unstored> Pending;
    // `olderThanMs`: only records whose last try lies that long back.
    void StorePending(qint64 olderThanMs = 0);
};

}  // namespace run
