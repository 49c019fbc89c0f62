// The entry point: sets up the platform (real ports or the simulated cable),
// the application object and the main window, and runs the message loop; or,
// with --headless, one run with the window not shown.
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
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include "appmessages.h"
#include "backend.h"
#include "cablewatch.h"
#include "frmMain.h"
#include "frmRom.h"
#include "options.h"
#include "runrecorders.h"
#include "stationcli.h"
#include "stationwindow.h"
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

ReportContext MakeReportContext(const Options &o, plat::Backend &backend) {
    ReportContext c;
    c.version = QApplication::applicationVersion();
    c.simulated = o.simulate;
    c.switches = QString::fromStdString(o.switches);
    for (int n = 1; n <= 9; ++n) {
        const std::string name = "COM" + std::to_string(n);
        c.ports.insert(QString::fromStdString(name),
                       QString::fromStdString(backend.describePort(name)));
    }
    return c;
}

// Writes the report of every run that ends. Without a window a failure is
// kept for the exit code; with one it is shown.
class ReportFileWriter : public TRunObserver {
  public:
    ReportFileWriter(const ReportBuilder &builder, QString path, bool headless)
        : Builder(builder), Path(std::move(path)), Headless(headless) {}
    void RunEnded(bool, bool) override {
        QString reason;
        if (WriteReport(Path, Builder.Report(), !Headless, &reason)) return;
        Failed = true;
        const QString text = QString("Cannot write report %1: %2").arg(Path, reason);
        if (Headless)
            std::fprintf(stderr, "cabletest: %s\n", text.toLocal8Bit().constData());
        else
            ShowMessage(nullptr, QApplication::applicationName(), text, MessageKind::Error);
    }
    bool Failed = false;

  private:
    const ReportBuilder &Builder;
    QString Path;
    bool Headless;
};

// Whether `path` can be written (or created) by us, without creating it.
// Leaves the reason in errno when not.
bool CanWrite(const std::string &path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) {
        if (S_ISDIR(st.st_mode)) {
            errno = EISDIR;
            return false;
        }
        return ::access(path.c_str(), W_OK) == 0;
    }
    if (errno != ENOENT) return false;
    const std::size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "."
                               : slash == 0               ? "/"
                                                          : path.substr(0, slash);
    return ::access(folder.c_str(), W_OK | X_OK) == 0;
}

int Fail(const std::string &message) {
    std::fprintf(stderr, "cabletest: %s\n", message.c_str());
    return 2;
}

