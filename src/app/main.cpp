// The entry point: sets up the platform (real ports or the simulated cable),
// the application object and the main window, and runs the message loop; or,
// with --headless, one run with the window not shown.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileInfo>
#include <QFont>
#include <QTimer>
#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "appmessages.h"
#include "auditlog.h"
#include "auditwindow.h"
#include "autostart.h"
#include "backend.h"
#include "cablewatch.h"
#include "eepromcontent.h"
#include "eepromtext.h"
#include "exitcodes.h"
#include "frmMain.h"
#include "frmRom.h"
#include "options.h"
#include "profilechoice.h"
#include "profilefile.h"
#include "recorder.h"
#include "resultscommand.h"
#include "resultsformat.h"
#include "runoutputs.h"
#include "signin.h"
#include "signinwindow.h"
#include "startprogram.h"
#include "startupchecks.h"
#include "stationcli.h"
#include "stationlock.h"
#include "stationrun.h"
#include "stationwindow.h"
#include "stdoutput.h"
#include "stopsignals.h"
#include "testrun.h"
#include "textfile.h"
#include "version.h"

namespace {

// Puts the options into the controls, as the operator would set them.
bool ApplyOptions(const Options &o, TForm1 &form, std::string *error) {
    if (!o.devicePort.empty()) {
        form.cbDevicePort->setCurrentText(QString::fromStdString(o.devicePort));
        form.cbDevicePortChange();
    }
    if (!o.connectPort.empty()) {
        form.cbComPort->setCurrentText(QString::fromStdString(o.connectPort));
        form.cbCOMPortChange();
    }
    if (o.items)
        for (int k : kOptionalItems) form.ItemCheckBox(k)->setChecked(o.items->count(k) != 0);
    if (o.signalRows) {
        for (int r = 0; r < core::kSignalRowCount; ++r)
            form.SignalRowAction(r)->setChecked(o.signalRows->count(kSignalRows[r].name) != 0);
    }
    if (o.writeEeprom) form.WriteEEPROMContent->setChecked(true);
    if (o.noSound) form.SoundEnable1->setChecked(false);
    if (!o.eepromText.empty()) {
        QString reason;
        if (!form.RomWriter->LoadFile(QString::fromStdString(o.eepromText), &reason)) {
            *error = "--eeprom-text: " + reason.toStdString();
            return false;
        }
    }
    return true;
}

// The same options for a run without a window: the run's own inputs, and
// the expected image as the --eeprom-text file's lines stand.
bool ApplyOptions(const Options &o, engine::TTestRun &run, engine::TFixedContent &content,
                  std::string *error) {
    if (!o.devicePort.empty()) run.DevicePortName = o.devicePort;
    if (!o.connectPort.empty()) run.ConnectPortName = o.connectPort;
    if (o.items)
        for (int k : kOptionalItems) run.Options.items[k] = o.items->count(k) != 0;
    if (o.signalRows)
        for (int r = 0; r < core::kSignalRowCount; ++r)
            run.Options.signalRows[r] = o.signalRows->count(kSignalRows[r].name) != 0;
    if (o.writeEeprom) run.Options.writeEeprom = true;
    if (o.noSound) run.Options.sound = false;
    if (!o.eepromText.empty()) {
        std::string bytes;
        if (!core::LoadTextFile(o.eepromText, &bytes, error)) {
            *error = "--eeprom-text: " + *error;
            return false;
        }
        content.Text = core::ContentText(core::SplitLines(bytes));
    }
    return true;
}

// Whether two paths name one file: the same device and inode, or, where one
// does not exist yet, the same path once links and dots are resolved.
bool SameFile(const std::string &a, const std::string &b) {
    struct stat sa {
    }, sb{};
    if (::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0)
        return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
    std::error_code ea, eb;
    const auto ca = std::filesystem::weakly_canonical(std::filesystem::absolute(a), ea);
    const auto cb = std::filesystem::weakly_canonical(std::filesystem::absolute(b), eb);
    return !ea && !eb && ca == cb;
}

// The value of fault switch `name` in a --simulate list, or empty.
std::string SwitchValue(const std::string &switches, const std::string &name) {
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = switches.find(',', start);
        const std::string item = switches.substr(start, comma - start);
        if (item.rfind(name + "=", 0) == 0) return item.substr(name.size() + 1);
        if (comma == std::string::npos) return {};
        start = comma + 1;
    }
}

