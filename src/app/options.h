// The command line: one table of options, from which both the parser and the
// usage text are made. Parsing makes no Qt call, so that it can run before the
// application object exists.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "exitcodes.h"
#include "portbinding.h"

struct Options {
    bool help = false;
    bool version = false;
    bool simulate = false;
    std::string switches;
    std::map<int, core::PortBinding> ports;  // --port, over the station file's
    std::string config;                      // --config (empty: the default station file)
    bool listPorts = false;
    bool json = false;
    bool udevRules = false;
    bool waitForCable = false;
    int waitSeconds = -1;  // --wait-for-cable=SECONDS; -1: no limit
    std::optional<std::string> resultsDb;     // --results-db, over [results] url
    std::optional<std::string> operatorName;  // --operator, over [station] operator
    std::optional<std::string> label;         // --label: the scan of a headless run's label
    std::string driveC;
    // --certificate-dir, over [station] certificates (which main() puts here,
    // resolved against the station file's folder).
    std::string certificateDir;
    bool headless = false;
    std::string devicePort, connectPort;
    std::optional<std::set<int>> items;
    std::optional<std::set<std::string>> signalRows;
    std::string eepromText;
    std::optional<std::string> profile;  // --profile: a profile of [station] profiles=
    bool writeEeprom = false;
    bool noSound = false;
    int stopAfter = -1;
    std::string trace, report;
    // A station with test slots (the [slotN] groups of the station file).
    bool station = false;   // --station: run every slot
    int runs = -1;          // --runs N (-1: no limit)
    int forSeconds = -1;    // --for SECONDS (-1: no limit)
    int slot = 0;           // --slot N: a run on slot N's ports (0: none)
    std::string runId;      // --run-id: the id the station gave this run
    std::optional<std::string> slotName;  // --slot-name: over [slotN] name=
    // `cabletest [--config FILE] [--results-db URL] results ...`: the
    // subcommand, and its arguments with those options put first.
    std::string command;
    std::vector<std::string> commandArgs;
    std::vector<std::string> given;  // the names of the options given, in order
};

// One option. `value` is the placeholder of its value: empty for a switch
// that takes none, "[=NAME]" for a value that may only be attached with '='
// (`--simulate=cut=tx`), anything else for a value that follows as the next
// argument or attached with '='. `help` may hold '\n' for further lines.
// `apply` stores the value; false with a one-line message in *error.
struct OptionRow {
    std::string_view name;
    std::string_view value;
    std::string_view help;
    bool (*apply)(Options &options, const std::string &value, std::string *error);
};

std::span<const OptionRow> OptionTable();

// "usage: cabletest [options]" and one entry per row of the table, then
// the subcommand and where the manual is.
std::string UsageText();

// The folder of the manual's chapters: the package's documentation folder
// for the installed program, else "docs" (of the source tree).
std::string ManualFolder();

// "cabletest 2.1.0.9", from the project's version.
std::string VersionText();

// Fills `options` from argv[1..argc-1] and checks the options against each
// other. The first word that is not an option or its value names the
// subcommand ("results"): the rest of the line is its own, and only the
// options it shares may stand before it. False with a one-line message in
// *error for anything it does not take.
bool ParseArguments(int argc, const char *const *argv, Options &options, std::string *error);

// A locked station's plan is not the command line's to change: false with
// "the station is locked: ..." in *error when an option that changes it was
// given (--items, --signals, --eeprom-text, --write-eeprom, the port
// options, and --profile where `profileFixed`, the station file naming the
// station's profile). --simulate stays allowed.
bool CheckLockedOptions(const Options &options, bool profileFixed, std::string *error);
