// Test profiles: one file per product in the folder that [station]
// profiles= names, "NAME.ini" with one [profile] group, read by the station
// file's strict reader (unknown keys, bad values and keys given twice are
// refused with the file, the line and the key).
//
//   [profile]
//   part_number=QX7150-USB-A
//   revision=3
//   description=USB-A to DE-9, 1.8 m
//   items=1,2,3,5              as --items takes them
//   signals=rts,dtr,cts,dsr    as --signals takes them
//   eeprom=QX7150-USB-A.txt    the expected image, relative to the profile
//   write_eeprom=false
//   match=usb:0403:6001        the USB id a cable must have (optionally :PRODUCT)
//   retests=2
//
//   [limits]                   optional: measurements judged (docs/measurements.md)
//   signal_latency_ms=0..50 marginal=40
//   label=^(QX\d{8})$          reads the serial number off a scanned label (one group)
//   serial_from=usb            what it must equal: usb, or eeprom:OFFSET:LENGTH
#pragma once

#include <QString>
#include <vector>

#include "profile.h"
#include "runrecord.h"

struct StationSettings;

// A profile's name is its file's name without ".ini": letters, digits, '.',
// '_' and '-', not starting with '.'. False with the reason in *why.
bool ValidProfileName(const QString &name, QString *why);

// The folder [station] profiles= names, relative to the station file's own
// folder when it is not absolute; empty when the file names none.
QString ProfilesFolder(const QString &stationPath, const StationSettings &settings);

// Reads the profile file `path`, with its expected image. False with one
// line in *error naming the file, and for a bad value its line and key.
bool LoadProfile(const QString &path, core::Profile *profile, QString *error);

// The profile `name` of `folder` ("FOLDER/NAME.ini").
bool LoadProfileNamed(const QString &folder, const QString &name, core::Profile *profile,
                      QString *error);

// Every profile of `folder` in name order; a file that does not load is left
// out with its reason in *errors (so one bad file does not hide the rest).
// False with the reason in *error when the folder cannot be read.
bool ListProfiles(const QString &folder, std::vector<core::Profile> *profiles,
                  std::vector<QString> *errors, QString *error);

// What a run's record carries of `profile`.
core::ProfileRecord ProfileRecordOf(const core::Profile &profile);
