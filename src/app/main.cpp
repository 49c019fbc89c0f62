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
#include "frmMain.h"
#include "frmRom.h"
#include "cablewatch.h"
#include "runrecorders.h"
#include "stationcli.h"
#include "stationwindow.h"

namespace {

const char kUsage[] =
    "usage: cabletest [options]\n"
    "  --simulate[=SWITCHES]  run on the simulated cable; SWITCHES is a comma-separated\n"
    "                         list of fault switches (see README.md)\n"
    "  --port COMn=BINDING    bind COMn for this run: socket:ID_PATH, serial:VID:PID:SERIAL\n"
    "                         or a path (default /dev/ttyS(n-1)); repeatable\n"
    "  --config FILE          the station file (default ~/.config/cabletest/station.ini)\n"
    "  --list-ports [--json]  list the serial devices and the COM names bound to them\n"
    "  --udev-rules           print udev rules for the ports bound in the station file\n"
    "  --wait-for-cable[=SECONDS]  (headless) wait until the device port is present,\n"
    "                         then run; exit 4 when no cable came within SECONDS\n"
    "  --drive-c DIR          the folder that stands for drive C: (eeprom.txt lies there)\n"
    "  --headless             carry out one run without a window, then exit:\n"
    "                         0 OK, 1 NG, 3 cancelled, 2 usage or start-up error\n"
    "  --device-port COMn     the port under \"Device Port:\" (default COM3)\n"
    "  --connect-port COMn    the port under \"Connect With:\" (default COM1)\n"
    "  --items LIST           optional items checked: 1,2,3,5 in any subset, or none\n"
    "  --signals LIST         rts,dtr,cts,dsr,ri,dcd, all or none (default rts,dtr,cts,dsr)\n"
    "  --eeprom-text FILE     load FILE into the EEPROM content window before the run\n"
    "  --write-eeprom         check \"Write EEPROM Content\"\n"
    "  --no-sound             uncheck \"Sound Enable\"\n"
    "  --stop-after MS        (headless) click Stop at the first message pump after MS ms\n"
    "  --trace FILE           write every display change as JSON Lines (- for stdout)\n"
    "  --report FILE          write a JSON report of the run (appended per run with a window)\n";

struct Options {
    bool simulate = false;
    std::string switches;
    std::map<int, core::PortBinding> ports;
    std::string config;
    bool listPorts = false, json = false, udevRules = false;
    bool waitForCable = false;
    int waitSeconds = -1;  // no limit
    std::string driveC;
    bool headless = false;
    std::string devicePort, connectPort;
    std::optional<std::set<int>> items;
    std::optional<std::set<std::string>> signalRows;
    std::string eepromText;
    bool writeEeprom = false;
    bool noSound = false;
    int stopAfter = -1;
    std::string trace, report;
};

std::vector<std::string> SplitList(const std::string &list) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = list.find(',', start);
        parts.push_back(list.substr(start, comma - start));
        if (comma == std::string::npos) return parts;
        start = comma + 1;
    }
}

bool ParseItems(const std::string &list, std::set<int> &items, std::string *error) {
    items.clear();
    if (list == "none") return true;
    for (const std::string &part : SplitList(list)) {
        if (part != "1" && part != "2" && part != "3" && part != "5") {
            *error = "--items takes 1, 2, 3 and 5 (comma-separated) or none, got '" + part + "'";
            return false;
        }
        items.insert(part[0] - '0');
    }
    return true;
}

bool ParseSignals(const std::string &list, std::set<std::string> &rows, std::string *error) {
    rows.clear();
    if (list == "none") return true;
    if (list == "all") {
        rows.insert(std::begin(kSignalRowNames), std::end(kSignalRowNames));
        return true;
    }
    for (const std::string &part : SplitList(list)) {
        if (std::find(std::begin(kSignalRowNames), std::end(kSignalRowNames), part) ==
            std::end(kSignalRowNames)) {
            *error = "--signals takes rts, dtr, cts, dsr, ri, dcd, all or none, got '" + part + "'";
            return false;
        }
        rows.insert(part);
    }
    return true;
}

