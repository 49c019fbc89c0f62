#include "stationrun.h"

#include <signal.h>

#include <QApplication>
#include <QCoreApplication>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>

#include "appmessages.h"
#include "auditlog.h"
#include "auditwindow.h"
#include "certificate.h"
#include "certificates.h"
#include "eepromtext.h"
#include "exitcodes.h"
#include "frmRom.h"
#include "profilefile.h"
#include "resultsformat.h"
#include "signin.h"
#include "signinwindow.h"
#include "slotsupervisor.h"
#include "stationlock.h"
#include "stationtiles.h"
#include "stopsignals.h"
#include "textfile.h"
#include "trace.h"
#include "version.h"

bool ApplySlotOptions(Options &o, Station &station, std::string *error) {
    const StationSlots &testSlots = station.file.testSlots;
    if (o.station && testSlots.empty()) {
        *error = "--station: " + station.path.toStdString() +
                 " has no test slots ([slot1] to [slot16])";
        return false;
    }
    if (!o.slot && !o.station && !o.headless && !testSlots.empty() &&
        (!o.ports.empty() || !o.report.empty())) {
        *error = "--port and --report go with one pair of ports: " +
                 station.path.toStdString() + " has test slots (--slot N runs one of them)";
        return false;
    }
    if (!o.slot) return true;
    const auto it = testSlots.find(o.slot);
    // A station's child is handed all of its slot (ports, switches, name) as
    // the station loaded it: the file may have changed since.
    const bool handed = o.slotName && (o.simulate ? !o.switches.empty()
                                                  : o.ports.count(3) && o.ports.count(1));
    if (handed) return true;
    if (it == testSlots.end()) {
        *error = "--slot " + std::to_string(o.slot) + ": " + station.path.toStdString() +
                 " has no [slot" + std::to_string(o.slot) + "]";
        return false;
    }
    if (o.simulate) {
        if (o.switches.empty()) o.switches = it->second.simulate;
    } else {
        // --port given beside --slot stands over the slot's own.
        std::map<int, core::PortBinding> ports{{3, it->second.device}, {1, it->second.connect}};
        for (const auto &[n, binding] : o.ports) ports[n] = binding;
        station.overrides = std::move(ports);
    }
    return true;
}

void SlotIntoRecord(const Options &o, const Station &station, core::RunRecord *setup) {
    if (!o.slot) return;
    setup->slot = o.slot;
    setup->slotName = o.slotName ? *o.slotName : station.file.testSlots.at(o.slot).name.toStdString();
    setup->runId = o.runId;
}

namespace {

// The options every slot's child takes over from the station's command line.
QStringList ChildArgs(const Options &o, const Station &station) {
    QStringList args{"--config", station.path};
    auto add = [&](const char *name, const std::string &value) {
        args << name << QString::fromStdString(value);
    };
    if (o.resultsDb) add("--results-db", *o.resultsDb);
    if (o.operatorName) add("--operator", *o.operatorName);
    if (!o.driveC.empty()) add("--drive-c", o.driveC);
    if (!o.eepromText.empty()) add("--eeprom-text", o.eepromText);
    if (o.items) {
        std::string list;
        for (int k : *o.items) list += (list.empty() ? "" : ",") + std::to_string(k);
        add("--items", list.empty() ? "none" : list);
    }
    if (o.signalRows) {
        std::string list;
        for (const std::string &row : *o.signalRows) list += (list.empty() ? "" : ",") + row;
        add("--signals", list.empty() ? "none" : list);
    }
    if (o.writeEeprom) args << "--write-eeprom";
    if (o.noSound) args << "--no-sound";
    return args;
}

}  // namespace

