// Stores every run's record in the results database before its verdict is
// shown, and sends waiting records on to a server without holding anything up
// (a child process, tried again on its own while records wait).
#pragma once

#include <functional>

#include "recorder.h"
#include "report.h"
#include "runobserver.h"

namespace run {

// A record that cannot be stored is never silent: it is said, and kept for
// the exit code.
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
    void Finish() { Forwarder.Finish(FinishMs); }
    void RunRecorded(const core::RunRecord &record) override;
    bool Failed = false;

  private:
    results::ResultsRecorder Recorder;
    results::BackgroundForwarder Forwarder;
    int FinishMs;
    Say Tell;
    std::function<void()> Stored;
};

}  // namespace run
