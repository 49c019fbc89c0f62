#include "portbinding.h"

#include <algorithm>
#include <cctype>

namespace core {
namespace {

// Bytes above 0x7F pass, so UTF-8 names are accepted.
bool HasControl(const std::string &s) {
    return std::any_of(s.begin(), s.end(), [](unsigned char c) { return c < 0x20 || c == 0x7F; });
}

// A USB vendor or product id: exactly four hex digits, kept in lower case.
bool UsbId(const std::string &text, std::string *out) {
    if (text.size() != 4 ||
        !std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c); }))
        return false;
    // Reached only after the whole id is checked, so a refused id leaves *out unchanged.
    out->clear();
    for (unsigned char c : text) out->push_back(static_cast<char>(std::tolower(c)));
    return true;
}

// Returns false so that a caller can set the reason and leave in one statement.
bool Refuse(std::string *error, const std::string &text) {
    if (error) *error = text;
    return false;
}

}  // namespace

std::string ComPortName(int n) {
    return "COM" + std::to_string(n);
}

bool ParsePortBinding(const std::string &text, PortBinding *binding, std::string *error) {
    // Must come first: text[0] below relies on a text that is not empty.
    if (text.empty()) return Refuse(error, "empty binding");
    if (HasControl(text)) return Refuse(error, "binding holds a control character");
    PortBinding b;
    if (text.rfind("socket:", 0) == 0) {
        b.kind = PortBinding::Kind::Socket;
        b.idPath = text.substr(7);
        if (b.idPath.empty()) return Refuse(error, "socket: needs the socket's ID_PATH");
    } else if (text.rfind("serial:", 0) == 0) {
        b.kind = PortBinding::Kind::Serial;
        const std::string rest = text.substr(7);
        const std::size_t c1 = rest.find(':');
        // For "0403:6001:A1B2C3" c1 is 4 and c2 is 9. A missing first colon carries npos into c2,
        // so one test covers both.
        const std::size_t c2 = c1 == std::string::npos ? c1 : rest.find(':', c1 + 1);
        if (c2 == std::string::npos)
            return Refuse(error, "serial: takes VID:PID:SERIAL, got '" + text + "'");
        if (!UsbId(rest.substr(0, c1), &b.vid) || !UsbId(rest.substr(c1 + 1, c2 - c1 - 1), &b.pid))
            return Refuse(error,
                          "serial: vendor and product ids are 4 hex digits, got '" + text + "'");
        // Takes everything after the second colon, so a serial number may itself contain colons.
        b.serial = rest.substr(c2 + 1);
        if (b.serial.empty()) return Refuse(error, "serial: needs the cable's serial number");
    } else if (text[0] == '/') {
        b.kind = PortBinding::Kind::Path;
        b.path = text;
    } else {
        return Refuse(
            error,
            "'" + text + "' is not socket:ID_PATH, serial:VID:PID:SERIAL or an absolute path");
    }
    *binding = std::move(b);
    return true;
}

// Ids come back in lower case after parsing, so the text can differ in case from what was typed.
std::string FormatPortBinding(const PortBinding &b) {
    switch (b.kind) {
        case PortBinding::Kind::Socket:
            return "socket:" + b.idPath;
        case PortBinding::Kind::Serial:
            return "serial:" + b.vid + ":" + b.pid + ":" + b.serial;
        case PortBinding::Kind::Path:
            break;
    }
    return b.path;
}

// For display only: the socket and cable forms lack the prefixes ParsePortBinding looks for and
// would be refused.
std::string DescribePortBinding(const PortBinding &b) {
    switch (b.kind) {
        case PortBinding::Kind::Socket:
            return "socket " + b.idPath;
        case PortBinding::Kind::Serial:
            return "cable " + b.vid + ":" + b.pid + ":" + b.serial;
        case PortBinding::Kind::Path:
            break;
    }
    return b.path;
}

}  // namespace core
