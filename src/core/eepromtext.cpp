#include "eepromtext.h"

namespace core {

int HexDigitValue(unsigned char c) {
    // Only the ASCII letters change case; the locale plays no part, so a byte
    // above 127 keeps its code whatever the system's character set is.
    int u = c;
    if (u >= 'a' && u <= 'z') u -= 'a' - 'A';
    if (u >= '0' && u <= '9') return u - '0';
    return u - 55;
}

std::uint8_t PairValue(char a, char b) {
    const int value = 16 * HexDigitValue(static_cast<unsigned char>(a)) +
                      HexDigitValue(static_cast<unsigned char>(b));
    // The conversion to an unsigned 8-bit type keeps the low 8 bits, which is
    // the value modulo 256 also for a negative sum.
    return static_cast<std::uint8_t>(value);
}

std::size_t CountPairs(std::string_view text) {
    std::size_t count = 0;
    WalkPairs(text, [&count](char, char) {
        ++count;
        return true;
    });
    return count;
}

bool CheckFormat(std::string_view text) {
    return FormatErrorAt(text) == std::string_view::npos;
}

std::size_t FormatErrorAt(std::string_view text) {
    std::size_t at = std::string_view::npos;
    std::size_t count = 0;
    WalkPairsAt(text, [&](std::size_t i, char a, char b) {
        if (a == ' ' || b == ' ' || count == kRomSize) {
            at = i;
            return false;
        }
        ++count;
        return true;
    });
    return at;
}

std::size_t ConvertText(std::string_view text, RomBytes &image) {
    std::size_t k = 0;
    WalkPairs(text, [&](char a, char b) {
        if (k == kRomSize) return false;
        image[k++] = PairValue(a, b);
        return true;
    });
    return k;
}

bool MatchesImage(std::string_view text, const RomBytes &image) {
    bool match = true;
    std::size_t k = 0;
    WalkPairs(text, [&](char a, char b) {
        if (k == kRomSize || PairValue(a, b) != image[k]) {
            match = false;
            return false;
        }
        ++k;
        return true;
    });
    return match;
}

std::string JoinLines(const std::vector<std::string> &lines) {
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) text += "\r\n";
        text += lines[i];
    }
    return text;
}

std::vector<std::string> SplitLines(std::string_view fileText) {
    std::vector<std::string> lines(1);
    for (std::size_t i = 0; i < fileText.size(); ++i) {
        const char c = fileText[i];
        if (c == '\n') {
            // The CR of a CR LF belongs to the line break, not to the line.
            if (i > 0 && fileText[i - 1] == '\r') lines.back().pop_back();
            lines.emplace_back();
        } else {
            lines.back() += c;
        }
    }
    return lines;
}

std::string ContentText(const std::vector<std::string> &lines) {
    std::size_t count = lines.size();
    if (count > 0 && lines.back().empty()) --count;
    std::string text;
    for (std::size_t i = 0; i < count; ++i) {
        text += lines[i];
        text += "\r\n";
    }
    return text;
}

}  // namespace core
