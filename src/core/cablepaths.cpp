#include "cablepaths.h"

#include <algorithm>

namespace core {

namespace {

const std::array<CablePathInfo, kCablePathCount> kPaths = {{
    {CablePath::DataConnectToDevice, "data connect to device", CableEnd::Connect, "TX",
     CableEnd::Device, "RX", "", ""},
    {CablePath::DataDeviceToConnect, "data device to connect", CableEnd::Device, "TX",
     CableEnd::Connect, "RX", "", ""},
    {CablePath::SignalRts, "RTS row", CableEnd::Device, "RTS", CableEnd::Connect, "CTS", "rts",
     "RTS Signal testing..."},
    {CablePath::SignalDtr, "DTR row", CableEnd::Device, "DTR", CableEnd::Connect, "DSR", "dtr",
     "DTR Signal testing..."},
    {CablePath::SignalCts, "CTS row", CableEnd::Connect, "RTS", CableEnd::Device, "CTS", "cts",
     "CTS Signal testing..."},
    {CablePath::SignalDsr, "DSR row", CableEnd::Connect, "DTR", CableEnd::Device, "DSR", "dsr",
     "DSR Signal testing..."},
    {CablePath::SignalRi, "RI row", CableEnd::Connect, "RTS", CableEnd::Device, "RI", "ri",
     "RI Signal testing..."},
    {CablePath::SignalDcd, "DCD row", CableEnd::Connect, "DTR", CableEnd::Device, "DCD", "dcd",
     "DCD Signal testing..."},
}};

constexpr int kBaudItem = 1, kFrameItem = 2, kSignalItem = 3;
constexpr int kFirstSignalPath = int(CablePath::SignalRts);

void Worsen(PathState &state, PathState finding) {
    state = std::max(state, finding);
}

// What one sweep says about the two data directions.
void AddSweep(const ItemRecord &item, std::array<PathState, kCablePathCount> &states) {
    if (item.result == ItemResult::NotRun) return;
    const bool failed = item.result == ItemResult::Failed;
    if (failed && item.faults.empty()) return;
    for (int direction : {int(TransferFault::ConnectToDevice), int(TransferFault::DeviceToConnect)}) {
        const bool faulted = std::any_of(item.faults.begin(), item.faults.end(),
                                         [&](const TransferFault &f) { return f.direction == direction; });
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

bool Selected(const RunOptions &options, const char *row) {
    return std::find(options.signalRows.begin(), options.signalRows.end(), row) !=
           options.signalRows.end();
}

void AddSignals(const RunRecord &record, std::array<PathState, kCablePathCount> &states) {
    const ItemRecord &item = record.items[kSignalItem];
    if (item.result == ItemResult::NotRun) return;
    int failedAt = kCablePathCount;  // no row failed
    if (item.result == ItemResult::Failed) {
        failedAt = -1;
        for (int p = kFirstSignalPath; p < kCablePathCount; ++p)
            if (item.lastCaption == kPaths[p].caption) failedAt = p;
        if (failedAt < 0) return;
        Worsen(states[failedAt], PathState::Broken);
    }
    for (int p = kFirstSignalPath; p < failedAt; ++p)
        if (Selected(record.options, kPaths[p].row)) Worsen(states[p], PathState::Passed);
}

}  // namespace

const std::array<CablePathInfo, kCablePathCount> &CablePaths() {
    return kPaths;
}

const CablePathInfo &CablePathOf(CablePath path) {
    return kPaths[int(path)];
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
    AddSweep(record.items[kBaudItem], states);
    AddSweep(record.items[kFrameItem], states);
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

}  // namespace core
