#include "simoptions.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <system_error>
#include <vector>

#include "backend.h"
#include "eepromtext.h"
#include "textfile.h"

namespace plat::sim {
namespace {

// Parses all of `text` as a decimal whole number in [low, high].
template <class T>
std::optional<T> ParseWhole(std::string_view text, T low, T high) {
    T value{};
    const char *end = text.data() + text.size();
    // from_chars skips no blanks and takes no plus sign, and on these unsigned types it rejects a
    // minus too. It stops at the first character that doesn't fit, so the test of ptr against end
    // is what refuses "12ms".
    const auto result = std::from_chars(text.data(), end, value);
    if (text.empty() || result.ec != std::errc() || result.ptr != end) return std::nullopt;
    // Needed beside the overflow check because T can be wider than the range: 4294967296 fits a
    // 64-bit T and is refused only here, while a 32-bit T already fails in from_chars.
    if (value < low || value > high) return std::nullopt;
    return value;
}

// Parses all of `text` as a decimal fraction in [low, high].
std::optional<double> ParseFraction(std::string_view text, double low, double high) {
    double value = 0;
    const char *end = text.data() + text.size();
    const auto result = std::from_chars(text.data(), end, value);
    // from_chars also reads "inf" and "nan". NaN compares false with both limits and would pass
    // the range test, hence isfinite. Exponents are accepted, so "1e-2" gives 0.01.
    if (text.empty() || result.ec != std::errc() || result.ptr != end || !std::isfinite(value) ||
        value < low || value > high) {
        return std::nullopt;
    }
    return value;
}

std::optional<std::string> ParseComName(std::string_view text) {
    if (core::ComPortNumber(text) == 0) return std::nullopt;
    return std::string(text);
}

// A raw image when the file has exactly 256 bytes, otherwise hex text read
// the way the EEPROM content window reads its editor, over an all-0xFF image.
void LoadEeprom(const std::string &content, std::array<BYTE, kEepromSize> &image) {
    image.fill(0xFF);
    // The size alone decides: hex text that happens to be exactly 256 bytes long is copied as raw
    // bytes.
    if (content.size() == kEepromSize) {
        std::memcpy(image.data(), content.data(), kEepromSize);
        return;
    }
    core::ConvertText(core::ContentText(core::SplitLines(content)), image);
}

class Parser {
  public:
    Parser(Options &options, std::string *error) : options_(options), error_(error) {}

    bool parse(std::string_view switches) {
        // An empty list is valid and leaves the defaults, whereas an empty item inside a list is
        // an error in parseOne().
        if (switches.empty()) return true;
        std::size_t begin = 0;
        // The end is tested after the item is handled, so a trailing comma still yields one last,
        // empty item. In "line=instant," the comma is at 12, begin becomes 13, the length of the
        // list, and the empty rest is refused. Commas always split, so no value can contain one.
        while (true) {
            const std::size_t comma = switches.find(',', begin);
            const std::string_view item = switches.substr(
                begin, comma == std::string_view::npos ? std::string_view::npos : comma - begin);
            if (!parseOne(item, switches)) return false;
            if (comma == std::string_view::npos) break;
            begin = comma + 1;
        }
        return finish();
    }

  private:
    // Always returns false, so callers can report and leave in one statement. The message is
    // dropped when the caller passed no error string.
    bool fail(const std::string &message) {
        if (error_ != nullptr) *error_ = message;
        return false;
    }

    bool malformed(std::string_view name, std::string_view expected, std::string_view value) {
        return fail(std::string(name) + " expects " + std::string(expected) + ", got '" +
                    std::string(value) + "'");
    }

    // A switch that may appear once.
    bool once(std::string_view name) {
        // insert() reports whether the name was new. The names collected here also tell finish()
        // which EEPROM switches were given.
        if (!seen_.insert(std::string(name)).second) {
            return fail(std::string(name) + " is given more than once");
        }
        return true;
    }

