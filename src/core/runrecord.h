// The record of one test run: filled by the run as it goes, and read by
// every output (progress lines, trace, report, results database). Plain data
// so that each output only formats it.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "measurement.h"

namespace core {

inline constexpr int kItemCount = 6;

enum class ItemResult { NotRun, Passed, Failed };
// Error: the run ended without a verdict of its own (its process died or
// fell silent); the record's reason says why.
enum class Verdict { OK, NG, Cancelled, Error };

// The names reports and databases use for the enums above.
const char *ItemResultName(ItemResult result);  // "passed", "failed", "not run"
const char *VerdictName(Verdict verdict);       // "OK", "NG", "cancelled", "error"
bool ParseVerdict(const std::string &name, Verdict *verdict);

// A loopback attempt that failed.
struct TransferFault {
    enum Direction { ConnectToDevice = 0, DeviceToConnect = 1 };
    int direction = ConnectToDevice;
    int attempt = 0;   // 1 or 2
    int written = 0;   // bytes the write reported
    int received = 0;  // bytes the read reported
    int offset = -1;   // first differing byte, -1 when none was compared
    int expectedByte = -1;
    int receivedByte = -1;  // -1 when the block came back short there
    bool operator==(const TransferFault &) const = default;
};

// "connect to device", "device to connect": a transfer's direction as
// reports and databases name it.
const char *TransferDirectionName(int direction);

struct ItemRecord {
    int index = 0;
    std::string idleCaption;
    ItemResult result = ItemResult::NotRun;
    std::int64_t durationMs = 0;
    std::string lastCaption;  // the step it ended at
    std::string reason;       // one line; empty when it passed or none is known
    std::vector<TransferFault> faults;
    std::vector<Measurement> measurements;  // in the order the item took them
    bool operator==(const ItemRecord &) const = default;
};

// The cable under test as the device port showed it when item 0 opened it.
struct CableIdentity {
    std::string node;
    std::string idPath;
    std::string vid, pid, serial;  // empty where not USB or not known
    bool operator==(const CableIdentity &) const = default;
};

struct PortRecord {
    std::string name;    // "COM3"
    std::string mapsTo;  // "/dev/ttyUSB0", "socket pci-...", "simulated cable"
    bool operator==(const PortRecord &) const = default;
};

struct RunOptions {
    std::vector<int> items;               // optional items checked, of 1, 2, 3, 5
    std::vector<std::string> signalRows;  // "rts".."dcd" checked
    bool writeEeprom = false;
    bool sound = true;
    bool operator==(const RunOptions &) const = default;
};

// The profile a run was tested with: what names it, what its plan was, and
// the digests that tell which file and which expected image were used.
struct ProfileRecord {
    std::string name, partNumber, revision;
    std::string fileSha256, imageSha256;
    std::vector<int> items;               // the profile's optional items
    std::vector<std::string> signalRows;  // its signal rows
    bool operator==(const ProfileRecord &) const = default;
};

// What a run really tested against what its plan asked for: "full" when
// every item and row of the plan ran, else "partial" with what was left out.
// Without a profile the plan is every item, the rows checked at start and an
// expected image.
struct RunPlan {
    bool full = true;
    std::vector<int> itemsLeftOut;
    std::vector<std::string> rowsLeftOut;
    bool noImage = false;  // the plan compares the EEPROM, but no expected image was loaded
    // The profile's plan compares with its own image, and the run compared
    // with another one (loaded or edited over it).
    bool otherImage = false;
};
inline constexpr const char *kPlanFullText = "full", *kPlanPartialText = "partial";
// The "eeprom" note of a run whose item 5 passed on an empty image.
inline constexpr const char *kEepromNotComparedText = "not compared (no expected image)";

struct RunRecord {
    using Time = std::chrono::system_clock::time_point;

    std::string runId;  // a UUID made when the run starts
    Time started{};
    Time ended{};
    std::int64_t durationMs = 0;
    std::string program = "cabletest";
    std::string version;
    std::string station;
    std::string operatorName;
    // The signed-in operator's id (empty when nobody signed in or the station
    // does not ask for it); operatorName is then the name the list gives.
    std::string operatorId;
    // The cable's label as scanned, and the serial number read from it
    // (both empty when no label was scanned).
    std::string label, labelSerial;
    // The label check, an item of its own before item 0 beside the six:
    // empty when the label's serial number is the cable's (or none was
    // scanned), else why the run failed there ("label QX00012345 but the
    // chip reports QX00012346"); none of the six items ran then.
    std::string labelReason;
    PortRecord devicePort;
    PortRecord connectPort;
    bool simulated = false;
    std::string faultSwitches;
    RunOptions options;
    std::optional<CableIdentity> cable;
    std::array<ItemRecord, kItemCount> items{};
    std::optional<Verdict> verdict;  // empty while the run goes on
    // The test slot of a station with slots (0: a one-pair station).
    int slot = 0;
    std::string slotName;
    std::string reason;  // Verdict::Error: why the run has no verdict
    std::optional<ProfileRecord> profile;
    // SHA-256 of the expected image as the run read it at its start (the
    // text the compare reads); empty when there was none.
    std::string imageSha256;
    // Item 5 passed without a pair to compare.
    bool eepromNotCompared = false;
    bool operator==(const RunRecord &) const = default;
};

// The plan of `record` (see RunPlan).
RunPlan PlanOf(const RunRecord &record);
// "1,5; ri, no expected image": what a partial plan left out, for a table.
std::string LeftOutText(const RunPlan &plan);

}  // namespace core
