// A measurement an item took while it ran: a named value with its unit, the
// limits it was judged against (when a profile gives any) and the outcome.
// Plain data, read by every output like the rest of the run record.
#pragma once

#include <optional>
#include <string>

namespace core {

enum class MeasurementOutcome { NotJudged, Passed, Marginal, Failed };

// "not judged", "passed", "marginal", "failed": how records and reports name
// an outcome.
const char *MeasurementOutcomeName(MeasurementOutcome outcome);
bool ParseMeasurementOutcome(const std::string &name, MeasurementOutcome *outcome);

// Limits of one measurement. A value below `low` or above `high` fails; one
// inside them but outside [marginalLow, marginalHigh] passes as marginal. Any
// bound may be absent (one-sided limits, no marginal band).
struct MeasurementLimits {
    std::optional<double> low, high;
    std::optional<double> marginalLow, marginalHigh;
    bool operator==(const MeasurementLimits &) const = default;
};

struct Measurement {
    std::string name;  // stable across runs: "signal_latency_ms.rts", ...
    double value = 0;
    std::string unit;                         // "ms", "bytes", "%", "" for a ratio or a count
    std::optional<MeasurementLimits> limits;  // absent: recorded, not judged
    MeasurementOutcome outcome = MeasurementOutcome::NotJudged;
    bool operator==(const Measurement &) const = default;
};

// The outcome of `value` against `limits` (NotJudged without limits).
MeasurementOutcome JudgeMeasurement(double value, const std::optional<MeasurementLimits> &limits);

}  // namespace core