    bool parseOne(std::string_view item, std::string_view all) {
        if (item.empty()) return fail("empty fault switch in '" + std::string(all) + "'");
        const std::size_t equals = item.find('=');
        const std::string_view name = item.substr(0, equals);
        const bool hasValue = equals != std::string_view::npos;
        const std::string_view value = hasValue ? item.substr(equals + 1) : std::string_view();

        if (name == "no-control-device") {
            if (hasValue) {
                return fail("no-control-device takes no value, got '" + std::string(value) + "'");
            }
            if (!once(name)) return false;
            options_.noControlDevice = true;
            return true;
        }

        struct Known {
            std::string_view name;
            std::string_view expected;
            bool repeats;
        };
        static constexpr Known kKnown[] = {
            {"device-port", "a port name COM1 to COM9", false},
            {"connect-port", "a port name COM1 to COM9", false},
            {"busy", "a port name COM1 to COM9", true},
            {"line", "real or instant", false},
            {"wait-scale", "a factor from 0.01 to 1", false},
            {"cut", "tx or rx", false},
            {"open", "one of rts, dtr, cts, dsr, ri, dcd", true},
            {"refuse-baud", "a rate from 50 to 4000000 bits per second", true},
            {"refuse-parity", "odd, even, mark or space", true},
            {"signal-delay", "PATH:MS, a path of open= and 0 to 10000 ms", true},
            {"line-delay", "a whole number of milliseconds from 0 to 10000", false},
            {"round-baud", "N:ACTUAL, two rates from 50 to 4000000 bits per second", true},
            {"flaky", "a whole number of writes from 0 to 4294967295", false},
            {"noise", "a bit-flip probability from 0 to 1", false},
            {"seed", "a whole number from 0 to 4294967295", false},
            {"unplug-after", "a whole number of milliseconds from 0 to 4294967295", false},
            {"plug-after", "a whole number of milliseconds from 0 to 4294967295", false},
            {"usb-serial", "1 to 64 printable characters without spaces", false},
            {"usb-id", "VID:PID, four hex digits each", false},
            {"cycle", "REMOVE_MS:PLUG_MS, two whole numbers of milliseconds", false},
            {"eeprom-read", "fail or short:N with N from 0 to 256", false},
            {"eeprom-write", "fail or ignore", false},
            {"eeprom-delay", "a whole number of milliseconds from 0 to 60000", false},
            {"eeprom", "a file name", false},
            {"capture", "a file name", false},
        };
        const Known *known = nullptr;
        for (const Known &k : kKnown) {
            if (k.name == name) known = &k;
        }
        if (known == nullptr) return fail("unknown fault switch '" + std::string(name) + "'");
        if (!hasValue) {
            return fail(std::string(name) + " needs a value: " + std::string(known->expected));
        }
        if (!known->repeats && !once(name)) return false;
        if (!apply(name, value))
            return applyError_.empty() ? malformed(name, known->expected, value)
                                       : fail(applyError_);
        return true;
    }

