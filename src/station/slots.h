// The test testSlots of a station: `[slotN]` groups of the station file (N from 1
// to 16), each a pair of ports that tests one cable on its own, beside the
// other testSlots. A station file without testSlots is a one-pair station.
//
//   [slot2]
//   device=socket:pci-0000:00:14.0-usb-0:2.2:1.0   the cable's own port
//   connect=/dev/ttyS1                             the port its serial end is wired to
//   name=Left bench                                optional; "Slot 2" when not given
//   simulate=flaky=20                              optional; the simulated cable's switches
//   profile=QX7150-USB-A                           optional; the slot's test profile
//   scanner=/dev/input/by-id/usb-...-event-kbd     optional; the slot's own label scanner
#pragma once

#include <QString>
#include <map>
#include <string>
#include <vector>

#include "portbinding.h"

inline constexpr int kMaxSlots = 16;

// Which end of the cable a port of a slot serves.
enum class SlotEnd { Device, Connect };
const char *SlotEndName(SlotEnd end);  // "device", "connect"

struct SlotSettings {
    int number = 0;
    QString name;                     // "Slot N" unless name= is given
    core::PortBinding device, connect;
    std::string simulate;             // the simulated cable's fault switches
    QString profile;                  // the slot's test profile; empty: the station's
    QString scanner;                  // the input device of the slot's bound scanner; empty: none
    // Where each part stands in the file, for messages: the [slotN] line and
    // the device= and connect= lines (0 where not given).
    int groupLine = 0, deviceLine = 0, connectLine = 0;
    // The same slot, wherever its lines stand.
    bool operator==(const SlotSettings &o) const {
        return number == o.number && name == o.name && device == o.device && connect == o.connect &&
               simulate == o.simulate && profile == o.profile && scanner == o.scanner;
    }
};
using StationSlots = std::map<int, SlotSettings>;

// The slot number of a group name: N for "slotN" with N from 1 to 16, 0 for
// a name that is not "slot" and digits, -1 for a slot number out of range.
int SlotGroupNumber(const QString &group);

// The keys a [slotN] group takes.
const std::vector<const char *> &SlotKeys();

// A "[slotN]" line at `line`: the slot exists from here on (named "Slot N"
// until a name= says otherwise).
void NoteSlotGroup(StationSlots &testSlots, int number, int line);

// One key line of [slotN] `number`, read on line `line`. False with the reason
// (without file, line or key) in *why when the value is malformed.
bool ApplySlotKey(StationSlots &testSlots, int number, int line, const QString &key,
                  const QString &value, QString *why);

// The rules between testSlots, once the whole file is read: each slot has both
// ports, and no port serves two ends. False with "PATH:LINE: [slotN] KEY: why"
// in *error.
bool CheckSlots(const StationSlots &testSlots, const QString &path, QString *error);

// Every port of every slot, with the end it serves.
struct SlotPort {
    const SlotSettings *slot = nullptr;
    SlotEnd end = SlotEnd::Device;
    const core::PortBinding &binding() const {
        return end == SlotEnd::Device ? slot->device : slot->connect;
    }
    QString text() const;  // "slot 2 device"
};
std::vector<SlotPort> SlotPorts(const StationSlots &testSlots);
