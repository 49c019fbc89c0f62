// A test profile: what a product's cables are tested with, read from a
// profile file of a station's profiles folder. Plain data; the station layer
// reads it, the engine's plan is set from it, and every record carries what
// identifies it.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "label.h"
#include "measurementlimits.h"

namespace core {

// match=usb:VID:PID[:PRODUCT]: the USB id a cable must have to be tested.
struct UsbMatch {
    std::string vid, pid;  // 4 lower-case hex digits
    std::string product;   // empty: any product text
    bool operator==(const UsbMatch &) const = default;
};

// "usb:0403:6001" or "usb:0403:6001:QX7150 cable" into *match. False with
// the reason in *why.
bool ParseUsbMatch(const std::string &text, UsbMatch *match, std::string *why);
// "0403:6001" (with ":PRODUCT" when one is given).
std::string UsbMatchText(const UsbMatch &match);

// The message a cable of another product gets: empty when `vid`, `pid` and
// `product` (the cable's, as the device showed them) match. An empty vid is a
// cable without a USB id.
std::string WrongProductText(const std::string &profileName, const UsbMatch &match,
                             const std::string &vid, const std::string &pid,
                             const std::string &product);

struct Profile {
    std::string name;  // the file's name without ".ini"
    std::string partNumber, revision, description;
    std::set<int> items;               // the optional items run (of 1, 2, 3, 5)
    std::set<std::string> signalRows;  // "rts".."dcd"
    std::string eepromFile;            // as the profile names it, relative to it
    std::string expectedImage;         // the text the compare reads (CR LF lines); empty: none
    bool writeEeprom = false;
    std::optional<UsbMatch> match;
    int retests = 0;  // 0: no limit
    // [limits]: the measurements judged, in file order; none: recorded, not judged.
    std::vector<LimitRule> limits;
    std::string labelPattern;  // label=: reads the serial number off a scanned label; empty: none
    SerialSource serialFrom;   // serial_from=: what the label's serial number must equal
    std::string fileSha256;   // of the profile file's bytes
    std::string imageSha256;  // of expectedImage; empty without one
    bool operator==(const Profile &) const = default;
};

// SHA-256 in lower-case hex, as records carry it.
std::string Sha256Hex(const std::string &bytes);

}  // namespace core