    // Stores one switch; false when its value is malformed or out of range.
    // The file switches report their own errors and set fileError_.
    bool apply(std::string_view name, std::string_view value) {
        if (name == "device-port" || name == "connect-port" || name == "busy") {
            const auto port = ParseComName(value);
            if (!port) return false;
            if (name == "device-port") {
                options_.devicePort = *port;
            } else if (name == "connect-port") {
                options_.connectPort = *port;
            } else {
                options_.busyPorts.insert(*port);
            }
            return true;
        }
        if (name == "line") {
            if (value != "real" && value != "instant") return false;
            options_.instantLine = value == "instant";
            return true;
        }
        if (name == "cut") {
            if (value != "tx" && value != "rx") return false;
            (value == "tx" ? options_.cutTx : options_.cutRx) = true;
            return true;
        }
        if (name == "open") {
            static constexpr std::string_view kPaths[kSignalPathCount] = {"rts", "dtr", "cts",
                                                                          "dsr", "ri",  "dcd"};
            for (std::size_t i = 0; i < kSignalPathCount; ++i) {
                if (value == kPaths[i]) {
                    options_.brokenPaths[i] = true;
                    return true;
                }
            }
            return false;
        }
        if (name == "signal-delay") {
            static constexpr std::string_view kPaths[kSignalPathCount] = {"rts", "dtr", "cts",
                                                                          "dsr", "ri",  "dcd"};
            const std::size_t colon = value.find(':');
            if (colon == std::string_view::npos) return false;
            const auto ms = ParseWhole<std::uint32_t>(value.substr(colon + 1), 0, 10000);
            if (!ms) return false;
            for (std::size_t i = 0; i < kSignalPathCount; ++i) {
                if (value.substr(0, colon) == kPaths[i]) {
                    if (!delayedPaths_.insert(i).second) {
                        applyError_ = "signal-delay gives the path " + std::string(kPaths[i]) +
                                      " more than once";
                        return false;
                    }
                    options_.signalDelays[i] = std::chrono::milliseconds(*ms);
                    return true;
                }
            }
            return false;
        }
        if (name == "line-delay") {
            const auto ms = ParseWhole<std::uint32_t>(value, 0, 10000);
            if (!ms) return false;
            options_.lineDelay = std::chrono::milliseconds(*ms);
            return true;
        }
        if (name == "round-baud") {
            const std::size_t colon = value.find(':');
            if (colon == std::string_view::npos) return false;
            const auto asked = ParseWhole<DWORD>(value.substr(0, colon), 50, 4000000);
            const auto actual = ParseWhole<DWORD>(value.substr(colon + 1), 50, 4000000);
            if (!asked || !actual) return false;
            if (!options_.roundedBauds.emplace(*asked, *actual).second) {
                applyError_ =
                    "round-baud gives the rate " + std::to_string(*asked) + " more than once";
                return false;
            }
            return true;
        }
        if (name == "refuse-baud") {
            const auto rate = ParseWhole<DWORD>(value, 50, 4000000);
            if (!rate) return false;
            options_.refusedBauds.insert(*rate);
            return true;
        }
        if (name == "refuse-parity") {
            static constexpr std::pair<std::string_view, BYTE> kParities[] = {
                {"odd", ODDPARITY},
                {"even", EVENPARITY},
                {"mark", MARKPARITY},
                {"space", SPACEPARITY}};
            for (const auto &[word, code] : kParities) {
                if (value == word) {
                    options_.refusedParities.insert(code);
                    return true;
                }
            }
            return false;
        }
        if (name == "flaky") {
            const auto writes = ParseWhole<std::uint64_t>(value, 0, 0xFFFFFFFFu);
            if (!writes) return false;
            options_.flakyWrites = *writes;
            return true;
        }
        if (name == "wait-scale") {
            const auto factor = ParseFraction(value, 0.01, 1);
            if (!factor) return false;
            options_.waitScale = *factor;
            return true;
        }
        if (name == "noise") {
            const auto probability = ParseFraction(value, 0, 1);
            if (!probability) return false;
            options_.noise = *probability;
            return true;
        }
        if (name == "seed") {
            const auto seed = ParseWhole<std::uint32_t>(value, 0, 0xFFFFFFFFu);
            if (!seed) return false;
            options_.seed = *seed;
            seedGiven_ = true;
            return true;
        }
        if (name == "unplug-after") {
            const auto ms = ParseWhole<std::uint64_t>(value, 0, 0xFFFFFFFFu);
            if (!ms) return false;
            options_.unplugAfter = std::chrono::milliseconds(*ms);
            return true;
        }
        if (name == "plug-after") {
            const auto ms = ParseWhole<std::uint64_t>(value, 0, 0xFFFFFFFFu);
            if (!ms) return false;
            options_.plugAfter = std::chrono::milliseconds(*ms);
            return true;
        }
        if (name == "cycle") {
            const std::size_t colon = value.find(':');
            if (colon == std::string_view::npos) return false;
            const auto remove = ParseWhole<std::uint32_t>(value.substr(0, colon), 0, 0xFFFFFFFFu);
            const auto plug = ParseWhole<std::uint32_t>(value.substr(colon + 1), 0, 0xFFFFFFFFu);
            if (!remove || !plug) return false;
            options_.cycle = Options::Cycle{std::chrono::milliseconds(*remove),
                                            std::chrono::milliseconds(*plug)};
            return true;
        }
        if (name == "usb-id") {
            const auto hex = [](std::string_view s) {
                return s.size() == 4 && std::all_of(s.begin(), s.end(), [](char c) {
                           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
                                  (c >= 'A' && c <= 'F');
                       });
            };
            if (value.size() != 9 || value[4] != ':' || !hex(value.substr(0, 4)) ||
                !hex(value.substr(5)))
                return false;
            std::string id(value);
            for (char &c : id) c = char(std::tolower(static_cast<unsigned char>(c)));
            options_.usbVendorId = id.substr(0, 4);
            options_.usbProductId = id.substr(5);
            return true;
        }
        if (name == "usb-serial") {
            if (value.empty() || value.size() > 64) return false;
            for (const char c : value) {
                if (c <= ' ' || c > '~') return false;
            }
            options_.usbSerial = std::string(value);
            return true;
        }
        if (name == "eeprom-read") {
            if (value == "fail") {
                options_.eepromRead = EepromReadMode::Fail;
                return true;
            }
            if (value.substr(0, 6) != "short:") return false;
            const auto count = ParseWhole<std::size_t>(value.substr(6), 0, kEepromSize);
            if (!count) return false;
            options_.eepromRead = EepromReadMode::Short;
            options_.eepromShortCount = *count;
            return true;
        }
        if (name == "eeprom-write") {
            if (value == "fail") {
                options_.eepromWrite = EepromWriteMode::Fail;
            } else if (value == "ignore") {
                options_.eepromWrite = EepromWriteMode::Ignore;
            } else {
                return false;
            }
            return true;
        }
        if (name == "eeprom-delay") {
            const auto ms = ParseWhole<std::uint32_t>(value, 0, 60000);
            if (!ms) return false;
            options_.eepromDelay = std::chrono::milliseconds(*ms);
            return true;
        }
        if (name == "eeprom") {
            if (value.empty()) return false;
            eepromPath_ = std::string(value);
            return true;
        }
        if (name == "capture") {
            if (value.empty()) return false;
            options_.capturePath = std::string(value);
            return true;
        }
        return false;
    }

