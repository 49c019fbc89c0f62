// The run's vocabulary in one table: the six test items and the six rows of
// the signal check, with every text and name the program shows or writes for
// them. The window's check boxes and menu, the run, the command line, the
// results window, the `results` command and the cable drawing all read it.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "runrecord.h"

namespace core {

// The two ports of the station, named after the cable's two ends: the
// device port is the cable's own port, the connect port the one its serial
// end is wired to.
enum class CableEnd { Device, Connect };
const char *CableEndName(CableEnd end);  // "device", "connect"

// The lines of a serial port that a run drives or senses, in the order the
// cable drawing lists them.
enum class Line { Tx, Rx, Rts, Cts, Dtr, Dsr, Ri, Dcd };
inline constexpr int kLineCount = 8;
const char *LineName(Line line);  // "TX", "RX", "RTS", ...

struct PlanItem {
    const char *caption;    // the check box's caption while the item is idle
    const char *shortName;  // in charts, tables and the `results` command
    bool optional;          // its check box may be cleared; otherwise checked and disabled
    const char *failText;   // the status text when it fails; null when it sets none
};

// In item order, index 0 to 5. The short names differ in their first
// characters, so that even a cut label tells the items apart.
inline constexpr std::array<PlanItem, kItemCount> kPlanItems{{
    {"Check Port Open Status", "Open ports", false, nullptr},
    {"Check All BaudRate Settings", "Baud rates", true, "BaudRate Test FAIL!"},
    {"Check All Size, Parity, Stop bits Settings", "Frame formats", true,
     "Size, Parity, Stop bits Test FAIL!"},
    {"Check Signal Events", "Signal events", true, "Signal Events Test FAIL!"},
    {"Check Port Close Status", "Close ports", false, nullptr},
    {"Check EEPROM Content", "EEPROM content", true, nullptr},
}};

// The items by what they check.
inline constexpr int kPortOpenItem = 0, kBaudRateItem = 1, kFrameFormatItem = 2, kSignalItem = 3,
                     kPortCloseItem = 4, kEepromItem = 5;

// The items whose check boxes the operator may clear, in item order.
inline constexpr int kOptionalItemCount = int(std::count_if(
    kPlanItems.begin(), kPlanItems.end(), [](const PlanItem &item) { return item.optional; }));
inline constexpr std::array<int, kOptionalItemCount> kOptionalItems = [] {
    std::array<int, kOptionalItemCount> items{};
    int n = 0;
    for (int k = 0; k < kItemCount; ++k)
        if (kPlanItems[k].optional) items[n++] = k;
    return items;
}();

// The idle captions alone, in item order.
inline constexpr std::array<const char *, kItemCount> kItemCaptions = [] {
    std::array<const char *, kItemCount> captions{};
    for (int k = 0; k < kItemCount; ++k) captions[k] = kPlanItems[k].caption;
    return captions;
}();

// One row of the signal check: one output of one port toggled while the
// other port waits for the matching input to change.
struct SignalRow {
    const char *name;     // on the command line, in the record and the report: "rts"
    const char *caption;  // in the Configuration menu
    const char *testing;  // the signal item's caption while the row is tested
    bool checkedAtStart;
    CableEnd driver;  // the port whose output is toggled
    Line output;
    CableEnd sensor;  // the port that waits for the change
    Line input;
};

// In menu order, which is the order the signal check runs them.
inline constexpr int kSignalRowCount = 6;
inline constexpr std::array<SignalRow, kSignalRowCount> kSignalRows{{
    {"rts", "RTS Signal Check", "RTS Signal testing...", true, CableEnd::Device, Line::Rts,
     CableEnd::Connect, Line::Cts},
    {"dtr", "DTR Signal Check", "DTR Signal testing...", true, CableEnd::Device, Line::Dtr,
     CableEnd::Connect, Line::Dsr},
    {"cts", "CTS Signal Check", "CTS Signal testing...", true, CableEnd::Connect, Line::Rts,
     CableEnd::Device, Line::Cts},
    {"dsr", "DSR Signal Check", "DSR Signal testing...", true, CableEnd::Connect, Line::Dtr,
     CableEnd::Device, Line::Dsr},
    {"ri", "RI Signal Check", "RI Signal testing...", false, CableEnd::Connect, Line::Rts,
     CableEnd::Device, Line::Ri},
    {"dcd", "DCD Signal Check", "DCD Signal testing...", false, CableEnd::Connect, Line::Dtr,
     CableEnd::Device, Line::Dcd},
}};

// The row of the given name ("rts") or testing caption, -1 when none.
int SignalRowNamed(std::string_view name);
int SignalRowTesting(std::string_view caption);

// The captions of an item's steps, as the item shows them while it runs.
std::string BaudRateStepCaption(std::uint32_t rate);  // "BaudRate: 9600 bps testing..."
// "ByteSize: 8 Parity: 1 StopBits: 0 testing...": the line-settings codes
// (parity 0-4 none, odd, even, mark, space; stop bits 0-2 one, 1.5, two).
std::string FrameStepCaption(int byteSize, int parity, int stopBits);
inline constexpr const char *kEepromStepCaption = "EEPROM Content comparing...";

// The short name of the step an item of `item` showed as `caption`, for
// charts and tables: "9600 bps", "8O1", "CTS signal"; the item's short name
// for its idle caption and its compare step; the caption without its
// " testing..." tail for a caption of no known form.
std::string StepShortName(int item, std::string_view caption);

// What an item index checks, its idle caption ("Check Signal Events"), and
// its short name ("Signal events"); "item N" for an index outside the plan.
std::string ItemName(int item);
std::string ItemShortName(int item);

// The status texts of a station ready for a cable and of a run the operator
// stopped, and the ports a station has until others are chosen (also the
// COM names a test slot's ports get in its child).
inline constexpr const char *kPressStartText = "Press START to go!";
inline constexpr const char *kUserCancelledText = "User Cancelled!";
inline constexpr const char *kDefaultDevicePort = "COM3";
inline constexpr const char *kDefaultConnectPort = "COM1";

}  // namespace core
