#include "testplan.h"

#include <cctype>
#include <charconv>

namespace core {

namespace {

constexpr std::string_view kTestingTail = " testing...";

// Reads a whole number at the start of `text` and moves past it.
bool TakeNumber(std::string_view &text, long long *value) {
    const auto r = std::from_chars(text.data(), text.data() + text.size(), *value);
    // A number too large for long long is refused as well, and `text` then stays where it was.
    if (r.ec != std::errc() || r.ptr == text.data()) return false;
    text.remove_prefix(std::size_t(r.ptr - text.data()));
    return true;
}

bool TakeText(std::string_view &text, std::string_view expected) {
    // substr stops at the end of `text`, so a text shorter than `expected` just compares unequal.
    if (text.substr(0, expected.size()) != expected) return false;
    text.remove_prefix(expected.size());
    return true;
}

// "9600 bps" from a baud-rate step caption.
bool BaudShortName(std::string_view caption, std::string *name) {
    long long rate = 0;
    // Each step runs only if the one before it matched, and the remainder must be exactly the
    // tail, so trailing characters make the caption unknown.
    if (!TakeText(caption, "BaudRate: ") || !TakeNumber(caption, &rate) ||
        !TakeText(caption, " bps") || caption != kTestingTail)
        return false;
    *name = std::to_string(rate) + " bps";
    return true;
}

// "8O1" from a frame-format step caption.
bool FrameShortName(std::string_view caption, std::string *name) {
    long long size = 0, parity = 0, stop = 0;
    if (!TakeText(caption, "ByteSize: ") || !TakeNumber(caption, &size) ||
        !TakeText(caption, " Parity: ") || !TakeNumber(caption, &parity) ||
        !TakeText(caption, " StopBits: ") || !TakeNumber(caption, &stop) ||
        caption != kTestingTail || parity < 0 || parity > 4 || stop < 0 || stop > 2)
        return false;
    *name = FrameText(int(size), int(parity), int(stop));
    return true;
}

}  // namespace

const char *CableEndName(CableEnd end) {
    return end == CableEnd::Device ? "device" : "connect";
}

const char *LineName(Line line) {
    static const char *const names[kLineCount] = {"TX", "RX", "RTS", "CTS", "DTR", "DSR", "RI", "DCD"};
    return names[int(line)];
}

int SignalRowNamed(std::string_view name) {
    for (int r = 0; r < kSignalRowCount; ++r)
        if (name == kSignalRows[r].name) return r;
    return -1;
}

int SignalRowTesting(std::string_view caption) {
    for (int r = 0; r < kSignalRowCount; ++r)
        if (caption == kSignalRows[r].testing) return r;
    return -1;
}

std::string BaudRateStepCaption(std::uint32_t rate) {
    return "BaudRate: " + std::to_string(rate) + " bps" + std::string(kTestingTail);
}

std::string FrameStepCaption(int byteSize, int parity, int stopBits) {
    return "ByteSize: " + std::to_string(byteSize) + " Parity: " + std::to_string(parity) +
           " StopBits: " + std::to_string(stopBits) + std::string(kTestingTail);
}

std::string FrameText(int byteSize, int parity, int stopBits) {
    static const char *const stops[] = {"1", "1.5", "2"};
    return std::to_string(byteSize) + (parity >= 0 && parity < 5 ? "NOEMS"[parity] : '?') +
           (stopBits >= 0 && stopBits < 3 ? stops[stopBits] : "?");
}

std::string ItemName(int item) {
    if (item < 0 || item >= kItemCount) return "item " + std::to_string(item);
    return kPlanItems[item].caption;
}

std::string ItemShortName(int item) {
    if (item < 0 || item >= kItemCount) return "item " + std::to_string(item);
    return kPlanItems[item].shortName;
}

std::string StepShortName(int item, std::string_view caption) {
    if (item >= 0 && item < kItemCount &&
        (caption == kPlanItems[item].caption || caption.empty()))
        return kPlanItems[item].shortName;
    // The parsers write `name` only on success, so it is still empty when the signal row's letters
    // are added.
    std::string name;
    if (BaudShortName(caption, &name) || FrameShortName(caption, &name)) return name;
    if (const int row = SignalRowTesting(caption); row >= 0) {
        for (const char *c = kSignalRows[row].name; *c; ++c)
            name += char(std::toupper(static_cast<unsigned char>(*c)));
        return name + " signal";
    }
    if (caption == kEepromStepCaption) return kPlanItems[kEepromItem].shortName;
    // The longer tail goes first: with "..." first, "X testing..." would become "X testing"
    // instead of "X".
    for (std::string_view tail : {kTestingTail, std::string_view("...")})
        if (caption.ends_with(tail)) {
            caption.remove_suffix(tail.size());
            break;
        }
    while (!caption.empty() && caption.back() == ' ') caption.remove_suffix(1);
    return std::string(caption);
}

}  // namespace core