namespace {

supervisor::StationConfig ConfigFor(const Options &o, const Station &station,
                                    const results::RecorderConfig &results) {
    supervisor::StationConfig config;
    config.program = QCoreApplication::applicationFilePath();
    config.childArgs = ChildArgs(o, station);
    config.testSlots = station.file.testSlots;
    config.stationPath = station.path;
    config.profile = station.file.profile;
    config.profilesFolder = ProfilesFolder(station.path, station.file);
    if (o.profile) config.chosenProfile = QString::fromStdString(*o.profile);
    config.simulate = o.simulate;
    config.switches = o.switches;
    config.settleMs = station.file.settleMs;
    config.silenceMs = station.file.silenceS * 1000;
    config.waitMs = station.file.eepromWaitS * 1000;
    config.runs = o.runs;
    config.seconds = o.forSeconds;
    config.results = results;
    config.certificateDir = QString::fromStdString(o.certificateDir);
    config.recordBase.version = kCabletestVersion;
    config.recordBase.station = station.file.name.toStdString();
    config.recordBase.operatorName = o.operatorName.value_or(station.file.operatorName.toStdString());
    // Checked already: the signed-in operator's id and name.
    std::string checked;
    CheckOperatorOption(o, station, &config.recordBase, &checked);
    config.labelRequired = station.file.scan == StationSettings::Ask::Required;
    return config;
}

// The station's --trace FILE, open while the station runs. With "-" the
// trace takes standard output and the event lines go to standard error.
class StationTrace {
  public:
    StationTrace() = default;
    StationTrace(const StationTrace &) = delete;
    StationTrace &operator=(const StationTrace &) = delete;
    ~StationTrace() {
        if (file_ && file_ != stdout) std::fclose(file_);
    }
    // False, with the reason on standard error, when FILE cannot be written.
    bool Open(const std::string &path, supervisor::StationConfig *config) {
        if (path.empty()) return true;
        file_ = path == "-" ? stdout : std::fopen(path.c_str(), "w");
        if (!file_) {
            std::fprintf(stderr, "%scannot write --trace %s: %s\n", core::kErrorLinePrefix,
                         results::TerminalText(path).c_str(), std::strerror(errno));
            return false;
        }
        if (file_ == stdout) config->out = stderr;
        config->trace = file_;
        return true;
    }
    bool Active() const { return file_ != nullptr; }

  private:
    std::FILE *file_ = nullptr;
};

// The station's exit code, once it has ended; a trace that could not be
// written is said on standard error.
int EndCode(supervisor::StationSupervisor &station, const std::string &tracePath) {
    station.FlushTrace();
    if (!station.TraceGood())
        std::fprintf(stderr, "%swriting --trace %s failed\n", core::kErrorLinePrefix,
                     results::TerminalText(tracePath).c_str());
    return station.ExitCode();
}

}  // namespace

int RunStation(const Options &o, const Station &station, const results::RecorderConfig &results) {
    supervisor::StationConfig config = ConfigFor(o, station, results);
    // The slots' children run on this image; the station logs it once.
    if (std::string bytes, why;
        !o.eepromText.empty() && plat::LoadTextFile(o.eepromText, &bytes, &why))
        run::LogAuditEvent(MakeAuditEvent(
            core::AuditKind::ImageLoaded, {},
            run::ImageSha256(core::ContentText(core::SplitLines(bytes))), o.eepromText));
    StationTrace trace;
    if (!trace.Open(o.trace, &config)) return kExitError;

    supervisor::StationSupervisor station_(config);
    std::string error;
    if (!station_.Start(&error)) {
        std::fprintf(stderr, "%s%s\n", core::kErrorLinePrefix,
                     results::TerminalText(error).c_str());
        return kExitError;
    }
    // The first signal lets the running tests finish; the second cuts them.
    DeliverSecondSignal();
    WatchStopSignals([&station_](int) { station_.Stop(); });
    QObject::connect(&station_, &supervisor::StationSupervisor::Finished, QCoreApplication::instance(),
                     [] { QCoreApplication::exit(0); });
    QCoreApplication::exec();
    return EndCode(station_, o.trace);
}

namespace {

// A slot's certificate in the station window's own process, from the record
// its child stored. False with one line in *error.
bool WriteStoredCertificate(const QString &resultsFile, const QString &folder, const QString &runId,
                            QString *error) {
    results::Location local;
    local.kind = results::Location::Sqlite;
    local.path = resultsFile;
    auto db = results::ResultsDb::Open(local, results::ResultsDb::Mode::ReadOnly, error);
    results::StoredRun run;
    if (!db || !db->LoadRun(runId, &run, error)) return false;
    QString path;
    return certificate::WriteInto(run.record, folder, &path, error);
}

}  // namespace