int Run(const Options &o, const Station &station, std::shared_ptr<plat::Backend> backend) {
    std::string error;
    plat::InstallBackend(backend);
    if (!o.driveC.empty()) TfrmRomWriter::SetDriveCFolder(QString::fromStdString(o.driveC));

    TForm1 Form1;
    std::unique_ptr<TfrmRomWriter> romWriter(Form1.RomWriter);  // owned by the application
    if (!ApplyOptions(o, Form1, &error)) return Fail(error);
    backend->setDevicePort(Form1.DevicePortName.toStdString());
    CableWatch watch(backend);

    // The outputs are checked before a run, so that a path that cannot be
    // written stops us before anything is tested; nothing is created yet for
    // a start-up that fails.
    if (!o.report.empty() && !CanWrite(o.report))
        return Fail("cannot write --report " + o.report + ": " + std::strerror(errno));
    std::FILE *traceFile = nullptr;
    if (!o.trace.empty()) {
        traceFile = o.trace == "-" ? stdout : std::fopen(o.trace.c_str(), "w");
        if (!traceFile)
            return Fail("cannot write --trace " + o.trace + ": " + std::strerror(errno));
    }

    std::unique_ptr<TraceWriter> trace;
    if (traceFile) {
        trace = std::make_unique<TraceWriter>(traceFile);
        Form1.AddObserver(trace.get());
    }
    std::unique_ptr<ProgressPrinter> progress;
    if (o.headless) {
        progress = std::make_unique<ProgressPrinter>(o.trace == "-" ? stderr : stdout);
        progress->Attach(&Form1);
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
    std::unique_ptr<ReportBuilder> report;
    std::unique_ptr<ReportFileWriter> reportWriter;
    if (!o.report.empty()) {
        report = std::make_unique<ReportBuilder>(&Form1, MakeReportContext(o, *backend));
        reportWriter = std::make_unique<ReportFileWriter>(*report, QString::fromStdString(o.report),
                                                          o.headless);
        Form1.AddObserver(report.get());
        Form1.AddObserver(reportWriter.get());
    }

    CableRecorder cable(Form1, watch, [&](const core::CableIdentity &c) {
        if (trace) trace->Cable(c);
        if (report) report->SetCable(c);
    });
    Form1.AddObserver(&cable);

    int code = 0;
    if (o.headless && o.waitForCable) {
        std::FILE *progressOut = o.trace == "-" ? stderr : stdout;
        std::fprintf(progressOut, "%s\n", AutoStarter::WaitingText);
        std::fflush(progressOut);
        const CableWait seen = WaitForCable(watch, Form1.DevicePortName, o.waitSeconds,
                                            station.file.settleMs,
                                            [&Form1] { return Form1.StopRequested; });
        if (seen == CableWait::TimedOut) {
            std::fprintf(stderr, "cabletest: no cable at %s (%s) within %d s\n",
                         qPrintable(Form1.DevicePortName),
                         backend->describePort(Form1.DevicePortName.toStdString()).c_str(),
                         o.waitSeconds);
            code = 4;
        } else if (seen == CableWait::Stopped) {
            code = 3;
        }
    }
    std::unique_ptr<TStationWindow> stationWindow;
    if (code != 0) {
        // No cable came: nothing was tested.
    } else if (o.headless) {
        if (o.stopAfter >= 0)
            QTimer::singleShot(o.stopAfter, Form1.btnStop, [&Form1] { Form1.btnStop->click(); });
        const bool pass = Form1.RunTests();
        code = Form1.StopRequested ? 3 : pass ? 0 : 1;
    } else {
        stationWindow = std::make_unique<TStationWindow>(
            Form1, watch, station.path, station.file, station.overrides,
            [&o](const StationSettings &s) {
                std::string why;
                auto made = MakeStationBackend(s, o.simulate, o.switches, &why);
                if (!made)
                    ShowMessage(nullptr, QApplication::applicationName(),
                                QString::fromStdString(why), MessageKind::Error);
                return made;
            });
        Form1.show();
        QApplication::exec();
    }
    Form1.RemoveObserver(&cable);
    SetMessageObserver({});
    SetMessageSink({});
    if (trace && !trace->Good()) code = Fail("writing --trace " + o.trace + " failed");
    if (reportWriter && reportWriter->Failed && o.headless) code = 2;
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
        std::fprintf(stderr, "cabletest: %s\n", error.c_str());
        std::fputs(UsageText().c_str(), stderr);
        return 2;
    }
    if (options.help) {
        std::fputs(UsageText().c_str(), stdout);
        return 0;
    }
    if (options.version) {
        std::printf("%s\n", VersionText().c_str());
        return 0;
    }
    // The station file and the commands that only print need no display.
    Station station;
    if (!LoadStation(options.config, options.ports, &station, &error)) {
        std::fprintf(stderr, "cabletest: %s\n", error.c_str());
        return 2;
    }
    if (options.udevRules) return UdevRulesCommand(station);
    std::shared_ptr<plat::Backend> backend =
        MakeStationBackend(station.Effective(), options.simulate, options.switches, &error);
    if (!backend) {
        std::fprintf(stderr, "cabletest: %s\n", error.c_str());
        return 2;
    }
    if (options.listPorts) return ListPortsCommand(*backend, options.json);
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
        return 2;
    }

    QApplication app(argc, argv);
    QApplication::setApplicationName("QX-7140 Cable Test");
    QApplication::setApplicationVersion(kCabletestVersion);
    QApplication::setQuitOnLastWindowClosed(false);
    // The form's face; fontconfig alone would give a much wider one.
    QFont::insertSubstitution("MS Sans Serif", "Liberation Sans");

    try {
        return Run(options, station, std::move(backend));
    } catch (const std::exception &e) {
        if (options.headless) {
            std::fprintf(stderr, "cabletest: %s\n", e.what());
            return 2;
        }
        ShowMessage(nullptr, QApplication::applicationName(), e.what(), MessageKind::Error);
    }
    return 0;
}
