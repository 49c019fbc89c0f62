#include "slots.h"

#include "profilefile.h"

#include <algorithm>

#include "backend.h"

const char *SlotEndName(SlotEnd end) {
    return end == SlotEnd::Device ? "device" : "connect";
}

int SlotGroupNumber(const QString &group) {
    // A bare "slot" has four characters and no number, so it counts as some other name.
    if (!group.startsWith(QLatin1String("slot")) || group.size() == 4) return 0;
    const QString digits = group.mid(4);
    // isDigit also accepts digits of other scripts, which lie above '9'.
    for (QChar c : digits)
        if (!c.isDigit() || c.unicode() > '9') return 0;
    // The length is limited before toInt, so the number cannot overflow. "slot17" passes here and
    // gets its -1 from the range test.
    if (digits.size() > 2 || digits.startsWith('0')) return -1;  // slot0, slot007, slot123
    const int n = digits.toInt();
    return n >= 1 && n <= kMaxSlots ? n : -1;
}

const std::vector<const char *> &SlotKeys() {
    static const std::vector<const char *> keys{"device",   "connect", "name",
                                                "simulate", "profile", "scanner"};
    return keys;
}

void NoteSlotGroup(StationSlots &testSlots, int number, int line) {
    SlotSettings &slot = testSlots[number];
    // Returning here keeps the first line and a name= read earlier, which the default would
    // otherwise overwrite.
    if (slot.groupLine != 0) return;  // the group opened again further down
    slot.number = number;
    slot.groupLine = line;
    slot.name = QString("Slot %1").arg(number);
}

QString SlotPort::text() const {
    return QString("slot %1 %2").arg(slot->number).arg(SlotEndName(end));
}

bool ApplySlotKey(StationSlots &testSlots, int number, int line, const QString &key,
                  const QString &value, QString *why) {
    SlotSettings &slot = testSlots[number];
    slot.number = number;
    if (key == "device" || key == "connect") {
        core::PortBinding binding;
        std::string reason;
        if (!core::ParsePortBinding(value.toStdString(), &binding, &reason)) {
            *why = QString::fromStdString(reason);
            return false;
        }
        (key == "device" ? slot.device : slot.connect) = binding;
        (key == "device" ? slot.deviceLine : slot.connectLine) = line;
    } else if (key == "name") {
        if (value.isEmpty()) {
            *why = "names nothing; leave the key out for \"Slot " + QString::number(number) + "\"";
            return false;
        }
        slot.name = value;
    } else if (key == "simulate") {
        std::string reason;
        if (!plat::CheckSimulatedCable(value.toStdString(), &reason)) {
            *why = QString::fromStdString(reason);
            return false;
        }
        slot.simulate = value.toStdString();
    } else if (key == "profile") {
        if (!ValidProfileName(value, why)) return false;
        slot.profile = value;
    } else if (key == "scanner") {
        // A bound scanner is an input device node (its stable name under
        // /dev/input/by-id/ where there is one).
        if (!value.startsWith('/')) {
            *why = "takes the path of an input device (/dev/input/by-id/...), got '" + value + "'";
            return false;
        }
        slot.scanner = value;
    }
    return true;
}

bool CheckSlots(const StationSlots &testSlots, const QString &path, QString *error) {
    // The ports in the order of their lines, so that the later of two
    // testSlots sharing one is named.
    struct Used {
        int line;
        const SlotSettings *slot;
        SlotEnd end;
    };
    std::vector<Used> used;
    for (const auto &[n, slot] : testSlots) {
        for (SlotEnd end : {SlotEnd::Device, SlotEnd::Connect}) {
            const int line = end == SlotEnd::Device ? slot.deviceLine : slot.connectLine;
            // Lines count from 1, so 0 means the key was not given. The message then points to the
            // group's line instead.
            if (line == 0) {
                *error = QString("%1:%2: [slot%3] %4: missing; a slot needs both device= and "
                                 "connect=")
                             .arg(path)
                             .arg(slot.groupLine)
                             .arg(n)
                             .arg(SlotEndName(end));
                return false;
            }
            used.push_back({line, &slot, end});
        }
    }
    std::sort(used.begin(), used.end(), [](const Used &a, const Used &b) { return a.line < b.line; });
    auto binding = [](const Used &u) -> const core::PortBinding & {
        return u.end == SlotEnd::Device ? u.slot->device : u.slot->connect;
    };
    // Each port is compared with those on earlier lines, its own slot's other end included.
    // Sixteen slots make 32 ports, so at most 496 pairs.
    for (std::size_t i = 0; i < used.size(); ++i)
        for (std::size_t j = 0; j < i; ++j)
            if (binding(used[i]) == binding(used[j])) {
                *error = QString("%1:%2: [slot%3] %4: %5 is already the %6 port of [slot%7] "
                                 "(line %8); a port serves one slot")
                             .arg(path)
                             .arg(used[i].line)
                             .arg(used[i].slot->number)
                             .arg(SlotEndName(used[i].end))
                             .arg(QString::fromStdString(core::DescribePortBinding(binding(used[i]))))
                             .arg(SlotEndName(used[j].end))
                             .arg(used[j].slot->number)
                             .arg(used[j].line);
                return false;
            }
    return true;
}

// Goes by slot number, device before connect; ListPorts takes the first match in this order.
std::vector<SlotPort> SlotPorts(const StationSlots &testSlots) {
    std::vector<SlotPort> ports;
    for (const auto &[n, slot] : testSlots)
        for (SlotEnd end : {SlotEnd::Device, SlotEnd::Connect}) ports.push_back({&slot, end});
    return ports;
}