int RunStationWindow(const Options &o, const Station &station, const results::RecorderConfig &results) {
    supervisor::StationConfig config = ConfigFor(o, station, results);
    // The window's process has the fonts: its slots' certificates are made
    // here, once the tile has shown the verdict, not by a run of their own.
    // A slot that ends as the window is asked to exit queues its certificate
    // after the window's last event: the queue is made whole after the loop.
    TStationTiles *shown = nullptr;
    std::deque<QString> queued;
    auto makeQueued = [&shown, &queued, file = results.localPath,
                       folder = config.certificateDir](bool windowUp) {
        while (!queued.empty()) {
            const QString runId = queued.front();
            queued.pop_front();
            QString error;
            if (WriteStoredCertificate(file, folder, runId, &error)) continue;
            const QString text = run::CertificateFailure(runId, error);
            std::fprintf(stderr, "%s%s\n", core::kErrorLinePrefix,
                         results::TerminalText(text).toLocal8Bit().constData());
            if (windowUp && shown)
                ShowMessage(shown, QApplication::applicationName(), text, MessageKind::Error);
        }
    };
    if (!config.certificateDir.isEmpty())
        config.makeCertificate = [&shown, &queued, &makeQueued](const QString &runId) {
            queued.push_back(runId);
            if (shown) QTimer::singleShot(0, shown, [&makeQueued] { makeQueued(true); });
        };
    StationTrace trace;
    if (!trace.Open(o.trace, &config)) return kExitError;

    // Today's counts come from the file each record is committed to first
    // (with a server, this station's own copy): a read that never waits for
    // the network.
    results::Location tally = results.target;
    if (results.Forwards()) {
        tally.kind = results::Location::Sqlite;
        tally.path = results.localPath;
    }
    // The EEPROM content window's Save and Load use the --drive-c folder.
    if (!o.driveC.empty()) TfrmRomWriter::SetDriveCFolder(QString::fromStdString(o.driveC));
    supervisor::StationSupervisor station_(config);
    TStationTiles window(station_, station.file.testSlots, config.childArgs, tally, results.target,
                         trace.Active());
    shown = &window;
    window.ReleaseCable = StationRelease(station.file);
    const bool profileFixed =
        !station.file.profile.isEmpty() ||
        std::any_of(station.file.testSlots.begin(), station.file.testSlots.end(),
                    [](const auto &slot) { return !slot.second.profile.isEmpty(); });
    window.SetProfilesFolder(config.profilesFolder,
                             config.chosenProfile.isEmpty() ? station.file.profile
                                                            : config.chosenProfile,
                             profileFixed);
    if (QString why; !window.LoadEepromText(&why)) {
        std::fprintf(stderr, "%s%s\n", core::kErrorLinePrefix,
                     results::TerminalText(why).toLocal8Bit().constData());
        return kExitError;
    }
    std::string error;
    // Who tests, before any slot may start.
    TOperatorSignIn signIn(station.path, station.file,
                           AuditEvents(
                               [&station_](const core::AuditEvent &e) {
                                   station_.TraceLine(0, run::AuditEventJson(e));
                               },
                               StoreAuditEvent));
    if (o.operatorName && signIn.Asks()) {
        QString why;
        if (!signIn.SignIn(*o.operatorName, &why)) {
            std::fprintf(stderr, "%s--operator: %s\n", core::kErrorLinePrefix,
                         results::TerminalText(why).toLocal8Bit().constData());
            return kExitError;
        }
    }
    new TStationTrace(window, station_, station.file, signIn);  // the window owns it
    if (!station_.Start(&error)) {
        std::fprintf(stderr, "%s%s\n", core::kErrorLinePrefix,
                     results::TerminalText(error).c_str());
        return kExitError;
    }
    // The first signal is Exit: the runs are stopped and recorded. The second
    // cuts them; a third ends the process at once.
    DeliverSecondSignal();
    WatchStopSignals([&window](int) { window.Exit1Click(); });
    QObject::connect(&window, &TStationTiles::Done, QCoreApplication::instance(),
                     [] { QCoreApplication::exit(0); });
    // What a locked station's window does not let an operator change.
    TStationLock lock(station.file, PamAuthenticator(station.file.engineers.toStdString()),
                      AuditEvents(
                          [&station_](const core::AuditEvent &e) {
                              station_.TraceLine(0, run::AuditEventJson(e));
                          },
                          StoreAuditEvent));
    lock.AddMenuItem(window.Configuration1, &window);
    QObject::connect(&lock, &TStationLock::Changed, &window, &TStationTiles::ShowPlanLocked);
    window.ShowPlanLocked(lock.Locked());
    window.show();
    if (signIn.Required() && !signIn.Current())
        QTimer::singleShot(0, &window, [&] { signIn.Prompt(&window); });
    QCoreApplication::exec();
    makeQueued(false);
    window.RomWriter->NoteEdits();
    signIn.SignOut("the program ended");
    lock.LockAgain("the program ended");
    return EndCode(station_, o.trace);
}
