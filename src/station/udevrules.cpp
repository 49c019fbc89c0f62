#include "udevrules.h"

#include <algorithm>
#include <cctype>

namespace {

// udev matches are shell-style patterns in double quotes: a value goes into
// one only when it holds printable ASCII with no quote, backslash, pattern
// character ( * ? [ ] | ) and no blank.
bool SafeForRule(const std::string &value) {
    // all_of is true for an empty range, so the empty value needs its own test. Bytes of 0x80 and
    // up, as in UTF-8 letters, fail the upper bound.
    return !value.empty() && std::all_of(value.begin(), value.end(), [](unsigned char c) {
        return c > 0x20 && c < 0x7F && c != '"' && c != '\\' && c != '*' && c != '?' &&
               c != '[' && c != ']' && c != '|';
    });
}

// A kernel device name as udev's KERNEL sees it: ttyS0, ttyUSB0, ttyACM1.
bool KernelName(const std::string &name) {
    // A slash fails here, so a name in a subdirectory of /dev does not pass. isalnum needs the
    // unsigned value: a negative char is undefined behaviour.
    return !name.empty() && std::all_of(name.begin(), name.end(), [](unsigned char c) {
        return std::isalnum(c) || c == '_' || c == '-' || c == '.';
    });
}

// Assignments (=) that follow the matches (==) in each rule.
const char kSettings[] = R"(ENV{ID_MM_DEVICE_IGNORE}="1", GROUP="dialout", MODE="0660")";

}  // namespace

namespace {

// The rule of one bound port, named `label` ("COM3", "slot 2 device") in its
// comment and in a refusal.
bool AddRule(const std::string &label, const core::PortBinding &b, std::string *text,
             std::string *error) {
    const std::string what = core::FormatPortBinding(b);
    auto refuse = [&](const std::string &why) {
        *error = label + " (" + what + "): " + why;
        return false;
    };
    *text += "\n# " + label + ": " + core::DescribePortBinding(b) + "\n";
    // The comment line is already in *text when a case below refuses, so after false the text is
    // incomplete and must be dropped.
    switch (b.kind) {
        case core::PortBinding::Kind::Socket:
            if (!SafeForRule(b.idPath))
                return refuse("the socket's ID_PATH holds a character a udev rule cannot carry");
            *text += "SUBSYSTEM==\"tty\", ENV{ID_PATH}==\"" + b.idPath + "\", " + kSettings + "\n";
            break;
        case core::PortBinding::Kind::Serial:
            // An empty part is refused too. udev wants all ATTRS matches of a rule to hold on one
            // parent device.
            if (!SafeForRule(b.vid) || !SafeForRule(b.pid) || !SafeForRule(b.serial))
                return refuse("the serial number holds a character a udev rule cannot carry");
            *text += "SUBSYSTEM==\"tty\", ATTRS{idVendor}==\"" + b.vid + "\", ATTRS{idProduct}==\"" +
                     b.pid + "\", ATTRS{serial}==\"" + b.serial + "\", " + kSettings + "\n";
            break;
        case core::PortBinding::Kind::Path: {
            // "/dev/ttyUSB0" gives "ttyUSB0"; "/dev/serial/by-id/x" gives "serial/by-id/x", which
            // KernelName rejects, as it does the empty name of a path outside /dev/.
            const std::string name = b.path.rfind("/dev/", 0) == 0 ? b.path.substr(5) : "";
            if (KernelName(name)) {
                *text += "SUBSYSTEM==\"tty\", KERNEL==\"" + name + "\", " + kSettings + "\n";
            } else {
                // A link that passes yields only comments and still counts as success.
                if (!SafeForRule(b.path))
                    return refuse("the path holds a character a udev rule cannot carry");
                *text +=
                    "# not matched: a link is made by udev itself, so no rule can name it.\n"
                    "# Bind " + label +
                    " to socket:ID_PATH or serial:VID:PID:SERIAL for a rule.\n";
            }
            break;
        }
    }
    return true;
}

}  // namespace

bool MakeUdevRules(const std::map<int, core::PortBinding> &ports, const std::string &source,
                   std::string *rules, std::string *error, const StationSlots &testSlots) {
    std::string text =
        "# udev rules for the serial ports of a cabletest station, made by\n"
        "# `cabletest --udev-rules` from " +
        (SafeForRule(source) ? source : std::string("the station file")) +
        ".\n"
        "# Each rule keeps ModemManager away from the port (no AT commands while a\n"
        "# cable is tested) and gives the node to the dialout group, mode 0660.\n"
        "# Install: save as /etc/udev/rules.d/70-cabletest.rules, then run\n"
        "#   udevadm control --reload && udevadm trigger --subsystem-match=tty\n";
    if (ports.empty() && testSlots.empty())
        text += "# The station file binds no port: there is nothing to match.\n";
    for (const auto &[n, b] : ports)
        if (!AddRule(core::ComPortName(n), b, &text, error)) return false;
    for (const SlotPort &port : SlotPorts(testSlots))
        if (!AddRule(port.text().toStdString(), port.binding(), &text, error)) return false;
    *rules = std::move(text);
    return true;
}
