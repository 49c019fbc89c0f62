/*
 * Turns a run record into a verdict for each path through the cable. CablePathStates starts with
 * every path not tested, lets both sweeps judge the data directions and the signal check judge its
 * rows, and merges findings so that the worst one stays. BrokenCablePaths filters that result, and
 * CableNote gives a reason in words only when no path is broken. The path table and the state
 * arrays share one index, the CablePath value.
 */
#include "cablepaths.h"

#include <algorithm>
#include <cctype>
#include <iterator>
#include <string_view>

namespace core {

namespace {

constexpr int kFirstSignalPath = int(CablePath::SignalRts);
// The signal paths must fill the rest of the enum, because row r is stored at kFirstSignalPath +
// r.
static_assert(kCablePathCount == kFirstSignalPath + kSignalRowCount);

std::array<CablePathInfo, kCablePathCount> MakePaths() {
    std::array<CablePathInfo, kCablePathCount> paths{{
        {CablePath::DataConnectToDevice, "data connect to device", CableEnd::Connect, Line::Tx,
         CableEnd::Device, Line::Rx, -1},
        {CablePath::DataDeviceToConnect, "data device to connect", CableEnd::Device, Line::Tx,
         CableEnd::Connect, Line::Rx, -1},
    }};
    for (int r = 0; r < kSignalRowCount; ++r) {
        const SignalRow &row = kSignalRows[r];
        std::string name;
        // The cast matters: toupper is undefined for a negative char.
        for (const char *c = row.name; *c; ++c) name += char(std::toupper(static_cast<unsigned char>(*c)));
        paths[kFirstSignalPath + r] = {CablePath(kFirstSignalPath + r), name + " row", row.driver,
                                       row.output, row.sensor, row.input, r};
    }
    return paths;
}

const std::array<CablePathInfo, kCablePathCount> &Paths() {
    // Built once, on the first call, so the references handed out stay valid until the program
    // exits.
    static const std::array<CablePathInfo, kCablePathCount> paths = MakePaths();
    return paths;
}

// The texts a port call ends with when the device is gone (unplugged, hung
// up, replaced), as the platform layer gives them.
constexpr std::string_view kDeviceGoneTexts[] = {"Input/output error", "No such device",
                                                 "No such device or address",
                                                 "the device hung up", "the ports were replaced"};

// Compares only the end of the reason, since the text before it may name the port and the call.
// "No such device or address" needs its own entry because it does not end with "No such device".
bool DeviceGone(const ItemRecord &item) {
    return std::any_of(std::begin(kDeviceGoneTexts), std::end(kDeviceGoneTexts),
                       [&](std::string_view text) { return item.reason.ends_with(text); });
}

// Whether a failed sweep ended on what a transfer found (a short or changed
// block: "received 0 of 512 bytes from ...", "sent ...", "byte 17 differs:
// ..."), as opposed to a port call that failed ("COM3 (...): read failed:
// ..."), which says nothing about a wire. A record without a reason is taken
// at its faults.
bool EndedOnTransfer(const ItemRecord &item) {
    // rfind with position 0 can match only at the start, so this is a prefix test.
    const std::string_view reason = item.reason;
    return reason.empty() || reason.rfind("received ", 0) == 0 || reason.rfind("sent ", 0) == 0 ||
           reason.rfind("byte ", 0) == 0;
}

void Worsen(PathState &state, PathState finding) {
    // Relies on the enumerators of PathState running from least to worst; reordering them changes
    // every verdict.
    state = std::max(state, finding);
}

// What one sweep says about the two data directions.
void AddSweep(const ItemRecord &item, std::array<PathState, kCablePathCount> &states) {
    if (item.result == ItemResult::NotRun) return;
    const bool failed = item.result == ItemResult::Failed;
    // A sweep stopped by a port call tells nothing at all, so even its earlier transfer faults are
    // dropped. Past this line a failed item has at least one fault, which makes faults.back()
    // below valid.
    if (failed && (item.faults.empty() || !EndedOnTransfer(item))) return;
    for (int direction : {int(TransferFault::ConnectToDevice), int(TransferFault::DeviceToConnect)}) {
        const bool faulted = std::any_of(item.faults.begin(), item.faults.end(),
                                         [&](const TransferFault &f) { return f.direction == direction; });
        // Example: a failed sweep with faults to the device, then to the connect port, gives
        // intermittent for the first direction and broken for the second. Had the sweep passed,
        // both would be intermittent.
        PathState finding = faulted ? PathState::Intermittent : PathState::Passed;
        if (failed) {
            if (item.faults.back().direction == direction)
                finding = PathState::Broken;
            else if (!faulted)
                continue;  // the item ended before it could tell
        }
        Worsen(states[direction == TransferFault::ConnectToDevice
                          ? int(CablePath::DataConnectToDevice)
                          : int(CablePath::DataDeviceToConnect)],
               finding);
    }
}

bool Selected(const RunOptions &options, int row) {
    return std::find(options.signalRows.begin(), options.signalRows.end(),
                     kSignalRows[row].name) != options.signalRows.end();
}

void AddSignals(const RunRecord &record, std::array<PathState, kCablePathCount> &states) {
    const ItemRecord &item = record.items[kSignalItem];
    if (item.result == ItemResult::NotRun) return;
    // One past the last path, so that after a passed check the loop below covers every signal row.
    int failedAt = kCablePathCount;  // no row failed
    if (item.result == ItemResult::Failed) {
        const int row = SignalRowTesting(item.lastCaption);
        // Leaves before any row is marked, as it is unknown how far the check came.
        if (row < 0) return;
        failedAt = kFirstSignalPath + row;
        Worsen(states[failedAt], PathState::Broken);
    }
    // Rows run in path order, so those before the failed one worked. If row 2 fails, failedAt is 4
    // and paths 2 and 3 pass when selected; later rows and unselected ones stay as they were.
    for (int p = kFirstSignalPath; p < failedAt; ++p)
        if (Selected(record.options, p - kFirstSignalPath)) Worsen(states[p], PathState::Passed);
}

}  // namespace

const std::array<CablePathInfo, kCablePathCount> &CablePaths() {
    return Paths();
}

const CablePathInfo &CablePathOf(CablePath path) {
    return Paths()[int(path)];
}

const char *PathStateName(PathState state) {
    switch (state) {
        case PathState::Passed:
            return "passed";
        case PathState::Intermittent:
            return "intermittent";
        case PathState::Broken:
            return "broken";
        case PathState::NotTested:
            break;
    }
    return "not tested";
}

std::array<PathState, kCablePathCount> CablePathStates(const RunRecord &record) {
    std::array<PathState, kCablePathCount> states;
    states.fill(PathState::NotTested);
    // The order of these calls does not matter, because Worsen keeps the larger state either way.
    AddSweep(record.items[kBaudRateItem], states);
    AddSweep(record.items[kFrameFormatItem], states);
    AddSignals(record, states);
    return states;
}

std::vector<CablePath> BrokenCablePaths(const RunRecord &record) {
    const auto states = CablePathStates(record);
    std::vector<CablePath> broken;
    for (int p = 0; p < kCablePathCount; ++p)
        if (states[p] == PathState::Broken) broken.push_back(CablePath(p));
    return broken;
}

std::string CableNote(const RunRecord &record) {
    if (!BrokenCablePaths(record).empty()) return {};
    // The first failure explains the rest: a port that did not open fails
    // the items after it too.
    const auto first = std::find_if(record.items.begin(), record.items.end(),
                                    [](const ItemRecord &i) { return i.result == ItemResult::Failed; });
    // Nothing failed, so there is nothing to explain.
    if (first == record.items.end()) return {};
    const ItemRecord &item = *first;
    const int k = int(first - record.items.begin());
    const std::string which = "item " + std::to_string(k) + " (" + ItemShortName(k) + ")";
    const std::string why = item.reason.empty() ? std::string() : ": " + item.reason;
    // Tested before DeviceGone, so a port that fails to open because its device is missing is
    // still reported as not opened.
    if (k == kPortOpenItem) return "the ports did not open" + why;
    // Tested before the EEPROM case, so a cable pulled during that item is not reported as an
    // EEPROM failure.
    if (DeviceGone(item)) return "the device went away during " + which;
    if (k == kEepromItem) return which + " failed" + why;
    return which + " failed on no single path" + why;
}

}  // namespace core
