#include "options.h"

#include <QUuid>
#include <algorithm>
#include <charconv>
#include <filesystem>
#include <limits>
#include <vector>

#include "backend.h"
#include "planlists.h"
#include "resultscommand.h"
#include "stationfile.h"
#include "testplan.h"
#include "version.h"

namespace {

// The longest wait the wait's timer can hold: its milliseconds fit an int.
constexpr int kMaxWaitSeconds = std::numeric_limits<int>::max() / 1000;

// `value` as a whole number from `low` to `high` into *target.
bool WholeNumber(const char *option, const std::string &value, int low, int high, int *target,
                 std::string *error) {
    int n = 0;
    // from_chars skips no spaces and takes no leading '+', and an overflowing number comes back as
    // an error code. It stops at the first character that does not fit, so "10x" parses as 10 with
    // r.ptr on the 'x'; comparing r.ptr with the end refuses that. *target keeps its old value on
    // failure.
    const auto r = std::from_chars(value.data(), value.data() + value.size(), n);
    if (value.empty() || r.ec != std::errc() || r.ptr != value.data() + value.size() || n < low ||
        n > high) {
        *error = std::string(option) + " takes a whole number from " + std::to_string(low) +
                 " to " + std::to_string(high) + ", got '" + value + "'";
        return false;
    }
    *target = n;
    return true;
}

// The options of a station with slots, against each other and the rest.
bool CheckStationOptions(const Options &o, std::string *error) {
    auto fail = [&](const char *text) {
        *error = text;
        return false;
    };
    if (o.station && !o.headless) return fail("--station needs --headless");
    if ((o.runs >= 0 || o.forSeconds >= 0) && !o.station) return fail("--runs and --for need --station");
    if (o.station && o.slot) return fail("--station runs every slot; --slot names one");
    if (o.station && (o.waitForCable || o.stopAfter >= 0 || !o.report.empty()))
        return fail("--station starts each slot's run itself: --wait-for-cable, --stop-after and "
                    "--report do not go with it");
    if (o.station && !o.ports.empty())
        return fail("--port does not go with --station: the slots' ports are in the station file");
    if (o.slotName && !o.slot) return fail("--slot-name needs --slot");
    if (!o.runId.empty() && !(o.slot && o.headless)) return fail("--run-id needs --slot and --headless");
    if (o.label && (!o.headless || o.station))
        return fail(
            "--label stands for the scan of one run: it needs --headless, without --station");
    return true;
}


// The help texts of --items and --signals, made from the test plan.
std::string_view ItemsHelp() {
    // The table's help is a string_view and owns nothing, so the text it points to must live as
    // long as the program. A function-local static does that, and it is built on the first call,
    // which comes while kOptions is being initialized.
    static const std::string text = [] {
        std::string list;
        for (int k : core::kOptionalItems) list += (list.empty() ? "" : ",") + std::to_string(k);
        return "optional items checked: " + list + " in any subset, or none";
    }();
    return text;
}

// The help texts of --device-port and --connect-port, naming the default.
std::string_view PortHelp(core::CableEnd end) {
    static const std::string device =
        std::string("the port under \"Device Port:\" (default ") + core::kDefaultDevicePort + ")";
    static const std::string connect =
        std::string("the port under \"Connect With:\" (default ") + core::kDefaultConnectPort + ")";
    return end == core::CableEnd::Device ? device : connect;
}

std::string_view SignalsHelp() {
    static const std::string text = [] {
        std::string all, defaults;
        for (const core::SignalRow &row : core::kSignalRows) {
            all += std::string(row.name) + ",";
            if (row.checkedAtStart) defaults += (defaults.empty() ? "" : ",") + std::string(row.name);
        }
        // Each name in `all` already ends with a comma, so the words "all or none" follow the last
        // one directly. The defaults are the rows with checkedAtStart set.
        return all + " all or none (default " + defaults + ")";
    }();
    return text;
}

bool ParseItems(const std::string &list, std::set<int> &items, std::string *error) {
    if (core::ParseItemList(list, &items, error)) return true;
    *error = "--items " + *error;
    return false;
}

bool ParseSignals(const std::string &list, std::set<std::string> &rows, std::string *error) {
    if (core::ParseSignalList(list, &rows, error)) return true;
    *error = "--signals " + *error;
    return false;
}

bool ComName(const char *option, const std::string &value, std::string &target,
             std::string *error) {
    if (core::ComPortNumber(value) == 0) {
        *error = std::string(option) + " takes COM1 to COM9, got '" + value + "'";
        return false;
    }
    target = value;
    return true;
}

const OptionRow kOptions[] = {
    {"--simulate", "[=SWITCHES]",
     "run on the simulated cable; SWITCHES is a comma-separated\n"
     "list of fault switches (see docs/simulated-cable.md)",
     [](Options &o, const std::string &v, std::string *error) {
         // The switches are stored whole, so a second --simulate would replace the first list; it
         // is refused for that reason. Most other options simply let the last one win.
         if (o.simulate) {
             *error = "--simulate is given more than once; list every switch in one";
             return false;
         }
         o.simulate = true;
         o.switches = v;
         return true;
     }},
    {"--port", "COMn=BINDING",
     "bind COMn for this run, over the station file: socket:ID_PATH,\n"
     "serial:VID:PID:SERIAL or a path (unbound: /dev/ttyS(n-1)); repeatable",
     [](Options &o, const std::string &v, std::string *error) {
         std::map<int, core::PortBinding> one;
         if (!ParsePortOverride(v, &one, error)) return false;
         for (const auto &[n, binding] : one) {
             if (!o.ports.emplace(n, binding).second) {
                 *error = "--port names " + core::ComPortName(n) + " more than once";
                 return false;
             }
         }
         return true;
     }},
    {"--config", "FILE", "the station file (default $XDG_CONFIG_HOME/cabletest/station.ini)",
     [](Options &o, const std::string &v, std::string *) {
         o.config = v;
         return true;
     }},
    {"--list-ports", "", "list the serial devices and the COM names bound to them, then exit",
     [](Options &o, const std::string &, std::string *) {
         o.listPorts = true;
         return true;
     }},
    {"--json", "", "(with --list-ports) as a JSON array",
     [](Options &o, const std::string &, std::string *) {
         o.json = true;
         return true;
     }},
    {"--udev-rules", "", "print udev rules for the ports bound in the station file, then exit",
     [](Options &o, const std::string &, std::string *) {
         o.udevRules = true;
         return true;
     }},
    {"--wait-for-cable", "[=SECONDS]",
     "(headless) wait until the device port's binding is present, then\n"
     "run; exit 4 when no cable came within SECONDS (default: no limit)",
     [](Options &o, const std::string &v, std::string *error) {
         o.waitForCable = true;
         if (v.empty()) return true;
         int s = -1;
         const auto r = std::from_chars(v.data(), v.data() + v.size(), s);
         if (r.ec != std::errc() || r.ptr != v.data() + v.size() || s < 0 || s > kMaxWaitSeconds) {
             *error = "--wait-for-cable takes whole seconds from 0 to " +
                      std::to_string(kMaxWaitSeconds) + " (24 days), got '" + v + "'";
             return false;
         }
         o.waitSeconds = s;
         return true;
     }},
    {"--results-db", "WHERE",
     "where run records go, over the station file: sqlite:PATH,\n"
     "postgresql://USER@HOST:PORT/DB or none (default: the local SQLite file)",
     [](Options &o, const std::string &v, std::string *) {
         o.resultsDb = v;
         return true;
     }},
    {"--operator", "NAME",
     "the operator named in the run records (over [station] operator);\n"
     "with [station] sign_in=, the id of the operator signed in, checked\n"
     "against [station] operators=",
     [](Options &o, const std::string &v, std::string *) {
         o.operatorName = v;
         return true;
     }},
    {"--label", "TEXT",
     "(headless) the cable's label as scanned, checked against the\n"
     "serial number of the cable (the profile's label= and serial_from=)",
     [](Options &o, const std::string &v, std::string *error) {
         if (v.empty()) {
             *error = "--label takes the text of a scanned label, got nothing";
             return false;
         }
         o.label = v;
         return true;
     }},
    {"--certificate-dir", "DIR",
     "write a certificate (one page of PDF) of every run with a\n"
     "verdict into DIR (over [station] certificates)",
     [](Options &o, const std::string &v, std::string *error) {
         if (v.empty()) {
             *error = "--certificate-dir needs a folder";
             return false;
         }
         o.certificateDir = v;
         return true;
     }},
    {"--drive-c", "DIR", "the folder that stands for drive C: (eeprom.txt lies there)",
     [](Options &o, const std::string &v, std::string *) {
         o.driveC = v;
         return true;
     }},
    {"--headless", "",
     "carry out one run without a window, then exit:\n"
     "0 OK, 1 NG, 3 cancelled, 2 usage or start-up error,\n"
     "4 no cable came (--wait-for-cable)",
     [](Options &o, const std::string &, std::string *) {
         o.headless = true;
         return true;
     }},
    {"--device-port", "COMn", PortHelp(core::CableEnd::Device),
     [](Options &o, const std::string &v, std::string *error) {
         return ComName("--device-port", v, o.devicePort, error);
     }},
    {"--connect-port", "COMn", PortHelp(core::CableEnd::Connect),
     [](Options &o, const std::string &v, std::string *error) {
         return ComName("--connect-port", v, o.connectPort, error);
     }},
    {"--items", "LIST", ItemsHelp(),
     [](Options &o, const std::string &v, std::string *error) {
         o.items.emplace();
         return ParseItems(v, *o.items, error);
     }},
    {"--signals", "LIST", SignalsHelp(),
     [](Options &o, const std::string &v, std::string *error) {
         o.signalRows.emplace();
         return ParseSignals(v, *o.signalRows, error);
     }},
    {"--eeprom-text", "FILE", "load FILE into the EEPROM content window before the run",
     [](Options &o, const std::string &v, std::string *) {
         o.eepromText = v;
         return true;
     }},
    {"--profile", "NAME",
     "test with profile NAME of the station file's profiles folder\n"
     "(over its profile=; see docs/profiles.md)",
     [](Options &o, const std::string &v, std::string *error) {
         if (v.empty()) {
             *error = "--profile needs a profile's name";
             return false;
         }
         o.profile = v;
         return true;
     }},
    {"--write-eeprom", "", "check \"Write EEPROM Content\"",
     [](Options &o, const std::string &, std::string *) {
         o.writeEeprom = true;
         return true;
     }},
    {"--no-sound", "", "uncheck \"Sound Enable\"",
     [](Options &o, const std::string &, std::string *) {
         o.noSound = true;
         return true;
     }},
    {"--stop-after", "MS", "(headless) click Stop at the first message pump after MS ms",
     [](Options &o, const std::string &v, std::string *error) {
         int ms = -1;
         const auto r = std::from_chars(v.data(), v.data() + v.size(), ms);
         if (v.empty() || r.ec != std::errc() || r.ptr != v.data() + v.size() || ms < 0) {
             *error = "--stop-after takes milliseconds, got '" + v + "'";
             return false;
         }
         o.stopAfter = ms;
         return true;
     }},
    {"--trace", "FILE", "write every display change as JSON Lines (- for stdout)",
     [](Options &o, const std::string &v, std::string *) {
         o.trace = v;
         return true;
     }},
    {"--report", "FILE", "write a JSON report of the run (appended per run with a window)",
     [](Options &o, const std::string &v, std::string *) {
         o.report = v;
         return true;
     }},
    // ---- a station with test slots
    {"--station", "",
     "(headless) test on every [slotN] of the station file at once, each\n"
     "slot starting when its cable is plugged in; one line per slot event",
     [](Options &o, const std::string &, std::string *) {
         o.station = true;
         return true;
     }},
    {"--runs", "N", "(--station) end after N runs in all",
     [](Options &o, const std::string &v, std::string *error) {
         return WholeNumber("--runs", v, 1, 1000000, &o.runs, error);
     }},
    {"--for", "SECONDS", "(--station) start no run after SECONDS, then end",
     [](Options &o, const std::string &v, std::string *error) {
         return WholeNumber("--for", v, 0, kMaxWaitSeconds, &o.forSeconds, error);
     }},
    {"--slot", "N", "carry out the run on the ports (and simulate= switches) of [slotN]",
     [](Options &o, const std::string &v, std::string *error) {
         return WholeNumber("--slot", v, 1, 16, &o.slot, error);
     }},
    {"--slot-name", "NAME", "(--slot) the slot's name in the record (over [slotN] name=)",
     [](Options &o, const std::string &v, std::string *) {
         o.slotName = v;
         return true;
     }},
    {"--run-id", "UUID", "(--slot, headless) the id the run's record gets",
     [](Options &o, const std::string &v, std::string *error) {
         if (QUuid::fromString(QString::fromStdString(v)).isNull()) {
             *error = "--run-id takes a UUID, got '" + v + "'";
             return false;
         }
         o.runId = v;
         return true;
     }},
    // ----
    {"--version", "", "print the program's name and version, then exit",
     [](Options &o, const std::string &, std::string *) {
         o.version = true;
         return true;
     }},
    {"--help", "", "print this text, then exit",
     [](Options &o, const std::string &, std::string *) {
         o.help = true;
         return true;
     }},
};

// Looks the name up by exact match, with no shortened forms. "-h" is turned into "--help" here, so
// it needs no row and does not show in the usage text. The pointer returned is into the static
// table, and null means an unknown option.
const OptionRow *FindRow(std::string_view name) {
    if (name == "-h") name = "--help";
    for (const OptionRow &row : kOptions)
        if (row.name == name) return &row;
    return nullptr;
}

// Runs once all arguments are read, so "--json --list-ports" is as good as the reverse. It is not
// reached for results, --help or --version.
bool CheckTogether(const Options &o, std::string *error) {
    if (o.json && !o.listPorts) {
        *error = "--json needs --list-ports";
        return false;
    }
    if (o.waitForCable && !o.headless) {
        *error =
            "--wait-for-cable needs --headless (the window has \"Start When Cable Is "
            "Plugged In\")";
        return false;
    }
    if (o.stopAfter >= 0 && !o.headless) {
        *error = "--stop-after needs --headless";
        return false;
    }
    if (!CheckStationOptions(o, error)) return false;
    if (o.simulate && !o.ports.empty()) {
        *error = "--port maps real ports; the simulated cable (--simulate) has its own";
        return false;
    }
    return true;
}

}  // namespace

