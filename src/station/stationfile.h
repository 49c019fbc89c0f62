// The station file: what a Linux test station keeps between runs (port
// bindings, auto-start, station name, results database, EEPROM programs).
// An INI file at $XDG_CONFIG_HOME/cabletest/station.ini unless --config names
// another. The options of the window are never stored here.
//
// The format is a strict INI: "[group]" lines, "key=value" lines, blank
// lines and comment lines starting with ';'. A value is taken as written
// (blanks around it dropped), or written whole in double quotes with \" for a
// quote and \\ for a backslash. Anything else (an unknown group or key, a
// key given twice, '#' comments, a comment after a value, a control
// character) is refused with the file, the line and the key.
#pragma once

#include <QByteArray>
#include <QString>
#include <map>
#include <string>
#include <vector>

#include "cfxsettings.h"
#include "portbinding.h"
#include "slots.h"

struct StationSettings {
    std::map<int, core::PortBinding> ports;  // [ports] COM1..COM9
    QString name;                            // [station] name (default: the host name)
    QString operatorName;                    // [station] operator
    int settleMs = 500;                      // [station] settle_ms
    bool autoStart = false;                  // [station] auto_start
    int silenceS = 30;                       // [station] silence_s: a slot's run silent this long is killed
    bool locked = false;                     // [station] locked: the plan cannot be changed
    QString engineers;                       // [station] engineers: the Unix group that may unlock
    int unlockMinutes = 15;                  // [station] unlock_minutes: an unlock ends after this long without input
    QString resultsUrl;                      // [results] url (empty: the default SQLite file)
    std::vector<std::string> eepromRead;     // [eeprom] read, split into argv
    std::vector<std::string> eepromWrite;    // [eeprom] write
    bool eepromExclusive = false;            // [eeprom] exclusive: one EEPROM request at a time
                                             // across the station's processes
    QString profilesDir;                     // [station] profiles: the folder of test profiles
    QString profile;                         // [station] profile: the station's profile
    QString certificatesDir;                 // [station] certificates: where each run's certificate goes
    int eepromWaitS = 300;                   // [eeprom] wait_s: a slot's run waiting this long
                                             // for the programmer is ended
    StationSlots testSlots;                  // [slot1] to [slot16]
    CfxSettings cfx;                         // [cfx]: messages to the factory
    // Who tests and which unit: an operator's sign-in, and the cable's label
    // checked against its chip.
    enum class Ask { Off, Optional, Required };
    Ask signIn = Ask::Off;   // [station] sign_in
    QString operatorsFile;   // [station] operators: the operators who may sign in
    int signOutSeconds = 0;  // [station] sign_out_minutes: signed out after this
                             // long without a run (0: never)
    Ask scan = Ask::Off;     // [station] scan: a label scanned before each run
    bool operator==(const StationSettings &) const = default;
};

// $XDG_CONFIG_HOME/cabletest/station.ini (or ~/.config/...).
QString DefaultStationFilePath();

// Reads `path` into `*settings`. Only the default path may be missing (an
// empty station); a file named elsewhere that is not there, or one that is
// there but cannot be read (no permission, a dangling link, a folder), is an
// error. False with one line in *error naming the file, and for a malformed
// value the line and the key.
bool LoadStationFile(const QString &path, StationSettings *settings, QString *error);

// Reads station file text; `path` only names it in messages.
bool ParseStationText(const QByteArray &text, const QString &path, StationSettings *settings,
                      QString *error);

// Writes the keys the windows change ([ports] as a whole, [station]
// auto_start, and device and connect of each [slotN] the file has) into
// `path`, editing only their lines: every other line, comments included,
// stays as it was. The new text is read back with the loader before it
// replaces the file (so the loader's rules hold: two slots on one port are
// refused), and nothing is written unless it reads back as exactly the
// settings meant. False with the reason in *error; the old file is then
// untouched.
bool SaveStationFile(const QString &path, const StationSettings &settings, QString *error);

// The save of a window that read the file as `loaded` and shows `settings`:
// only what differs between the two is written (each COMn of [ports],
// auto_start, each slot's pair of ports); everything else is taken from
// the file as it is now, read under the save lock, so an edit made
// meanwhile by hand or by another window stays. Where the file changed one
// of those keys since `loaded` to something else, nothing is written and
// *error names the keys.
bool SaveStationFile(const QString &path, const StationSettings &loaded,
                     const StationSettings &settings, QString *error);

// `binding` as the station file would hold it: true with the value the
// loader reads back in *asRead (ids in lower case), false with the loader's
// reason in *why when the file cannot hold it (a node that is not a path,
// a control character).
bool StationFileCanHold(const core::PortBinding &binding, core::PortBinding *asRead, QString *why);

// One --port argument "COMn=BINDING" (n from 1 to 9, BINDING as in [ports])
// into `ports`, replacing what the station file said for COMn. False with a
// message naming the option in *error when it is malformed.
bool ParsePortOverride(const std::string &argument, std::map<int, core::PortBinding> *ports,
                       std::string *error);

// One key line of a file the strict reader above read.
struct IniEntry {
    int line = 0;
    QString key, value;  // the value with quotes and escapes taken away
    QString group;
};

// Reads `path` (a `what`, "profile", in messages) by the station file's
// rules, with `[group]` its only group and `keys` the keys it takes: its
// bytes and its key lines in file order. False with "PATH:LINE: [group]
// KEY: why" (or the file's reason) in *error. `openGroup`, where given, is
// a second group that takes any key; its reader checks them.
bool ReadStrictIni(const QString &path, const QString &what, const char *group,
                   const std::vector<const char *> &keys, QByteArray *bytes,
                   std::vector<IniEntry> *entries, QString *error, const char *openGroup = nullptr);
