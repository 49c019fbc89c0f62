// The paths through the cable that a run checks, from an output on one port
// to an input on the other, and what a run record says about each of them:
// the data wires both ways (the two sweeps) and the six modem-signal paths
// (the signal check). The results window draws them; a repair technician
// reads the broken one off the drawing.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "runrecord.h"
#include "testplan.h"

namespace core {

enum class CablePath {
    DataConnectToDevice,  // TX of the connect port to RX of the device port
    DataDeviceToConnect,  // TX of the device port to RX of the connect port
    SignalRts,            // the signal rows, in the order of kSignalRows
    SignalDtr,
    SignalCts,
    SignalDsr,
    SignalRi,
    SignalDcd,
};
inline constexpr int kCablePathCount = 2 + kSignalRowCount;

// One path: which output drives which input, as the test plan says.
struct CablePathInfo {
    CablePath path;
    std::string name;  // "data connect to device", "RTS row"
    CableEnd from;
    Line output;
    CableEnd to;
    Line input;
    int row;  // its row of kSignalRows; -1 for the data paths
};

// In the order of the enum: the two data paths, then the signal rows in the
// order the signal check runs them.
const std::array<CablePathInfo, kCablePathCount> &CablePaths();
const CablePathInfo &CablePathOf(CablePath path);

// Ordered from "nothing known" to "worst": combining two findings about one
// path keeps the larger.
enum class PathState {
    NotTested,     // the record does not tell (item not run, row not selected, run ended before)
    Passed,        // checked and it worked
    Intermittent,  // a transfer that way failed once but the retry worked
    Broken,        // the item failed on this path
};
const char *PathStateName(PathState state);  // "not tested", "passed", "intermittent", "broken"

// What the record says about every path, indexed by CablePath:
// - The sweeps (items 1 and 2): the direction of the last transfer fault of a
//   failed item is broken; any other direction with a fault in that item is
//   intermittent, as is a direction with faults in an item that passed. A
//   direction without faults in an item that passed is passed. A failed item
//   without transfer faults (line settings refused) tells nothing. The two
//   items are combined, the worse finding winning.
// - The signal check (item 3): when it failed, the row whose testing caption
//   (in the test plan) is the item's last caption is broken and the rows
//   before it that the run's options selected passed; when it passed, every
//   selected row passed. A last caption that names no row (the ports were
//   not open) tells nothing.
std::array<PathState, kCablePathCount> CablePathStates(const RunRecord &record);

// The broken paths, in the order of the enum.
std::vector<CablePath> BrokenCablePaths(const RunRecord &record);

// Why a failed run points at no single path, in a drawing's words: "the
// ports did not open: ...", "the device went away during item 2 (Frame
// formats)", "item 5 (EEPROM content) failed: ...". Empty when a path is
// broken or no item failed.
std::string CableNote(const RunRecord &record);

}  // namespace core
