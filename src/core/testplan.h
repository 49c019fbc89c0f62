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
    const char *passText;   // the status text when it passes; null when it sets none
};

// In item order, index 0 to 5. The short names differ in their first
// characters, so that even a cut label tells the items apart.
inline constexpr std::array<PlanItem, kItemCount> kPlanItems{{
    {"Check Port Open Status", "Open ports", false, nullptr, nullptr},
    {"Check All BaudRate Settings", "Baud rates", true, "BaudRate Test FAIL!", "BaudRate Test OK!"},
    {"Check All Size, Parity, Stop bits Settings", "Frame formats", true,
     "Size, Parity, Stop bits Test FAIL!", "Size, Parity, Stop bits Test OK!"},
    {"Check Signal Events", "Signal events", true, "Signal Events Test FAIL!",
     "Signal Events Test OK!"},
    {"Check Port Close Status", "Close ports", false, nullptr, nullptr},
    {"Check EEPROM Content", "EEPROM content", true, nullptr, nullptr},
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

// The rates of the baud-rate sweep, in the order it tests them.
inline constexpr std::array<std::uint32_t, 6> kBaudRates{9600, 14400, 19200, 28800, 57600, 115200};

// The frame formats of the frame-format sweep, at kFrameRate: every byte size
// with every parity and stop-bit code, in that nesting, less the pairs a
// serial port cannot send. Codes as the line settings have them: parity 0-4
// none, odd, even, mark, space; stop bits 0-2 one, 1.5, two.
inline constexpr std::uint32_t kFrameRate = 115200;
inline constexpr std::array<int, 1> kFrameByteSizes{8};
inline constexpr std::array<int, 5> kFrameParities{0, 1, 2, 3, 4};
inline constexpr std::array<int, 3> kFrameStopBits{0, 1, 2};
inline constexpr bool FrameSkipped(int byteSize, int stopBits) {
    return (byteSize == 5 && stopBits == 2) || (byteSize >= 6 && byteSize <= 8 && stopBits == 1);
}
inline constexpr int kFrameFormatCount = [] {
    int n = 0;
    for (int size : kFrameByteSizes)
        for (int parity : kFrameParities)
            for (int stop : kFrameStopBits)
                if (parity >= 0 && !FrameSkipped(size, stop)) ++n;
    return n;
}();
// "8N1", "8M1.5": a frame format in its short form ('?' for a code outside
// the ranges above).
std::string FrameText(int byteSize, int parity, int stopBits);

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
// The status texts of the run's own steps: the optional EEPROM write before
// the items, and the end of the items.
inline constexpr const char *kWritingEepromText = "Writing EEPROM ...";
inline constexpr const char *kTotalCheckedText = "Total Checked!";
// The message a write of a malformed expected image shows, and its caption.
inline constexpr const char *kEepromFormatErrorText = "EEPROM Data format error!";
inline constexpr const char *kEepromFormatErrorCaption = "ERROR";

}  // namespace core
