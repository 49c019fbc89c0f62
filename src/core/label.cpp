#include "label.h"

#include <regex>

namespace core {

namespace {

bool ParseNumber(const std::string &text, int *value) {
    if (text.empty() || text.size() > 10) return false;
    std::size_t used = 0;
    try {
        const unsigned long v = std::stoul(text, &used, text.rfind("0x", 0) == 0 ? 16 : 10);
        if (used != text.size() || v > 1u << 20) return false;
        *value = int(v);
    } catch (const std::exception &) {
        return false;
    }
    return text[0] != '-' && text[0] != '+' && text[0] != ' ';
}

}  // namespace

bool ParseSerialSource(const std::string &text, int eepromSize, SerialSource *source,
                       std::string *why) {
    if (text == "usb") {
        *source = {};
        return true;
    }
    const std::string prefix = "eeprom:";
    const std::size_t colon = text.find(':', prefix.size());
    SerialSource s{true, 0, 0};
    if (text.rfind(prefix, 0) != 0 || colon == std::string::npos ||
        !ParseNumber(text.substr(prefix.size(), colon - prefix.size()), &s.offset) ||
        !ParseNumber(text.substr(colon + 1), &s.length)) {
        *why = "takes usb or eeprom:OFFSET:LENGTH, got '" + text + "'";
        return false;
    }
    if (s.length < 1 || s.offset + s.length > eepromSize) {
        *why = "the field " + std::to_string(s.offset) + ":" + std::to_string(s.length) +
               " is not inside the EEPROM's " + std::to_string(eepromSize) + " bytes";
        return false;
    }
    *source = s;
    return true;
}

std::string SerialSourceText(const SerialSource &source) {
    if (!source.eeprom) return "usb";
    return "eeprom:" + std::to_string(source.offset) + ":" + std::to_string(source.length);
}

bool CheckLabelPattern(const std::string &pattern, std::string *why) {
    if (pattern.empty()) {
        *why = "is empty; it takes a regular expression with one group for the serial number";
        return false;
    }
    try {
        const std::regex re(pattern, std::regex::ECMAScript);
        if (re.mark_count() != 1) {
            *why = "takes a regular expression with one group for the serial number, got " +
                   std::to_string(re.mark_count()) + " groups in '" + pattern + "'";
            return false;
        }
    } catch (const std::regex_error &e) {
        *why = "is not a regular expression: '" + pattern + "' (" + e.what() + ")";
        return false;
    }
    return true;
}

bool ReadLabel(const std::string &pattern, const std::string &label, std::string *serial,
               std::string *why) {
    std::smatch m;
    try {
        const std::regex re(pattern, std::regex::ECMAScript);
        if (std::regex_match(label, m, re) && m.size() == 2 && m[1].length() > 0) {
            *serial = m[1].str();
            return true;
        }
    } catch (const std::regex_error &e) {
        *why = std::string("the label pattern is not a regular expression: ") + e.what();
        return false;
    }
    *why = "the label '" + label + "' does not match the pattern " + pattern + "; scan it again";
    return false;
}

std::string EepromSerial(const std::uint8_t *image, std::size_t size, const SerialSource &source) {
    std::string text;
    for (int i = source.offset; i < source.offset + source.length && std::size_t(i) < size; ++i) {
        if (image[i] == 0x00 || image[i] == 0xFF) break;
        text += char(image[i]);
    }
    return text;
}

std::string LabelMismatchText(const std::string &label, const std::string &labelSerial,
                              const std::string &cableSerial, const SerialSource &source) {
    if (labelSerial == cableSerial) return {};
    const std::string who = source.eeprom ? "the EEPROM holds " : "the chip reports ";
    return "label " + label + " but " + who +
           (cableSerial.empty() ? std::string("no serial number") : cableSerial);
}

}  // namespace core
