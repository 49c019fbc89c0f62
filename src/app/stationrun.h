// The command line's side of a station with test slots: a run on one slot's
// ports (--slot N, as each slot's child carries it out), and the station
// that runs every slot without a window (--headless --station).
#pragma once

#include <string>

#include "options.h"
#include "recorder.h"
#include "runrecord.h"
#include "stationcli.h"

// --slot N: the run's ports become slot N's (COM3 its device port, COM1 its
// connect port) and, with --simulate, its cable the slot's simulate=
// switches unless --simulate names switches of its own. Also checks
// --station against the file. False with a one-line message in *error.
bool ApplySlotOptions(Options &options, Station &station, std::string *error);

// What a --slot run puts into its record: the slot and the run id given.
void SlotIntoRecord(const Options &options, const Station &station, core::RunRecord *setup);

// --headless --station: runs until --runs, --for or a stop signal. Needs the
// application object. 0, 3 when a second signal cut runs, 2 when a record or
// the trace could not be written.
int RunStation(const Options &options, const Station &station,
               const results::RecorderConfig &results);

// The window of a station with slots (no --headless, no --slot): a tile per
// slot, each slot run by a child process as --station does. Needs the
// application object. As RunStation: 0, 3 when a second signal cut runs, 2
// when a record or the trace could not be written.
int RunStationWindow(const Options &options, const Station &station,
                     const results::RecorderConfig &results);