// A file read and a file written, or two files written, must differ: a
// report over the trace, or a capture over the EEPROM text, loses one.
bool DistinctFiles(const Options &o, std::string *error) {
    struct Named {
        std::string what, path;
        bool written;
    };
    std::vector<Named> files;
    if (!o.report.empty()) files.push_back({"--report", o.report, true});
    if (!o.trace.empty() && o.trace != "-") files.push_back({"--trace", o.trace, true});
    if (!o.eepromText.empty()) files.push_back({"--eeprom-text", o.eepromText, false});
    if (o.simulate) {
        for (const char *name : {"capture", "eeprom"}) {
            const std::string path = SwitchValue(o.switches, name);
            if (!path.empty())
                files.push_back({std::string("--simulate ") + name + "=", path,
                                 std::string(name) == "capture"});
        }
    }
    for (std::size_t i = 0; i < files.size(); ++i)
        for (std::size_t j = i + 1; j < files.size(); ++j)
            if ((files[i].written || files[j].written) && SameFile(files[i].path, files[j].path)) {
                *error = files[i].what + " " + files[i].path + " and " + files[j].what + " " +
                         files[j].path + " name the same file";
                return false;
            }
    return true;
}

int Fail(const std::string &message) {
    std::fprintf(stderr, "%s%s\n", core::kErrorLinePrefix, results::TerminalText(message).c_str());
    return kExitError;
}

// What the run needs from the station: the file, the backend made from it,
// and where the run records go.
struct StartUp {
    Station station;
    std::shared_ptr<plat::Backend> backend;
    results::RecorderConfig results;
    std::optional<core::Profile> profile;  // the run's test profile, if one is named
};

// What can be checked before the application object exists, so that a bad
// switch, binding or path is reported before Qt prints anything, also where
// no display is. Installs the backend. kExitOk, or kExitError after a one-line message.
int CheckStartUp(const Options &o, StartUp *s) {
    std::string error;
    if (!DistinctFiles(o, &error)) return Fail(error);
    if (!ChooseProfile(o, s->station, &s->profile, &error)) return Fail(error);
    // A station of slots: every slot's own profile loads before any slot
    // runs, so that a broken one is not found run by run.
    if (!o.slot && !o.profile)
        for (const auto &[n, slot] : s->station.file.testSlots) {
            if (slot.profile.isEmpty()) continue;
            Options one = o;
            one.slot = n;
            std::optional<core::Profile> profile;
            if (!ChooseProfile(one, s->station, &profile, &error)) return Fail(error);
        }
    if (!o.report.empty() && !run::CanWriteReport(o.report, !o.headless))
        return Fail("cannot write --report " + o.report + ": " + std::strerror(errno));
    s->backend = MakeStationBackend(s->station.Effective(), o.simulate, o.switches, &error);
    if (!s->backend) return Fail(error);
    QString why;
    if (!results::RecorderConfig::Resolve(QString::fromStdString(o.resultsDb.value_or("")),
                                          o.resultsDb ? QString() : s->station.file.resultsUrl,
                                          &s->results, &why) ||
        !s->results.UseCfx(s->station.file.cfx, s->station.file.name, s->station.path, &why))
        return Fail(why.toStdString());
    // A credentials file others can read is refused now, not at the first send.
    if (!s->results.cfx.credentials.isEmpty()) {
        QString user, password;
        if (!ReadCfxCredentials(s->results.cfx.credentials, &user, &password, &why))
            return Fail("[cfx] credentials: " + why.toStdString());
    }
    if (!CheckExpectedImage(o, s->station, &error) || !CheckRunIdFree(o, s->results, &error))
        return Fail(error);
    plat::InstallBackend(s->backend);
    return kExitOk;
}

// What every run's record says of the set-up.
void SetUpRecord(const Options &o, const StartUp &s, core::RunRecord *setup) {
    setup->simulated = o.simulate;
    setup->faultSwitches = o.switches;
    setup->station = s.station.file.name.toStdString();
    setup->operatorName = o.operatorName.value_or(s.station.file.operatorName.toStdString());
    SlotIntoRecord(o, s.station, setup);
}

