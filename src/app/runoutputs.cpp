#include "runoutputs.h"

#include <unistd.h>

#include <QCoreApplication>
#include <QJsonDocument>
#include <QStringList>
#include <QTimer>
#include <cerrno>
#include <optional>
#include <cstring>

#include "appmessages.h"
#include "certificate.h"
#include "exitcodes.h"
#include "programmerlock.h"
#include "resultsformat.h"

namespace {

// A failure the program tells the operator of: a line on standard error
// without a window, a message box with one.
void Say(bool headless, const QString &text) {
    if (headless)
        std::fprintf(stderr, "%s%s\n", core::kErrorLinePrefix,
                     results::TerminalText(text).toLocal8Bit().constData());
    else
        ShowMessage(nullptr, QCoreApplication::applicationName(), text, MessageKind::Error);
}

}  // namespace

// A run's certificate, made from its record once the verdict shows (the
// record is complete and stored by then): never a moment later on screen.
class RunOutputs::CertificateWriter : public TRunObserver {
  public:
    CertificateWriter(RunOutputs &outputs, const QString &folder, const QString &resultsFile)
        : Outputs(outputs), Folder(folder) {
        if (Outputs.O.headless)
            Maker = std::make_unique<run::CertificateMaker>(
                QCoreApplication::applicationFilePath(), folder, "sqlite:" + resultsFile,
                [this](const QString &text) { Outputs.Error(text); });
    }
    void RunRecorded(const core::RunRecord &record) override {
        Record.reset();
        if (record.verdict && *record.verdict != core::Verdict::Error) Record = record;
        // A run without a window stores one record: a failure is this one's.
        StoreFailed = Outputs.Store.Failed;
    }
    void RunEnded(bool, bool) override {
        if (!Record) return;
        const core::RunRecord record = std::move(*Record);
        Record.reset();
        const QString id = QString::fromStdString(record.runId);
        if (Maker) {
            if (StoreFailed)
                Outputs.Error(run::CertificateFailure(id, "its record is not stored"));
            else
                Maker->Make(id);
            return;
        }
        // The window paints its verdict first.
        QTimer::singleShot(0, &Context, [this, record, id] {
            QString path, error;
            if (!certificate::WriteInto(record, Folder, &path, &error))
                Outputs.Error(run::CertificateFailure(id, error));
        });
    }
    void Finish() {
        if (Maker) Maker->Finish(run::CertificateMaker::kBoundMs);
    }

  private:
    RunOutputs &Outputs;
    QString Folder;
    std::optional<core::RunRecord> Record;
    bool StoreFailed = false;
    std::unique_ptr<run::CertificateMaker> Maker;
    QObject Context;  // a write still due is dropped with it
};

RunOutputs::RunOutputs(const Options &o, engine::TTestRun &run, CableWatch &watch,
                       const results::RecorderConfig &results, std::function<void()> stored)
    : O(o),
      Run(run),
      Watch(watch),
      ResultsFile(results.localPath),
      // Without a window the program ends right after its run: the record of
      // that run gets a moment to reach the server.
      Store(
          results, QCoreApplication::applicationFilePath(), o.headless ? 2000 : 0,
          [this](const QString &text) {
              Error(text);
              if (Progress) Progress->NotStored(text);
          },
          std::move(stored)) {
    // A record that still cannot be stored as the program ends is kept where
    // the operator's files are, whole, and named.
    Store.Lost = [this](const run::ResultsStoreWriter::Unstored &u) {
        const QString id = QString::fromStdString(u.record.runId);
        const QString verdict = core::VerdictName(u.record.verdict.value_or(core::Verdict::NG));
        QStringList kept;
        if (Report) kept << "--report " + QString::fromStdString(O.report);
        if (Trace) {
            Trace->Unstored(id, u.reason, QJsonDocument::fromJson(u.report).object());
            kept << (O.trace == "-" ? QString("the trace")
                                    : "--trace " + QString::fromStdString(O.trace));
        }
        const QString where = kept.isEmpty() ? QString("; its record is lost")
                                             : "; its record is kept in " + kept.join(" and ");
        std::fprintf(stderr, "%srun %s (%s) could not be stored: %s%s\n", core::kErrorLinePrefix,
                     qPrintable(id), qPrintable(verdict),
                     results::TerminalText(u.reason).toLocal8Bit().constData(),
                     results::TerminalText(where).toLocal8Bit().constData());
    };
}

