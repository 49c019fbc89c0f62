// Properties that hold for every text, whatever it contains: used by the
// randomized test of the normal suite and by the libFuzzer target.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "eepromtext.h"

namespace checks {

// Returns nullptr when every property holds, otherwise which one failed.
// Pass a view over a buffer of exactly the text's size, so that an address
// sanitizer sees any read past its end.
inline const char *CheckTextProperties(std::string_view text) {
    using namespace core;

    std::vector<std::uint8_t> values;
    bool spaceInPair = false;
    WalkPairs(text, [&](char a, char b) {
        values.push_back(PairValue(a, b));
        spaceInPair = spaceInPair || a == ' ' || b == ' ';
        return true;
    });
    const std::size_t pairs = CountPairs(text);
    if (pairs != values.size()) return "CountPairs differs from the pairs walked";
    // Every pair but the last takes three characters, the last at least two.
    if (3 * pairs > text.size() + 1) return "more pairs than the text can hold";

    // A walk that stops early stops every later pair as well.
    std::size_t firstOnly = 0;
    WalkPairs(text, [&](char, char) { return ++firstOnly < 1; });
    if (firstOnly != (pairs > 0 ? 1u : 0u)) return "the walk went on after its visitor said stop";

    if (CheckFormat(text) != (!spaceInPair && pairs <= kRomSize))
        return "CheckFormat disagrees with the spaces and the pair count";

    RomBytes image;
    for (std::size_t k = 0; k < kRomSize; ++k) image[k] = static_cast<std::uint8_t>(0xA5 ^ k);
    const RomBytes before = image;
    const std::size_t stored = ConvertText(text, image);
    if (stored != std::min(pairs, kRomSize)) return "ConvertText stored a wrong number of pairs";
    for (std::size_t k = 0; k < kRomSize; ++k) {
        const std::uint8_t expected = k < stored ? values[k] : before[k];
        if (image[k] != expected) return "ConvertText left a wrong byte in the image";
    }

    if (MatchesImage(text, image) != (pairs <= kRomSize))
        return "MatchesImage disagrees with the converted image";
    if (stored > 0 && pairs <= kRomSize) {
        image[stored - 1] ^= 0x01;
        if (MatchesImage(text, image)) return "MatchesImage ignored its last pair";
    }

    // Lines: CR LF and a lone LF end a line; joining writes CR LF for both.
    std::string normalized;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' && (i == 0 || text[i - 1] != '\r')) normalized += '\r';
        normalized += text[i];
    }
    const std::vector<std::string> lines = SplitLines(text);
    if (lines.empty()) return "SplitLines gave no line";
    if (JoinLines(lines) != normalized) return "JoinLines(SplitLines(t)) is not t with CR LF";
    if (SplitLines(JoinLines(lines)) != lines) return "SplitLines(JoinLines(l)) is not l";
    const std::string content = ContentText(lines);
    const std::string expectedContent = lines.back().empty() ? normalized : normalized + "\r\n";
    if (content != expectedContent) return "ContentText is not the lines each ended by CR LF";
    return nullptr;
}

}  // namespace checks
