// The outputs of the program's one-pair runs, wired to a run's engine: the
// trace (--trace), the progress lines of a run without a window, the report
// (--report), the cable's identity and the results store. The window and
// the run without one both use these; only what they differ in (the message
// boxes, the results window's refresh) comes from outside.
#pragma once

#include <QString>
#include <cstdio>
#include <functional>
#include <memory>
#include <string>

#include "cableidentity.h"
#include "cablewatch.h"
#include "certificates.h"
#include "options.h"
#include "progress.h"
#include "recorder.h"
#include "report.h"
#include "resultsstore.h"
#include "testrun.h"
#include "trace.h"

class RunOutputs {
  public:
    // `stored` is told after each record stored (the results window's
    // refresh).
    RunOutputs(const Options &o, engine::TTestRun &run, CableWatch &watch,
               const results::RecorderConfig &results, std::function<void()> stored = {});
    ~RunOutputs();
    RunOutputs(const RunOutputs &) = delete;
    RunOutputs &operator=(const RunOutputs &) = delete;

    // Opens the trace file; false with the error line's text.
    bool Open(std::string *error);
    // Adds the outputs to the run as its observers, after those it has, and
    // sends on the records earlier runs left waiting.
    void Attach();
    // An error line of the program: on standard error and, for a station that
    // reads the trace, in it.
    void Error(const QString &text);
    // An audit event, as a line of the trace (where one is open).
    void Audit(const core::AuditEvent &event);
    // The progress stream of a run without a window (standard output, or
    // standard error where the trace takes standard output).
    std::FILE *ProgressOut() const;
    // Sends what waits for the server now (an audit event stored meanwhile).
    void Forward() { Store.Forward(); }
    // Takes the outputs off the run, lets waiting records go out and closes
    // the trace; `code` as it stands, or kExitError where an output failed
    // (the trace always; the report and the store without a window).
    int Finish(int code);

  private:
    const Options &O;
    engine::TTestRun &Run;
    CableWatch &Watch;
    QString ResultsFile;  // the SQLite file every record is stored in first
    std::FILE *TraceFile = nullptr;
    std::unique_ptr<run::TraceWriter> Trace;
    std::unique_ptr<run::ProgressPrinter> Progress;
    std::unique_ptr<run::ReportFileWriter> Report;
    std::unique_ptr<run::CableRecorder> Cable;
    run::ResultsStoreWriter Store;
    // --certificate-dir: made here with a window, by a short run of the
    // results command without one.
    class CertificateWriter;
    std::unique_ptr<CertificateWriter> Certificates;
    bool Attached = false;
};
