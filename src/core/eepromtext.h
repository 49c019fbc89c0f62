// The EEPROM image as hexadecimal text: pairs of digit characters, each
// followed by one separator character, with CR LF line breaks where a pair
// would begin. The walk, the format check and the conversion here are the
// only readers of that text.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace core {

inline constexpr std::size_t kRomSize = 256;
using RomBytes = std::array<std::uint8_t, kRomSize>;

// The digit value of one 8-bit character: '0'-'9' give 0-9, letters (either
// case) give 10 and up ('A'/'a' 10 ... 'F'/'f' 15, 'G' 16 ...), and every
// other character c gives c - 55 (CR gives -42, space -23).
int HexDigitValue(unsigned char c);

// 16 x HexDigitValue(a) + HexDigitValue(b), reduced modulo 256.
std::uint8_t PairValue(char a, char b);

// Visits the pairs of `text` in order. From position 0: a CR LF where a pair
// would begin is skipped; otherwise the two characters are a pair and the
// character after them is passed over unread. A last lone character is never
// read. `visit(a, b)` returns false to stop the walk early.
template <class Visit>
void WalkPairsAt(std::string_view text, Visit visit) {
    std::size_t i = 0;
    while (i + 1 < text.size()) {
        const char a = text[i];
        const char b = text[i + 1];
        if (a == '\r' && b == '\n') {
            i += 2;
            continue;
        }
        if (!visit(i, a, b)) return;
        i += 3;
    }
}

// The same walk, `visit(a, b)` without the position (WalkPairsAt passes the
// offset of a in `text` first).
template <class Visit>
void WalkPairs(std::string_view text, Visit visit) {
    WalkPairsAt(text, [&](std::size_t, char a, char b) { return visit(a, b); });
}

// The number of pairs the walk visits.
std::size_t CountPairs(std::string_view text);

// The format check of a write: false at the first pair that holds a space, and
// false for a text of more than kRomSize pairs (it cannot be an image of the
// EEPROM). Every other character passes.
bool CheckFormat(std::string_view text);

// Where CheckFormat rejects `text`: the offset of the first pair refused
// (one with a space, or the pair after the kRomSize-th), or npos when the
// text passes.
std::size_t FormatErrorAt(std::string_view text);

// Stores the value of pair k into image[k], from k = 0, for at most kRomSize
// pairs; bytes after the last pair keep their content. Returns the number of
// pairs stored.
std::size_t ConvertText(std::string_view text, RomBytes &image);

// Compares the value of pair k with image[k], from k = 0. True when every pair
// matches; false at the first difference and for a text of more than
// kRomSize pairs. An empty text matches.
bool MatchesImage(std::string_view text, const RomBytes &image);

// File form of the editor's lines: the lines joined by CR LF, 8-bit.
// SplitLines is its inverse: CR LF (and a lone LF) end a line.
std::string JoinLines(const std::vector<std::string> &lines);
std::vector<std::string> SplitLines(std::string_view fileText);

// The text the write and the compare read: every line followed by CR LF, the
// last included; an empty last line does not count. No lines give "".
std::string ContentText(const std::vector<std::string> &lines);

}  // namespace core