bool CheckLockedOptions(const Options &o, bool profileFixed, std::string *error) {
    struct Locked {
        const char *name;
        const char *what;
    };
    static const Locked kPlanOptions[] = {
        {"--items", "the items that run"},
        {"--signals", "the signal rows that run"},
        {"--eeprom-text", "the expected EEPROM content"},
        {"--write-eeprom", "whether the EEPROM is written"},
        {"--port", "the ports' bindings"},
        {"--device-port", "the device port"},
        {"--connect-port", "the connect port"},
        {"--profile", "the station's profile"},
    };
    for (const std::string &name : o.given)
        for (const Locked &row : kPlanOptions)
            if (name == row.name && (name != "--profile" || profileFixed)) {
                *error = "the station is locked: " + name + " would change " + row.what +
                         " (an engineer unlocks the station in the window)";
                return false;
            }
    return true;
}

std::span<const OptionRow> OptionTable() {
    return kOptions;
}

std::string ManualFolder() {
    // The program as the system started it, links resolved.
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    const std::filesystem::path installed =
        std::filesystem::weakly_canonical(kCabletestInstalledProgram, error);
    return !self.empty() && self == installed ? kCabletestManualFolder : "docs";
}

std::string UsageText() {
    constexpr std::size_t kHelpColumn = 25;
    std::string text =
        "usage: cabletest [options]\n"
        "       cabletest [--config FILE] [--results-db URL] results [--summary | --sync] "
        "[options]\n"
        "         list, sum up or send the stored run records (see cabletest results --help)\n";
    for (const OptionRow &row : kOptions) {
        std::string head = "  " + std::string(row.name);
        if (!row.value.empty())
            head += (row.value.front() == '[' ? "" : " ") + std::string(row.value);
        head.resize(std::max(head.size() + 2, kHelpColumn), ' ');
        std::string_view help = row.help;
        for (;;) {
            const std::size_t newline = help.find('\n');
            text += head + std::string(help.substr(0, newline)) + "\n";
            if (newline == std::string_view::npos) break;
            help.remove_prefix(newline + 1);
            head.assign(kHelpColumn, ' ');
        }
    }
    const std::string manual = ManualFolder();
    if (manual != "docs")
        for (std::size_t at = 0; (at = text.find("see docs/", at)) != std::string::npos;)
            text.replace(at + 4, 4, manual), at += 4 + manual.size();
    text += "The manual: " + manual + "/*.md\n";
    return text;
}

