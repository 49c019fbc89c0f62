// What a COM name stands for on a Linux station: a USB socket, one cable by
// its USB identity, or a device path. Written as text in the station file
// and on the command line:
//   socket:ID_PATH            whatever cable sits in that socket now
//   serial:VID:PID:SERIAL     that one cable, wherever it is plugged
//   /dev/...                  a device node or a link to one
#pragma once

#include <string>
#include <string_view>

namespace core {

// The COM names a station binds and opens: "COM1" to "COM9".
inline constexpr int kComPortCount = 9;
static_assert(kComPortCount <= 9, "ComPortNumber reads one digit");
std::string ComPortName(int n);  // "COM3"
// The number n of a port name "COM1" to "COM9"; 0 for any other name.
constexpr int ComPortNumber(std::string_view name) {
    if (name.size() != 4 || name.substr(0, 3) != "COM" || name[3] < '1' ||
        name[3] > '0' + kComPortCount)
        return 0;
    return name[3] - '0';
}

struct PortBinding {
    enum class Kind { Path, Socket, Serial };
    Kind kind = Kind::Path;
    std::string path;              // Kind::Path
    std::string idPath;            // Kind::Socket
    std::string vid, pid, serial;  // Kind::Serial: 4 lower-case hex digits each, serial as given
    bool operator==(const PortBinding &) const = default;
};

// Parses one binding. False with a one-line reason in *error (when not null)
// for anything that is not one of the three forms: an empty value, an empty
// socket, an id that is not 4 hex digits, an empty serial, a relative path,
// or any control character.
bool ParsePortBinding(const std::string &text, PortBinding *binding, std::string *error);

// The text form ParsePortBinding reads back.
std::string FormatPortBinding(const PortBinding &binding);

// How messages name it: "/dev/ttyUSB0", "socket pci-0000:00:14.0-usb-0:2:1.0",
// "cable 0403:6001:A1B2C3".
std::string DescribePortBinding(const PortBinding &binding);

}  // namespace core
