#include "measurementlimits.h"

#include <charconv>
#include <cmath>
#include <cstdio>

namespace core {

namespace {

std::vector<std::string> Segments(const std::string &name) {
    std::vector<std::string> parts(1);
    for (char c : name) {
        if (c == '.')
            parts.emplace_back();
        else
            parts.back() += c;
    }
    return parts;
}

std::optional<double> Number(const std::string &text) {
    double value = 0;
    const char *end = text.data() + text.size();
    const auto result = std::from_chars(text.data(), end, value);
    if (text.empty() || result.ec != std::errc() || result.ptr != end || !std::isfinite(value))
        return std::nullopt;
    return value;
}

// "LOW..HIGH" with either side empty (not both) into *low and *high.
bool Range(const std::string &text, std::optional<double> *low, std::optional<double> *high,
           std::string *why, const char *what) {
    const std::size_t dots = text.find("..");
    if (dots == std::string::npos) {
        *why = std::string(what) + " is written LOW..HIGH, got '" + text + "'";
        return false;
    }
    const std::string a = text.substr(0, dots), b = text.substr(dots + 2);
    if (a.empty() && b.empty()) {
        *why = std::string(what) + " needs LOW, HIGH or both, got '" + text + "'";
        return false;
    }
    low->reset();
    high->reset();
    if (!a.empty() && !(*low = Number(a))) {
        *why = std::string(what) + ": '" + a + "' is not a number";
        return false;
    }
    if (!b.empty() && !(*high = Number(b))) {
        *why = std::string(what) + ": '" + b + "' is not a number";
        return false;
    }
    if (*low && *high && **low > **high) {
        *why = std::string(what) + ": LOW " + a + " is above HIGH " + b;
        return false;
    }
    return true;
}

std::string Bounds(const std::optional<double> &low, const std::optional<double> &high) {
    return (low ? ValueText(*low) : "") + ".." + (high ? ValueText(*high) : "");
}

}  // namespace

const std::vector<std::string> &MeasurementQuantities() {
    static const std::vector<std::string> names{
        "open_ms",   "correct_bytes",  "first_wrong_byte",       "line_time_ratio",
        "rate_read", "rate_error_pct", "signal_latency_ms",      "signal_edges",
        "close_ms",  "eeprom_read_ms", "eeprom_differing_bytes", "eeprom_mismatch"};
    return names;
}

bool ValidLimitPattern(const std::string &pattern, std::string *why) {
    const std::vector<std::string> parts = Segments(pattern);
    for (const std::string &part : parts) {
        bool ok = !part.empty();
        for (char c : part)
            ok =
                ok && ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                       c == '_' || c == '-' || (c == '*' && part.size() == 1));
        if (!ok) {
            *why =
                "a limit names a measurement: segments of letters, digits, '_' and '-' (or '*') "
                "between dots, got '" +
                pattern + "'";
            return false;
        }
    }
    for (const std::string &q : MeasurementQuantities())
        if (parts[0] == q) return true;
    std::string list;
    for (const std::string &q : MeasurementQuantities()) list += (list.empty() ? "" : ", ") + q;
    *why = "no measurement is named '" + parts[0] + "'; the measurements are " + list;
    return false;
}

bool ParseLimitText(const std::string &text, MeasurementLimits *limits, std::string *why) {
    MeasurementLimits l;
    std::string range = text, band;
    const std::size_t space = text.find(' ');
    if (space != std::string::npos) {
        range = text.substr(0, space);
        std::string rest = text.substr(space);
        while (!rest.empty() && rest.front() == ' ') rest.erase(0, 1);
        if (rest.rfind("marginal=", 0) != 0) {
            *why = "after LOW..HIGH only marginal=BAND may follow, got '" + rest + "'";
            return false;
        }
        band = rest.substr(9);
        if (band.empty()) {
            *why = "marginal= needs a band: LOW..HIGH, or one number for the upper edge";
            return false;
        }
    }
    if (!Range(range, &l.low, &l.high, why, "a limit")) return false;
    if (!band.empty()) {
        if (band.find("..") != std::string::npos) {
            if (!Range(band, &l.marginalLow, &l.marginalHigh, why, "marginal=")) return false;
        } else {
            l.marginalHigh = Number(band);
            if (!l.marginalHigh) {
                *why = "marginal=: '" + band + "' is not a number";
                return false;
            }
            if (!l.high) {
                *why = "marginal=" + band + " is an upper band edge, but the limit has no HIGH";
                return false;
            }
            if (l.low && *l.low != 0) {
                *why = "marginal=" + band +
                       " gives one edge, but the limit's low is not 0; "
                       "write the band as LOW..HIGH";
                return false;
            }
        }
        const auto inside = [&](const std::optional<double> &edge) {
            return !edge || ((!l.low || *edge >= *l.low) && (!l.high || *edge <= *l.high));
        };
        if (!inside(l.marginalLow) || !inside(l.marginalHigh)) {
            *why = "the marginal band " + Bounds(l.marginalLow, l.marginalHigh) +
                   " lies outside the limit " + Bounds(l.low, l.high);
            return false;
        }
    }
    *limits = l;
    return true;
}

std::string LimitText(const MeasurementLimits &l) {
    std::string text = Bounds(l.low, l.high);
    // One number only where it reads back the same: a low of 0 or none.
    if (l.marginalLow || (l.marginalHigh && l.low && *l.low != 0))
        text += " marginal=" + Bounds(l.marginalLow, l.marginalHigh);
    else if (l.marginalHigh)
        text += " marginal=" + ValueText(*l.marginalHigh);
    return text;
}

bool LimitPatternMatches(const std::string &pattern, const std::string &name) {
    const std::vector<std::string> p = Segments(pattern), n = Segments(name);
    if (p.size() > n.size()) return false;
    for (std::size_t i = 0; i < p.size(); ++i)
        if (p[i] != "*" && p[i] != n[i]) return false;
    return true;
}

std::optional<MeasurementLimits> LimitsFor(const std::vector<LimitRule> &rules,
                                           const std::string &name) {
    const LimitRule *best = nullptr;
    std::size_t bestSegments = 0, bestStars = 0;
    for (const LimitRule &rule : rules) {
        if (!LimitPatternMatches(rule.pattern, name)) continue;
        const std::vector<std::string> parts = Segments(rule.pattern);
        std::size_t stars = 0;
        for (const std::string &p : parts) stars += p == "*";
        if (!best || parts.size() > bestSegments ||
            (parts.size() == bestSegments && stars < bestStars)) {
            best = &rule;
            bestSegments = parts.size();
            bestStars = stars;
        }
    }
    if (!best) return std::nullopt;
    return best->limits;
}

std::string ValueText(double value) {
    char text[48];
    std::snprintf(text, sizeof text, "%.4f", value);
    std::string s = text;
    while (!s.empty() && s.back() == '0') s.pop_back();
    if (!s.empty() && s.back() == '.') s.pop_back();
    if (s == "-0") s = "0";
    return s;
}

std::string MeasurementNote(const Measurement &m) {
    const std::string value =
        m.name + " " + ValueText(m.value) + (m.unit.empty() ? "" : " " + m.unit);
    if (!m.limits) return value;
    if (m.outcome == MeasurementOutcome::Failed) {
        if (m.limits->low && m.value < *m.limits->low)
            return value + " below the low limit " + ValueText(*m.limits->low);
        return value + " above the high limit " + ValueText(m.limits->high.value_or(m.value));
    }
    if (m.outcome == MeasurementOutcome::Marginal)
        return value + " in the marginal band (" + LimitText(*m.limits) + ")";
    return value;
}

}  // namespace core
