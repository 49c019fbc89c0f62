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

namespace core {

enum class CableEnd { Device, Connect };

enum class CablePath {
    DataConnectToDevice,  // TX of the connect port to RX of the device port
    DataDeviceToConnect,  // TX of the device port to RX of the connect port
    SignalRts,            // RTS of the device port to CTS of the connect port
    SignalDtr,            // DTR of the device port to DSR of the connect port
    SignalCts,            // RTS of the connect port to CTS of the device port
    SignalDsr,            // DTR of the connect port to DSR of the device port
    SignalRi,             // RTS of the connect port to RI of the device port
    SignalDcd,            // DTR of the connect port to DCD of the device port
};
inline constexpr int kCablePathCount = 8;

// One path: which output drives which input. For a signal path, `row` is
// the signal check's row name ("rts".."dcd", as in the run options) and
// `caption` the caption the signal item shows while that row runs.
struct CablePathInfo {
    CablePath path;
    const char *name;  // "data connect to device", "RTS row"
    CableEnd from;
    const char *output;  // "TX", "RTS", "DTR"
    CableEnd to;
    const char *input;  // "RX", "CTS", "DSR", "RI", "DCD"
    const char *row;      // empty for the data paths
    const char *caption;  // empty for the data paths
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
// - The signal check (item 3): when it failed, the row whose caption is the
//   item's last caption is broken and the rows before it that the run's
//   options selected passed; when it passed, every selected row passed.
//   A last caption that names no row (the ports were not open) tells
//   nothing.
std::array<PathState, kCablePathCount> CablePathStates(const RunRecord &record);

// The broken paths, in the order of the enum.
std::vector<CablePath> BrokenCablePaths(const RunRecord &record);

}  // namespace core
