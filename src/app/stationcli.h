// The station's side of the command line: the station file (--config) with
// the --port bindings over it, the backend made from them, and the commands
// that only print (--list-ports, --udev-rules).
#pragma once

#include <QString>
#include <map>
#include <memory>
#include <string>

#include "backend.h"
#include "stationfile.h"

// The settings a run uses: `file`'s, with the --port bindings `overrides`
// over its [ports].
StationSettings WithOverrides(StationSettings file,
                              const std::map<int, core::PortBinding> &overrides);

struct Station {
    QString path;                                 // the station file
    StationSettings file;                         // what it holds
    std::map<int, core::PortBinding> overrides;   // --port, for this run only
    // The file's settings with the --port bindings over its [ports].
    StationSettings Effective() const { return WithOverrides(file, overrides); }
};

// Reads the station file `config` names (empty: the default one). False with
// a message naming the file, the line and the key in *error.
bool LoadStation(const std::string &config, const std::map<int, core::PortBinding> &overrides,
                 Station *station, std::string *error);

// The simulated cable (with `switches`), or real ports resolved through the
// bindings with the EEPROM programs as the control device. Null with the
// reason in *error.
std::shared_ptr<plat::Backend> MakeStationBackend(const StationSettings &effective, bool simulate,
                                                  const std::string &switches, std::string *error);

// --list-ports: the table, or with `json` the JSON array, on standard output;
// on a station with testSlots, each port with the slot and end it serves.
int ListPortsCommand(plat::Backend &backend, bool json, const StationSlots &testSlots = {});

// --udev-rules: the rules file on standard output; exit 2 with the reason
// when a binding cannot be put into a rule safely.
int UdevRulesCommand(const Station &station);
