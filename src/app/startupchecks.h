// Start-up checks of a run's inputs that need the station file or the
// results store: made before any run starts, so that an input that would
// spoil every run (or be lost) is refused with one line and exit 2.
#pragma once

#include <string>

#include "options.h"
#include "recorder.h"
#include "stationcli.h"

// A station's runs (the file has test slots) compare every cable with the
// --eeprom-text file: a text the content window's format check rejects
// would fail them all, so it is refused here, with the file and the line.
// A one-pair run keeps the window's behaviour (the format error is shown at
// the write and the run goes on).
bool CheckExpectedImage(const Options &o, const Station &station, std::string *error);

// A --run-id already stored: the run's record could not be kept, so the run
// does not start.
bool CheckRunIdFree(const Options &o, const results::RecorderConfig &results, std::string *error);
