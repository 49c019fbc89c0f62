// The day tallies of the summaries: their tables and the triggers that keep
// them, as steps of the schema's migrations for either engine.
#pragma once

#include <QString>
#include <vector>

namespace results {

// The column types that differ between the engines; everything else is
// the same text for both.
struct Types {
    const char *time, *boolean, *json;
    const char *day;  // the UTC day of time column X as YYYY-MM-DD
    bool postgres;  // a server; otherwise the local file (SQLite), which holds the outbox
                    // of store and forward
};

// The tallies that let a summary add up days instead of runs. Triggers keep
// them in the transaction that stores a run, whatever way the run is
// inserted (one record, a forwarder's batch, the benchmark's fill); the
// program never changes or deletes a stored run. Days are UTC days.
//   day_counts    runs by verdict per day and station;
//   cable_first   each cable's first run with a verdict OK or NG (the
//                 earliest; the smaller run id on a tie), moved when an
//                 earlier run of the cable arrives late;
//   day_first     those first runs per day and station, and how many of
//                 them were OK (first-pass yield);
//   day_failures  NG runs per day, station, and first failed item with its
//                 last caption (the "first fail" Pareto).
std::vector<QString> TallySteps(const Types &t);

// The migration from version 4 on a server: the server's run tallies once
// per statement instead of once per row. A forwarder's batch of 256 runs
// updates each day's tally row once, and the rows of every tally in one
// order (day and station, then serial number), so that batches of
// different stations that share tally rows wait for each other rather than
// deadlock.
std::vector<QString> ServerStatementTallySteps(const Types &t);

// The migration from version 5: each test slot's day tallies
// (`slot_days`: runs by verdict, and the cables whose first run was on
// that slot, per day, station and slot, with the name of the slot's latest
// run), so that a summary by slot adds up days too; and on a server the
// first failures counted by one statement over the added items rather than
// one probe of them per failed run.
std::vector<QString> SlotTallySteps(const Types &t);

// The migration from version 11: the day tallies by slot and part number
// together (`part_days`: runs by verdict and the cables whose first run was
// there, with the name of the slot's latest run; `part_failures`: the first
// failures), so that a summary of one slot or one part number adds up days
// too. Slot 0 is a run without one, part number '' one without a profile.
std::vector<QString> PartTallySteps(const Types &t);

// And the month roll-up of the first failures (`month_failures`, by month
// 'YYYY-MM', station, item and step), kept from the changes of
// day_failures, so that a year adds up twelve months of them and only the
// days at the ends.
std::vector<QString> MonthTallySteps(const Types &t);

}  // namespace results
