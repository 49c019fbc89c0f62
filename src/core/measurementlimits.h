// The limits a profile sets on measurements: `name=LOW..HIGH` with an
// optional marginal band, one rule per measurement or family of them, and
// which rule judges a measurement.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "measurement.h"

namespace core {

// A limit rule: `pattern` names one measurement ("signal_latency_ms.rts"), a
// family by its leading segments ("signal_latency_ms", "correct_bytes.9600"),
// or uses "*" for any one segment ("correct_bytes.*.c2d").
struct LimitRule {
    std::string pattern;
    MeasurementLimits limits;
    bool operator==(const LimitRule &) const = default;
};

// The first segment of every measurement a run takes ("open_ms", ...), in
// the order of the items.
const std::vector<std::string> &MeasurementQuantities();

// Checks a rule's name: dot-separated segments of letters, digits, '_' and
// '-', or '*', the first a quantity of MeasurementQuantities(). False
// with the reason in *why.
bool ValidLimitPattern(const std::string &pattern, std::string *why);

// Parses "LOW..HIGH" (either side may be left out, not both) with an optional
// " marginal=BAND" after it: BAND is "LOW..HIGH", the inner edges a value
// passes without a mark, or a single number, the upper inner edge, for a
// limit whose low is 0 or absent. False with the reason in *why.
bool ParseLimitText(const std::string &text, MeasurementLimits *limits, std::string *why);
// "0..50 marginal=40": the text ParseLimitText reads back to `limits`.
std::string LimitText(const MeasurementLimits &limits);

// Whether `pattern` covers the measurement `name`.
bool LimitPatternMatches(const std::string &pattern, const std::string &name);
// The limits of the rule that judges `name`: the most specific that covers
// it (more segments first, then fewer '*'); nothing when none does.
std::optional<MeasurementLimits> LimitsFor(const std::vector<LimitRule> &rules,
                                           const std::string &name);

// "signal_latency_ms.rts 62 ms above the high limit 50": a measurement outside its
// limits, as an item's reason; "signal_latency_ms.rts 45 ms in the marginal
// band (0..50 marginal=40)" for a marginal one.
std::string MeasurementNote(const Measurement &m);
// A value as notes and reports show it: up to 4 decimals, no trailing zeros.
std::string ValueText(double value);

}  // namespace core
