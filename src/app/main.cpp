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
#include "autostart.h"
#include "backend.h"
#include "cableidentity.h"
#include "cablewatch.h"
#include "frmMain.h"
#include "frmRom.h"
#include "options.h"
#include "progress.h"
#include "recorder.h"
#include "report.h"
#include "resultscommand.h"
#include "resultsformat.h"
#include "resultsstore.h"
#include "stationcli.h"
#include "stationrun.h"
#include "startupchecks.h"
#include "stationwindow.h"
#include "stdoutput.h"
#include "stopsignals.h"
#include "trace.h"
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
        for (int r = 0; r < 6; ++r)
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

// Tells the operator of a failure: a line on the standard error without a
// window, a message box with one.
void Say(bool headless, const QString &text) {
    if (headless)
        std::fprintf(stderr, "cabletest: %s\n", results::TerminalText(text).toLocal8Bit().constData());
    else
        ShowMessage(nullptr, QApplication::applicationName(), text, MessageKind::Error);
}

int Fail(const std::string &message) {
    std::fprintf(stderr, "cabletest: %s\n", results::TerminalText(message).c_str());
    return kExitError;
}

// What the run needs from the station: the file, the backend made from it,
// and where the run records go.
struct StartUp {
    Station station;
    std::shared_ptr<plat::Backend> backend;
    results::RecorderConfig results;
};

// What can be checked before the application object exists, so that a bad
// switch, binding or path is reported before Qt prints anything, also where
// no display is. Installs the backend. kExitOk, or kExitError after a one-line message.
int CheckStartUp(const Options &o, StartUp *s) {
    std::string error;
    if (!DistinctFiles(o, &error)) return Fail(error);
    if (!o.report.empty() && !run::CanWriteReport(o.report, !o.headless))
        return Fail("cannot write --report " + o.report + ": " + std::strerror(errno));
    s->backend = MakeStationBackend(s->station.Effective(), o.simulate, o.switches, &error);
    if (!s->backend) return Fail(error);
    QString why;
    if (!results::RecorderConfig::Resolve(QString::fromStdString(o.resultsDb.value_or("")),
                                          o.resultsDb ? QString() : s->station.file.resultsUrl,
                                          &s->results, &why))
        return Fail(why.toStdString());
    if (!CheckExpectedImage(o, s->station, &error) || !CheckRunIdFree(o, s->results, &error))
        return Fail(error);
    plat::InstallBackend(s->backend);
    return kExitOk;
}