std::string VersionText() {
    return std::string("cabletest ") + kCabletestVersion;
}

bool ParseArguments(int argc, const char *const *argv, Options &o, std::string *error) {
    std::vector<std::vector<std::string>> given;  // the options so far as typed, with their values
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg.empty() || arg[0] != '-') {
            if (arg != "results") {
                *error = "unexpected argument '" + arg + "'";
                return false;
            }
            o.command = arg;
            for (const std::vector<std::string> &option : given) {
                const std::string name = option.front().substr(0, option.front().find('='));
                if (std::find_if(std::begin(kResultsGlobalOptions), std::end(kResultsGlobalOptions),
                                 [&](const char *g) { return name == g; }) ==
                    std::end(kResultsGlobalOptions)) {
                    *error = name + " does not go with results";
                    return false;
                }
            }
            // Given before the word as after it: the subcommand parses them.
            o.commandArgs.clear();
            for (const std::vector<std::string> &option : given)
                o.commandArgs.insert(o.commandArgs.end(), option.begin(), option.end());
            o.commandArgs.insert(o.commandArgs.end(), argv + i + 1, argv + argc);
            return true;
        }
        const std::size_t equals = arg.rfind("--", 0) == 0 ? arg.find('=') : std::string::npos;
        const std::string name = arg.substr(0, equals);
        const OptionRow *row = FindRow(name);
        if (!row) {
            *error = "unknown option '" + arg + "'";
            return false;
        }
        given.push_back({arg});
        o.given.emplace_back(row->name);
        std::string value;
        const bool attachedOnly = !row->value.empty() && row->value.front() == '[';
        if (equals != std::string::npos) {
            if (row->value.empty()) {
                *error = name + " takes no value";
                return false;
            }
            value = arg.substr(equals + 1);
        } else if (!row->value.empty() && !attachedOnly) {
            if (i + 1 >= argc) {
                *error = name + " needs a value";
                return false;
            }
            value = argv[++i];
            given.back().push_back(value);
        }
        if (!row->apply(o, value, error)) return false;
        if (o.help || o.version) return true;
    }
    return CheckTogether(o, error);
}
