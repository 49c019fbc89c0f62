// The entry point: sets up the platform (real ports or the simulated cable),
// the application object and the main window, and runs the message loop.
#include <QApplication>
#include <QFont>
#include <cstdio>
#include <exception>
#include <map>
#include <string>

#include "appmessages.h"
#include "backend.h"
#include "frmMain.h"
#include "frmRom.h"

namespace {

const char kUsage[] =
    "usage: cabletest [--simulate[=SWITCHES]] [--port COMn=PATH]... [--drive-c DIR]\n"
    "  --simulate[=SWITCHES]  run on the simulated cable; SWITCHES is a comma-separated\n"
    "                         list of fault switches (see README.md)\n"
    "  --port COMn=PATH       open COMn at PATH (default /dev/ttyS(n-1)); repeatable\n"
    "  --drive-c DIR          the folder that stands for drive C: (eeprom.txt lies there)\n";

struct Options {
    bool simulate = false;
    std::string switches;
    std::map<int, std::string> ports;
    std::string driveC;
};

// False with a message in *error for anything it does not know.
bool ParseArguments(const QStringList &args, Options &options, std::string *error) {
    for (int i = 1; i < args.size(); ++i) {
        const std::string arg = args[i].toStdString();
        auto value = [&](const char *name) -> const std::string * {
            static std::string v;
            if (i + 1 >= args.size()) {
                *error = std::string(name) + " needs a value";
                return nullptr;
            }
            v = args[++i].toStdString();
            return &v;
        };
        if (arg == "--simulate") {
            options.simulate = true;
        } else if (arg.rfind("--simulate=", 0) == 0) {
            options.simulate = true;
            options.switches = arg.substr(std::string("--simulate=").size());
        } else if (arg == "--port") {
            const std::string *v = value("--port");
            if (!v || !plat::ParsePortMapping(*v, options.ports, error)) return false;
        } else if (arg == "--drive-c") {
            const std::string *v = value("--drive-c");
            if (!v) return false;
            options.driveC = *v;
        } else if (arg == "--help" || arg == "-h") {
            *error = "";
            return false;
        } else {
            *error = "unknown option '" + arg + "'";
            return false;
        }
    }
    return true;
}

}  // namespace

int main(int argc, char *argv[]) {
    QApplication app(argc, argv);
    QApplication::setApplicationName("QX-7140 Cable Test");
    QApplication::setQuitOnLastWindowClosed(false);
    // The form's face; fontconfig alone would give a much wider one.
    QFont::insertSubstitution("MS Sans Serif", "Liberation Sans");

    Options options;
    std::string error;
    if (!ParseArguments(QApplication::arguments(), options, &error)) {
        if (!error.empty()) std::fprintf(stderr, "cabletest: %s\n", error.c_str());
        std::fputs(kUsage, stderr);
        return error.empty() ? 0 : 2;
    }
    std::shared_ptr<plat::Backend> backend =
        options.simulate ? plat::MakeSimulatedCable(options.switches, &error)
                         : plat::MakeRealBackend(options.ports);
    if (!backend) {
        std::fprintf(stderr, "cabletest: %s\n", error.c_str());
        return 2;
    }
    plat::InstallBackend(backend);
    if (!options.driveC.empty())
        TfrmRomWriter::SetDriveCFolder(QString::fromStdString(options.driveC));

    try {
        TForm1 Form1;
        Form1.show();
        QApplication::exec();
        delete Form1.RomWriter;  // the application owns the content window
    } catch (const std::exception &e) {
        ShowMessage(nullptr, QApplication::applicationName(), e.what(), MessageKind::Error);
    }
    return 0;
}
