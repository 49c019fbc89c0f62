// The cable's label checked against the cable itself: a profile's label=
// pattern (a regular expression with one group, the serial number) reads a
// scanned label, and the serial number in it must be the one the cable
// carries, its USB serial number or a field of its EEPROM image
// (serial_from=usb|eeprom:OFFSET:LENGTH).
#pragma once

#include <array>
#include <cstdint>
#include <string>

namespace core {

// Where a cable's own serial number is read.
struct SerialSource {
    bool eeprom = false;         // false: the USB serial number the chip reports
    int offset = 0, length = 0;  // the EEPROM field, in bytes
    bool operator==(const SerialSource &) const = default;
};

// "usb" or "eeprom:OFFSET:LENGTH" (decimal or 0x hex; inside an EEPROM of
// `eepromSize` bytes). False with the reason in *why.
bool ParseSerialSource(const std::string &text, int eepromSize, SerialSource *source,
                       std::string *why);
std::string SerialSourceText(const SerialSource &source);  // "usb", "eeprom:16:8"

// Whether `pattern` is a regular expression (ECMAScript, as std::regex takes
// it) with exactly one group. False with the reason in *why.
bool CheckLabelPattern(const std::string &pattern, std::string *why);

// The serial number a scanned label holds: the pattern's group, when the
// whole text matches `pattern`. False with the reason in *why when it does
// not (a misread or another code scanned: the operator scans again).
bool ReadLabel(const std::string &pattern, const std::string &label, std::string *serial,
               std::string *why);

// The serial number of an EEPROM field: its bytes up to the first 0x00 or
// 0xFF (an unwritten cell), as text.
std::string EepromSerial(const std::uint8_t *image, std::size_t size, const SerialSource &source);

// Empty when `labelSerial` is the cable's `cableSerial`, else the reason
// the run fails: "label QX00012345 but the chip reports QX00012346".
std::string LabelMismatchText(const std::string &label, const std::string &labelSerial,
                              const std::string &cableSerial, const SerialSource &source);

}  // namespace core