    // Checks between switches, and the EEPROM file, once all are known.
    bool finish() {
        // The defaults take part too: device-port=COM1 alone fails, because connect-port is still
        // COM1.
        if (options_.devicePort == options_.connectPort) {
            return fail("device-port and connect-port both name " + options_.devicePort);
        }
        // Tests whether noise was given, not its size, so noise=0 with a seed is accepted.
        if (seedGiven_ && !options_.noise) return fail("seed acts only together with noise=P");
        if (options_.noControlDevice) {
            // These four names don't repeat, so once() has recorded any that were given, before or
            // after no-control-device.
            for (const char *name : {"eeprom", "eeprom-read", "eeprom-write", "eeprom-delay"}) {
                if (seen_.count(name) != 0) {
                    return fail(std::string(name) + " needs the control device, which " +
                                "no-control-device removes");
                }
            }
        }
        if (!eepromPath_.empty()) {
            std::string content;
            std::string reason;
            if (!plat::LoadTextFile(eepromPath_, &content, &reason)) {
                return fail("eeprom cannot read '" + eepromPath_ + "': " + reason);
            }
            LoadEeprom(content, options_.eeprom);
        }
        return true;
    }

    Options &options_;
    std::string *error_;
    std::set<std::string> seen_;
    bool seedGiven_ = false;
    std::set<std::size_t> delayedPaths_;
    std::string applyError_;  // a value that is well formed but not allowed here
    std::string eepromPath_;
};

}  // namespace

bool ParseSwitches(const std::string &switches, Options &options, std::string *error) {
    // Starts from the defaults, so nothing carries over from an earlier call. After a failure,
    // options holds the switches stored before the one that failed.
    options = Options();
    return Parser(options, error).parse(switches);
}

}  // namespace plat::sim
