// The station file: what a Linux test station keeps between runs (port
// bindings, auto-start, station name, results database, EEPROM programs).
// An INI file at $XDG_CONFIG_HOME/cabletest/station.ini unless --config names
// another. The options of the window are never stored here.
#pragma once

#include <QString>
#include <map>
#include <string>
#include <vector>

#include "portbinding.h"

struct StationSettings {
    std::map<int, core::PortBinding> ports;  // [ports] COM1..COM9
    QString name;                            // [station] name (default: the host name)
    QString operatorName;                    // [station] operator
    int settleMs = 500;                      // [station] settle_ms
    bool autoStart = false;                  // [station] auto_start
    QString resultsUrl;                      // [results] url (empty: the default SQLite file)
    std::vector<std::string> eepromRead;     // [eeprom] read, split into argv
    std::vector<std::string> eepromWrite;    // [eeprom] write
};

// $XDG_CONFIG_HOME/cabletest/station.ini (or ~/.config/...).
QString DefaultStationFilePath();

// Reads `path` into `*settings`. A missing file is an empty station (true).
// False with one line in *error naming the file, the line and the key for
// a malformed value, or the file for one that cannot be read.
bool LoadStationFile(const QString &path, StationSettings *settings, QString *error);

// Writes the keys the window changes ([ports] as a whole and [station]
// auto_start) back to `path` atomically, keeping every other key in the
// file. False with the reason in *error.
bool SaveStationFile(const QString &path, const StationSettings &settings, QString *error);

// One --port argument "COMn=BINDING" (n from 1 to 9, BINDING as in [ports])
// into `ports`, replacing what the station file said for COMn. False with a
// message naming the option in *error when it is malformed.
bool ParsePortOverride(const std::string &argument, std::map<int, core::PortBinding> *ports,
                       std::string *error);