// The one-pair window: the operator starts the runs.
int RunWindow(const Options &o, const StartUp &s) {
    std::string error;
    if (!o.driveC.empty()) TfrmRomWriter::SetDriveCFolder(QString::fromStdString(o.driveC));

    TForm1 Form1;
    std::unique_ptr<TfrmRomWriter> romWriter(Form1.RomWriter);  // owned by the application
    engine::TTestRun &run = *Form1.Engine;
    SetUpRecord(o, s, &run.RunSetup);
    if (s.results.target.kind != results::Location::None) Form1.ResultsLocation = s.results.target;
    Form1.ResultsConfig = s.results;
    Form1.ReleaseCable = StationRelease(s.station.file);
    Form1.SetProfilesFolder(ProfilesFolder(s.station.path, s.station.file));
    Form1.ProfileFixed = !s.station.file.profile.isEmpty();
    if (s.profile) Form1.UseProfile(*s.profile);
    Form1.RomWriter->AuditLoads = true;
    Form1.RomWriter->ContentWritten = [&Form1](const std::string &text) {
        LogWindowEvent(&Form1,
                       MakeAuditEvent(core::AuditKind::ImageWritten, {}, ::run::ImageSha256(text)));
    };
    if (!ApplyOptions(o, Form1, &error)) return Fail(error);
    s.backend->setDevicePort(Form1.DevicePortName.toStdString());
    CableWatch watch(s.backend);

    RunOutputs outputs(o, run, watch, s.results, [&Form1] {
        if (Form1.ResultsWindow) Form1.ResultsWindow->Refresh();
    });
    if (!outputs.Open(&error)) return Fail(error);
    outputs.Attach();
    // An event of the window (a binding, a load) goes to the server at once,
    // not with the next run; the forwarder goes with `outputs`.
    ::run::SetAuditContext(
        {s.results, s.station.file.name.toStdString(), o.slot, [&outputs] { outputs.Forward(); }});
    struct ContextBack {
        const StartUp &s;
        int slot;
        ~ContextBack() {
            ::run::SetAuditContext({s.results, s.station.file.name.toStdString(), slot, {}});
        }
    } contextBack{s, o.slot};

    // A signal is a click on Stop; SIGTERM closes the window as File > Exit
    // does.
    WatchStopSignals([&Form1](int signo) {
        if (signo == SIGTERM)
            Form1.Exit1Click();
        else if (Form1.btnStop->isEnabled())
            Form1.btnStop->click();
    });

    TStationWindow stationWindow(
        Form1, watch, s.station.path, s.station.file, s.station.overrides,
        [&o](const StationSettings &settings) {
            std::string why;
            auto made = MakeStationBackend(settings, o.simulate, o.switches, &why);
            if (!made)
                ShowMessage(nullptr, QApplication::applicationName(), QString::fromStdString(why),
                            MessageKind::Error);
            return made;
        });
    TStationLock lock(
        s.station.file, PamAuthenticator(s.station.file.engineers.toStdString()),
        AuditEvents([&outputs](const core::AuditEvent &e) { outputs.Audit(e); }, StoreAuditEvent));
    lock.AddMenuItem(Form1.Configuration1, &Form1);
    QObject::connect(&lock, &TStationLock::Changed, &stationWindow,
                     &TStationWindow::ShowPlanLocked);
    stationWindow.ShowPlanLocked(lock.Locked());
    TOperatorSignIn signIn(
        s.station.path, s.station.file,
        AuditEvents([&outputs](const core::AuditEvent &e) { outputs.Audit(e); }, StoreAuditEvent));
    signIn.AddMenuItem(Form1.File1, Form1.Exit1);
    new TOnePairTrace(Form1, s.station.file, signIn);  // the form owns it
    if (o.operatorName && signIn.Asks()) {
        QString why;
        if (!signIn.SignIn(*o.operatorName, &why)) return Fail("--operator: " + why.toStdString());
    }
    Form1.show();
    if (signIn.Required() && !signIn.Current())
        QTimer::singleShot(0, &Form1, [&] { signIn.Prompt(&Form1); });
    QApplication::exec();
    Form1.RomWriter->NoteEdits();
    signIn.SignOut("the program ended");
    lock.LockAgain("the program ended");
    return outputs.Finish(kExitOk);
}

// A stop signal is taken on the event loop, which a step that blocks (an
// EEPROM program's read) keeps waiting until the step ends. Without a window
// it is taken again as each item ends, so that a signal during item 5, after
// which the run pumps no more, still ends the run cancelled.
class TakeStopSignals : public TRunObserver {
  public:
    void ItemEnded(const core::ItemRecord &) override { QCoreApplication::processEvents(); }
};