RunOutputs::~RunOutputs() {
    if (Attached) Finish(kExitOk);
}

std::FILE *RunOutputs::ProgressOut() const {
    return O.trace == "-" ? stderr : stdout;
}

bool RunOutputs::Open(std::string *error) {
    if (O.trace.empty()) return true;
    TraceFile = O.trace == "-" ? stdout : std::fopen(O.trace.c_str(), "w");
    if (!TraceFile) {
        *error = "cannot write --trace " + O.trace + ": " + std::strerror(errno);
        return false;
    }
    Trace = std::make_unique<run::TraceWriter>(TraceFile);
    return true;
}

void RunOutputs::Error(const QString &text) {
    if (Trace) Trace->Error(text);
    Say(O.headless, text);
}

void RunOutputs::Audit(const core::AuditEvent &event) {
    if (Trace) Trace->Audit(event);
}

void RunOutputs::Attach() {
    if (Trace) Run.AddObserver(Trace.get());
    if (O.headless) {
        Progress = std::make_unique<run::ProgressPrinter>(ProgressOut());
        Run.AddObserver(Progress.get());
        // A message box the run would show is printed and dismissed.
        SetMessageSink([](const QString &caption, const QString &text) {
            std::fprintf(stderr, "%s[%s] %s\n", core::kErrorLinePrefix,
                         caption.toLocal8Bit().constData(), text.toLocal8Bit().constData());
        });
    }
    SetMessageObserver([this](const QString &caption, const QString &text) {
        if (Trace) Trace->Message(caption, text);
        if (Progress) Progress->Message(caption, text);
    });
    // With the window every run's report is appended as one line; without
    // one the single run's report replaces the file.
    if (!O.report.empty()) {
        Report =
            std::make_unique<run::ReportFileWriter>(QString::fromStdString(O.report), !O.headless,
                                                    [this](const QString &text) { Error(text); });
        Run.AddObserver(Report.get());
    }
    // The cable's identity, taken once item 0 has opened the device port.
    Cable = std::make_unique<run::CableRecorder>(
        [this] { return Run.hDevicePort != 0; },
        [this] { return Watch.Find(QString::fromStdString(Run.DevicePortName)); },
        [this](const core::CableIdentity &c) {
            Run.SetCable(c);
            if (Trace) Trace->Cable(c);
        });
    Run.AddObserver(Cable.get());
    Run.AddObserver(&Store);
    if (!O.certificateDir.empty()) {
        Certificates = std::make_unique<CertificateWriter>(
            *this, QString::fromStdString(O.certificateDir), ResultsFile);
        Run.AddObserver(Certificates.get());
    }
    // A request that waits for the station's one EEPROM programmer says so,
    // and whose turn it is: a station would take the silent wait for a hung
    // run. The platform tells it on the run's own thread.
    plat::SetProgrammerHolder(O.slot ? "slot " + std::to_string(O.slot)
                                     : "PID " + std::to_string(::getpid()));
    plat::SetProgrammerWaitObserver([this](bool waiting, const std::string &holder) {
        if (!Trace) return;
        if (waiting)
            Trace->Waiting(run::kWaitForProgrammer, QString::fromStdString(holder));
        else
            Trace->WaitEnded(run::kWaitForProgrammer);
    });
    Attached = true;
    Store.Forward();  // records left waiting by earlier runs
}

int RunOutputs::Finish(int code) {
    if (!Attached) return code;
    Attached = false;
    Run.RemoveObserver(Cable.get());
    Run.RemoveObserver(&Store);
    if (Certificates) Run.RemoveObserver(Certificates.get());
    Store.Finish();
    if (Certificates) Certificates->Finish();
    if (Trace) std::fflush(TraceFile);
    plat::SetProgrammerWaitObserver({});
    SetMessageObserver({});
    SetMessageSink({});
    if (Trace && !Trace->Good()) {
        std::fprintf(stderr, "%swriting --trace %s failed\n", core::kErrorLinePrefix,
                     O.trace.c_str());
        code = kExitError;
    }
    if (Report && Report->Failed && O.headless) code = kExitError;
    if (Store.Failed && O.headless) code = kExitError;
    if (Trace) Run.RemoveObserver(Trace.get());
    if (Progress) Run.RemoveObserver(Progress.get());
    if (Report) Run.RemoveObserver(Report.get());
    if (TraceFile && TraceFile != stdout) std::fclose(TraceFile);
    TraceFile = nullptr;
    return code;
}