int Run(const Options &o, const StartUp &s) {
    std::string error;
    if (!o.driveC.empty()) TfrmRomWriter::SetDriveCFolder(QString::fromStdString(o.driveC));

    TForm1 Form1;
    std::unique_ptr<TfrmRomWriter> romWriter(Form1.RomWriter);  // owned by the application
    Form1.RunSetup.simulated = o.simulate;
    Form1.RunSetup.faultSwitches = o.switches;
    Form1.RunSetup.station = s.station.file.name.toStdString();
    Form1.RunSetup.operatorName =
        o.operatorName.value_or(s.station.file.operatorName.toStdString());
    SlotIntoRecord(o, s.station, &Form1.RunSetup);
    if (s.results.target.kind != results::Location::None) Form1.ResultsLocation = s.results.target;
    if (!ApplyOptions(o, Form1, &error)) return Fail(error);
    s.backend->setDevicePort(Form1.DevicePortName.toStdString());
    CableWatch watch(s.backend);

    std::FILE *traceFile = nullptr;
    if (!o.trace.empty()) {
        traceFile = o.trace == "-" ? stdout : std::fopen(o.trace.c_str(), "w");
        if (!traceFile)
            return Fail("cannot write --trace " + o.trace + ": " + std::strerror(errno));
    }

    std::unique_ptr<run::TraceWriter> trace;
    if (traceFile) {
        trace = std::make_unique<run::TraceWriter>(traceFile);
        Form1.AddObserver(trace.get());
    }
    std::unique_ptr<run::ProgressPrinter> progress;
    if (o.headless) {
        progress = std::make_unique<run::ProgressPrinter>(o.trace == "-" ? stderr : stdout);
        Form1.AddObserver(progress.get());
        // A message box the run would show is printed and dismissed.
        SetMessageSink([](const QString &caption, const QString &text) {
            std::fprintf(stderr, "cabletest: [%s] %s\n", caption.toLocal8Bit().constData(),
                         text.toLocal8Bit().constData());
        });
    }
    SetMessageObserver([&](const QString &caption, const QString &text) {
        if (trace) trace->Message(caption, text);
        if (progress) progress->Message(caption, text);
    });
    const run::Say say = [headless = o.headless](const QString &text) { Say(headless, text); };
    // With the window every run's report is appended as one line; without
    // one the single run's report replaces the file.
    std::unique_ptr<run::ReportFileWriter> reportWriter;
    if (!o.report.empty()) {
        reportWriter = std::make_unique<run::ReportFileWriter>(QString::fromStdString(o.report),
                                                               !o.headless, say);
        Form1.AddObserver(reportWriter.get());
    }

    // The cable's identity, taken once item 0 has opened the device port.
    run::CableRecorder cable([&Form1] { return Form1.hDevicePort != 0; },
                             [&Form1, &watch] { return watch.Find(Form1.DevicePortName); },
                             [&](const core::CableIdentity &c) {
                                 Form1.SetCable(c);
                                 if (trace) trace->Cable(c);
                             });
    Form1.AddObserver(&cable);

    // Without a window the program ends right after its run: the record of
    // that run gets a moment to reach the server.
    run::ResultsStoreWriter store(s.results, QCoreApplication::applicationFilePath(),
                                  o.headless ? 2000 : 0, say, [&Form1] {
                                      if (Form1.ResultsWindow) Form1.ResultsWindow->Refresh();
                                  });
    Form1.AddObserver(&store);
    store.Forward();  // records left waiting by earlier runs

    // A signal is a click on Stop; SIGTERM closes the window as File > Exit
    // does. While a headless run still waits for its cable, Stop is not
    // enabled yet, so the signal ends the wait directly.
    WatchStopSignals([&Form1, headless = o.headless](int signo) {
        if (!headless && signo == SIGTERM)
            Form1.Exit1Click();
        else if (Form1.btnStop->isEnabled())
            Form1.btnStop->click();
        else if (headless)
            Form1.StopRequested = true;
    });

    int code = kExitOk;
    if (o.headless && o.waitForCable) {
        std::FILE *progressOut = o.trace == "-" ? stderr : stdout;
        std::fprintf(progressOut, "%s\n", AutoStarter::WaitingText);
        std::fflush(progressOut);
        const CableWait seen =
            WaitForCable(watch, Form1.DevicePortName, o.waitSeconds, s.station.file.settleMs,
                         [&Form1] { return Form1.StopRequested; });
        if (seen == CableWait::TimedOut) {
            std::fprintf(stderr, "cabletest: no cable at %s (%s) within %d s\n",
                         qPrintable(Form1.DevicePortName),
                         s.backend->describePort(Form1.DevicePortName.toStdString()).c_str(),
                         o.waitSeconds);
            code = kExitNoCable;
        } else if (seen == CableWait::Stopped) {
            std::fprintf(o.trace == "-" ? stderr : stdout, "%s\n", core::kUserCancelledText);
            code = kExitCancelled;
        }
    }
    std::unique_ptr<TStationWindow> stationWindow;
    if (code != kExitOk) {
        // No cable came: nothing was tested.
    } else if (o.headless) {
        if (o.stopAfter >= 0)
            QTimer::singleShot(o.stopAfter, Form1.btnStop, [&Form1] { Form1.btnStop->click(); });
        Form1.RunTests();
        const core::Verdict verdict = Form1.Record().verdict.value_or(core::Verdict::NG);
        code = verdict == core::Verdict::Cancelled ? kExitCancelled
               : verdict == core::Verdict::OK      ? kExitOk
                                                   : kExitNG;
    } else {
        stationWindow = std::make_unique<TStationWindow>(
            Form1, watch, s.station.path, s.station.file, s.station.overrides,
            [&o](const StationSettings &settings) {
                std::string why;
                auto made = MakeStationBackend(settings, o.simulate, o.switches, &why);
                if (!made)
                    ShowMessage(nullptr, QApplication::applicationName(),
                                QString::fromStdString(why), MessageKind::Error);
                return made;
            });
        Form1.show();
        QApplication::exec();
    }
    Form1.RemoveObserver(&cable);
    Form1.RemoveObserver(&store);
    store.Finish();
    SetMessageObserver({});
    SetMessageSink({});
    if (trace && !trace->Good()) code = Fail("writing --trace " + o.trace + " failed");
    if (reportWriter && reportWriter->Failed && o.headless) code = kExitError;
    if (store.Failed && o.headless) code = kExitError;
    if (traceFile && traceFile != stdout) std::fclose(traceFile);
    return code;
}

}  // namespace

int main(int argc, char *argv[]) {
    // The options are read before the application object exists, so that a
    // usage error is reported also where no display is.
    Options options;
    std::string error;
    if (!ParseArguments(argc, argv, options, &error)) {
        std::fprintf(stderr, "cabletest: %s (see cabletest --help)\n",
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
    if (!ApplySlotOptions(options, startUp.station, &error)) return Fail(error);
    InstallStopSignals();
    if (const int failed = CheckStartUp(options, &startUp)) return failed;
    if (options.listPorts)
        return ListPortsCommand(*startUp.backend, options.json, startUp.station.file.testSlots);
    if (options.headless) {
        // Without a window the offscreen platform serves, also where no display is.
        qputenv("QT_QPA_PLATFORM", "offscreen");
    } else if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM") &&
               qEnvironmentVariableIsEmpty("DISPLAY") &&
               qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY")) {
        std::fputs(
            "cabletest: no display to show the window on; use --headless for a run "
            "without one\n",
            stderr);
        return kExitError;
    }

    QApplication app(argc, argv);
    QApplication::setApplicationName("QX-7140 Cable Test");
    QApplication::setApplicationVersion(kCabletestVersion);
    QApplication::setQuitOnLastWindowClosed(false);
    // The form's face; fontconfig alone would give a much wider one.
    QFont::insertSubstitution("MS Sans Serif", "Liberation Sans");

    try {
        if (options.station) return RunStation(options, startUp.station, startUp.results);
        if (!options.headless && !options.slot && !startUp.station.file.testSlots.empty())
            return RunStationWindow(options, startUp.station, startUp.results);
        return Run(options, startUp);
    } catch (const std::exception &e) {
        Say(options.headless, QString::fromLocal8Bit(e.what()));
    }
    return kExitError;
}