// False with a message in *error for anything it does not know; an empty
// message asks for the usage text alone.
bool ParseArguments(const QStringList &args, Options &o, std::string *error) {
    for (int i = 1; i < args.size(); ++i) {
        const std::string arg = args[i].toStdString();
        std::string v;
        auto value = [&]() {
            if (i + 1 >= args.size()) {
                *error = arg + " needs a value";
                return false;
            }
            v = args[++i].toStdString();
            return true;
        };
        auto port = [&](std::string &target) {
            if (!value()) return false;
            if (plat::ComPortNumber(v) == 0) {
                *error = arg + " takes COM1 to COM9, got '" + v + "'";
                return false;
            }
            target = v;
            return true;
        };
        bool ok = true;
        if (arg == "--simulate") {
            o.simulate = true;
        } else if (arg.rfind("--simulate=", 0) == 0) {
            o.simulate = true;
            o.switches = arg.substr(std::string("--simulate=").size());
        } else if (arg == "--port") {
            ok = value() && ParsePortOverride(v, &o.ports, error);
        } else if (arg == "--config") {
            ok = value();
            o.config = v;
        } else if (arg == "--list-ports") {
            o.listPorts = true;
        } else if (arg == "--json") {
            o.json = true;
        } else if (arg == "--udev-rules") {
            o.udevRules = true;
        } else if (arg == "--wait-for-cable") {
            o.waitForCable = true;
        } else if (arg.rfind("--wait-for-cable=", 0) == 0) {
            o.waitForCable = true;
            v = arg.substr(std::string("--wait-for-cable=").size());
            bool number = false;
            o.waitSeconds = QString::fromStdString(v).toInt(&number);
            if (!number || o.waitSeconds < 0) {
                *error = "--wait-for-cable takes whole seconds, got '" + v + "'";
                ok = false;
            }
        } else if (arg == "--drive-c") {
            ok = value();
            o.driveC = v;
        } else if (arg == "--headless") {
            o.headless = true;
        } else if (arg == "--device-port") {
            ok = port(o.devicePort);
        } else if (arg == "--connect-port") {
            ok = port(o.connectPort);
        } else if (arg == "--items") {
            o.items.emplace();
            ok = value() && ParseItems(v, *o.items, error);
        } else if (arg == "--signals") {
            o.signalRows.emplace();
            ok = value() && ParseSignals(v, *o.signalRows, error);
        } else if (arg == "--eeprom-text") {
            ok = value();
            o.eepromText = v;
        } else if (arg == "--write-eeprom") {
            o.writeEeprom = true;
        } else if (arg == "--no-sound") {
            o.noSound = true;
        } else if (arg == "--stop-after") {
            ok = value();
            bool number = false;
            o.stopAfter = QString::fromStdString(v).toInt(&number);
            if (ok && (!number || o.stopAfter < 0)) {
                *error = "--stop-after takes milliseconds, got '" + v + "'";
                ok = false;
            }
        } else if (arg == "--trace") {
            ok = value();
            o.trace = v;
        } else if (arg == "--report") {
            ok = value();
            o.report = v;
        } else if (arg == "--help" || arg == "-h") {
            *error = "";
            return false;
        } else {
            *error = "unknown option '" + arg + "'";
            return false;
        }
        if (!ok) return false;
    }
    if (o.json && !o.listPorts) {
        *error = "--json needs --list-ports";
        return false;
    }
    if (o.waitForCable && !o.headless) {
        *error = "--wait-for-cable needs --headless (the window has \"Start When Cable Is "
                 "Plugged In\")";
        return false;
    }
    if (o.stopAfter >= 0 && !o.headless) {
        *error = "--stop-after needs --headless";
        return false;
    }
    return true;
}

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
        for (int k : {1, 2, 3, 5}) form.ItemCheckBox(k)->setChecked(o.items->count(k) != 0);
    if (o.signalRows) {
        for (int r = 0; r < 6; ++r)
            SignalRowAction(form, r)->setChecked(o.signalRows->count(kSignalRowNames[r]) != 0);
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
        c.ports.insert(QString::fromStdString(name), QString::fromStdString(backend.describePort(name)));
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
        // no cable: no run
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
                    ShowMessage(nullptr, QApplication::applicationName(), QString::fromStdString(why),
                                MessageKind::Error);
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
    QStringList args;
    for (int i = 0; i < argc; ++i) args << QString::fromLocal8Bit(argv[i]);
    Options options;
    std::string error;
    if (!ParseArguments(args, options, &error)) {
        if (!error.empty()) std::fprintf(stderr, "cabletest: %s\n", error.c_str());
        std::fputs(kUsage, error.empty() ? stdout : stderr);
        return error.empty() ? 0 : 2;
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
    QApplication::setApplicationVersion(CABLETEST_VERSION);
    QApplication::setQuitOnLastWindowClosed(false);
    // The form's face; fontconfig alone would give a much wider one.
    QFont::insertSubstitution("MS Sans Serif", "Liberation Sans");

    try {
        return Run(options, station, backend);
    } catch (const std::exception &e) {
        if (options.headless) {
            std::fprintf(stderr, "cabletest: %s\n", e.what());
            return 2;
        }
        ShowMessage(nullptr, QApplication::applicationName(), e.what(), MessageKind::Error);
    }
    return 0;
}