// One run without a window, on the process's own event loop: no widget, no
// platform plugin.
int RunHeadless(const Options &o, const StartUp &s) {
    std::string error;
    engine::TFixedContent content;
    engine::TTestRun run(content);
    run.RunSetup.version = kCabletestVersion;
    SetUpRecord(o, s, &run.RunSetup);
    // The profile sets the plan; options given beside it change it (and the
    // record says the plan was partial).
    if (s.profile) {
        engine::ApplyProfilePlan(*s.profile, &run.Options, &run.RunSetup);
        content.Text = s.profile->expectedImage;
    }
    if (!ApplyOptions(o, run, content, &error)) return Fail(error);
    if (!CheckOperatorOption(o, s.station, &run.RunSetup, &error) ||
        !CheckLabelOption(o, s.station, s.profile, &run, &error))
        return Fail(error);
    // A slot's child runs on the image its station loaded and logged.
    if (!o.eepromText.empty() && o.runId.empty())
        ::run::LogAuditEvent(MakeAuditEvent(core::AuditKind::ImageLoaded, {},
                                            ::run::ImageSha256(content.Text), o.eepromText));
    content.ContentWritten = [](const std::string &text) {
        ::run::LogAuditEvent(
            MakeAuditEvent(core::AuditKind::ImageWritten, {}, ::run::ImageSha256(text)));
    };
    s.backend->setDevicePort(run.DevicePortName);
    CableWatch watch(s.backend);

    RunOutputs outputs(o, run, watch, s.results);
    if (!outputs.Open(&error)) return Fail(error);
    run.ShowMessage = [](const QString &caption, const QString &text, bool error) {
        ShowMessage(nullptr, caption, text, error ? MessageKind::Error : MessageKind::Plain);
    };
    TakeStopSignals takeStopSignals;
    run.AddObserver(&takeStopSignals);
    outputs.Attach();

    // A signal is a click on Stop; while the run still waits for its cable,
    // it ends the wait.
    WatchStopSignals([&run](int) { run.StopRequested = true; });

    const QString device = QString::fromStdString(run.DevicePortName);
    int code = kExitOk;
    if (o.waitForCable) {
        std::fprintf(outputs.ProgressOut(), "%s\n", AutoStarter::WaitingText);
        std::fflush(outputs.ProgressOut());
        const CableWait seen = WaitForCable(watch, device, o.waitSeconds, s.station.file.settleMs,
                                            [&run] { return run.StopRequested; });
        if (seen == CableWait::TimedOut) {
            std::fprintf(stderr, "%sno cable at %s (%s) within %d s\n", core::kErrorLinePrefix,
                         qPrintable(device), s.backend->describePort(run.DevicePortName).c_str(),
                         o.waitSeconds);
            code = kExitNoCable;
        } else if (seen == CableWait::Stopped) {
            std::fprintf(outputs.ProgressOut(), "%s\n", core::kUserCancelledText);
            code = kExitCancelled;
        }
    }
    // A cable of another product is not tested: an NG would count against
    // a cable that was never meant for this plan.
    if (code == kExitOk && s.profile) {
        std::string wrong = WrongProduct(*s.profile, *s.backend, run.DevicePortName);
        if (!wrong.empty())
            ::run::LogAuditEvent(
                WrongProductEvent(*s.profile, *s.backend, run.DevicePortName, wrong));
        // A cable sent to repair is not tested again here; a slot's child
        // was checked by its station as the run started.
        if (wrong.empty() && o.runId.empty())
            wrong = RetestLimit(*s.profile, *s.backend, run.DevicePortName, s.results);
        if (!wrong.empty()) {
            std::fprintf(stderr, "%s%s\n", core::kErrorLinePrefix,
                         results::TerminalText(wrong).c_str());
            code = kExitError;
        }
    }
    if (code == kExitOk) {
        QTimer stopAfter;
        if (o.stopAfter >= 0) {
            stopAfter.setSingleShot(true);
            QObject::connect(&stopAfter, &QTimer::timeout, [&run] {
                if (run.Running()) run.StopRequested = true;
            });
            stopAfter.start(o.stopAfter);
        }
        run.RunTests();
        const core::Verdict verdict = run.Record().verdict.value_or(core::Verdict::NG);
        // A run without a verdict says why, for a station that reads it.
        if (verdict == core::Verdict::Error)
            outputs.Error(QString::fromStdString(run.Record().reason));
        code = core::ExitCodeOf(verdict);
    }
    return outputs.Finish(code);
}

}  // namespace

