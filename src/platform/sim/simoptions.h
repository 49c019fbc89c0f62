// The fault switches of the simulated cable, parsed from the comma-separated
// list given to MakeSimulatedCable (and to `cabletest --simulate=...`).
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>

#include "controldevice.h"
#include "serialapi.h"
#include "testplan.h"

namespace plat::sim {

// The six modem-signal paths of the cable, named after the signal-check row
// that needs them.
enum class SignalPath {
    Rts,  // device RTS -> connect CTS
    Dtr,  // device DTR -> connect DSR
    Cts,  // connect RTS -> device CTS
    Dsr,  // connect DTR -> device DSR
    Ri,   // connect RTS -> device RI
    Dcd,  // connect DTR -> device DCD
};
inline constexpr std::size_t kSignalPathCount = 6;

enum class EepromReadMode { Normal, Fail, Short };
enum class EepromWriteMode { Normal, Fail, Ignore };

struct Options {
    std::string devicePort = core::kDefaultDevicePort;
    std::string connectPort = core::kDefaultConnectPort;
    std::set<std::string> busyPorts;
    bool instantLine = false;
    // The factor, from 0.01 to 1, for the program's pauses (Sleep) and, on an
    // instant line, its port time-outs.
    double waitScale = 1.0;
    bool cutTx = false;  // connect -> device data wire cut
    bool cutRx = false;  // device -> connect data wire cut
    std::array<bool, kSignalPathCount> brokenPaths{};
    std::set<DWORD> refusedBauds;    // on the device port only
    std::set<BYTE> refusedParities;  // on the device port only
    // signal-delay=PATH:MS: the path's input follows its output this late.
    std::array<std::chrono::milliseconds, kSignalPathCount> signalDelays{};
    // line-delay=MS: every write's bytes arrive this much later.
    std::chrono::milliseconds lineDelay{0};
    // round-baud=N:ACTUAL: the device port set to N runs at and reports ACTUAL.
    std::map<DWORD, DWORD> roundedBauds;
    std::uint64_t flakyWrites = 0;   // the first N carried writes lose one byte each
    std::optional<double> noise;     // bit-flip probability
    std::uint32_t seed = 1;
    std::optional<std::chrono::milliseconds> unplugAfter;
    std::optional<std::chrono::milliseconds> plugAfter;  // from the cable's creation
    std::string usbSerial = "SIM00001";
    std::string usbVendorId = "1209", usbProductId = "0001";  // usb-id=VID:PID
    // cycle=REMOVE_MS:PLUG_MS: the operator takes the cable out REMOVE_MS
    // after a run's verdict and plugs the next one (the next serial number)
    // PLUG_MS later.
    struct Cycle {
        std::chrono::milliseconds remove{0}, plug{0};
    };
    std::optional<Cycle> cycle;
    bool noControlDevice = false;
    EepromReadMode eepromRead = EepromReadMode::Normal;
    std::size_t eepromShortCount = kEepromSize;
    EepromWriteMode eepromWrite = EepromWriteMode::Normal;
    std::chrono::milliseconds eepromDelay{0};  // a slow programmer: each request takes this long
    std::array<BYTE, kEepromSize> eeprom;  // initial content
    std::string capturePath;               // empty: no capture

    Options() { eeprom.fill(0xFF); }
};

// Fills `options` from `switches` (empty: a good cable). Reads the file of
// eeprom=FILE. False with a one-line message naming the switch in *error
// when a switch is unknown, malformed, out of range, repeated where it may
// not be, or its file cannot be read.
bool ParseSwitches(const std::string &switches, Options &options, std::string *error);

}  // namespace plat::sim