int main(int argc, char *argv[]) {
    // The options are read before the application object exists, so that a
    // usage error is reported also where no display is.
    Options options;
    std::string error;
    if (!ParseArguments(argc, argv, options, &error)) {
        std::fprintf(stderr, "%s%s (see cabletest --help)\n", core::kErrorLinePrefix,
                     results::TerminalText(error).c_str());
        return kExitError;
    }
    if (options.command == "results") {
        QStringList args;
        for (const std::string &arg : options.commandArgs) args << QString::fromLocal8Bit(arg.c_str());
        return RunResultsCommand(args);
    }
    if (options.help || options.version) {
        const std::string text = options.help ? UsageText() : VersionText() + "\n";
        return core::WriteStandardOutput(text, &error) ? kExitOk : Fail(error);
    }
    // The station file and the commands that only print need no display.
    StartUp startUp;
    if (!LoadStation(options.config, options.ports, &startUp.station, &error)) return Fail(error);
    if (options.udevRules) return UdevRulesCommand(startUp.station);
    // A station's child takes the plan its station hands it: the station
    // held the lock already.
    const bool stationChild = options.slot && !options.runId.empty() && plat::StartedBySameProgram();
    const auto slot = startUp.station.file.testSlots.find(options.slot);
    const bool profileFixed = !startUp.station.file.profile.isEmpty() ||
                              (slot != startUp.station.file.testSlots.end() &&
                               !slot->second.profile.isEmpty());
    if (startUp.station.file.locked && !stationChild &&
        !CheckLockedOptions(options, profileFixed, &error))
        return Fail(error);
    if (!ApplySlotOptions(options, startUp.station, &error)) return Fail(error);
    // A station's child leaves its certificate to its station.
    if (stationChild)
        options.certificateDir.clear();
    else if (options.certificateDir.empty() && !startUp.station.file.certificatesDir.isEmpty())
        options.certificateDir = QFileInfo(startUp.station.path)
                                     .absoluteDir()
                                     .filePath(startUp.station.file.certificatesDir)
                                     .toStdString();
    InstallStopSignals();
    if (const int failed = CheckStartUp(options, &startUp)) return failed;
    // Without the one-pair window a certificate is made from the stored run.
    const bool onePairWindow = !options.headless && !options.station &&
                               (options.slot || startUp.station.file.testSlots.empty());
    if (!options.certificateDir.empty() && !onePairWindow &&
        startUp.results.target.kind == results::Location::None)
        return Fail("--certificate-dir: certificates are made from the stored runs, and "
                    "--results-db none stores none");
    run::SetAuditContext(
        {startUp.results, startUp.station.file.name.toStdString(), options.slot, {}});
    if (options.listPorts)
        return ListPortsCommand(*startUp.backend, options.json, startUp.station.file.testSlots);
    // A window only where one is shown: a run without a window, and a
    // station's slots, run on Qt Core alone (no platform plugin, no display).
    const bool window = !options.headless && !options.station;
    if (window && qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") &&
        qEnvironmentVariableIsEmpty("DISPLAY") && qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) {
        std::fprintf(stderr,
                     "%sno display to show the window on; use --headless for a run without "
                     "one\n",
                     core::kErrorLinePrefix);
        return kExitError;
    }
    std::unique_ptr<QCoreApplication> app;
    if (window)
        app = std::make_unique<QApplication>(argc, argv);
    else
        app = std::make_unique<QCoreApplication>(argc, argv);
    QCoreApplication::setApplicationName("QX-7140 Cable Test");
    QCoreApplication::setApplicationVersion(kCabletestVersion);

    try {
        if (options.station) {
            // Each slot's child checks the operator again; a wrong one is
            // refused once, before any slot starts.
            core::RunRecord who;
            if (!CheckOperatorOption(options, startUp.station, &who, &error)) return Fail(error);
            // Without a window a label comes only from a slot's own scanner.
            if (startUp.station.file.scan == StationSettings::Ask::Required)
                for (const auto &[n, slot] : startUp.station.file.testSlots)
                    if (slot.scanner.isEmpty())
                        return Fail("[station] scan=required: [slot" + std::to_string(n) +
                                    "] has no scanner=, and a station without a window reads "
                                    "labels only from its slots' scanners");
            return RunStation(options, startUp.station, startUp.results);
        }
        if (!window) return RunHeadless(options, startUp);
        QApplication::setQuitOnLastWindowClosed(false);
        // The form's face; fontconfig alone would give a much wider one.
        QFont::insertSubstitution("MS Sans Serif", "Liberation Sans");
        if (!options.slot && !startUp.station.file.testSlots.empty())
            return RunStationWindow(options, startUp.station, startUp.results);
        return RunWindow(options, startUp);
    } catch (const std::exception &e) {
        const QString text = QString::fromLocal8Bit(e.what());
        if (window)
            ShowMessage(nullptr, QCoreApplication::applicationName(), text, MessageKind::Error);
        else
            std::fprintf(stderr, "%s%s\n", core::kErrorLinePrefix, text.toLocal8Bit().constData());
    }
    return kExitError;
}
