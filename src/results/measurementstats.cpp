#include "measurementstats.h"

#include <algorithm>
#include <cmath>

namespace results {

void MeasurementTally::Add(double value, bool marginalValue, bool failedValue) {
    if (n == 0) {
        shift = min = max = value;
    } else {
        min = std::min(min, value);
        max = std::max(max, value);
    }
    ++n;
    sum += value - shift;
    sumSquares += (value - shift) * (value - shift);
    marginal += marginalValue;
    failed += failedValue;
}

void MeasurementTally::Merge(const MeasurementTally &o) {
    if (o.n == 0) return;
    if (n == 0) {
        *this = o;
        return;
    }
    const double delta = o.shift - shift;
    sum += o.sum + double(o.n) * delta;
    sumSquares += o.sumSquares + 2 * delta * o.sum + double(o.n) * delta * delta;
    n += o.n;
    min = std::min(min, o.min);
    max = std::max(max, o.max);
    marginal += o.marginal;
    failed += o.failed;
    limitsChanged = limitsChanged || o.limitsChanged || o.low != low || o.high != high;
    if (!latest.isValid() || (o.latest.isValid() && o.latest >= latest)) {
        low = o.low;
        high = o.high;
        marginalLow = o.marginalLow;
        marginalHigh = o.marginalHigh;
        unit = o.unit;
        latest = o.latest;
    }
}

double MeasurementTally::Mean() const {
    return n > 0 ? shift + sum / double(n) : 0;
}

std::optional<double> MeasurementTally::StandardDeviation() const {
    if (n < 2) return std::nullopt;
    // Rounding may leave a spread of none a hair below zero.
    const double squares = std::max(0.0, sumSquares - sum * sum / double(n));
    return std::sqrt(squares / double(n - 1));
}

std::optional<double> MeasurementTally::Cpk() const {
    const std::optional<double> sd = StandardDeviation();
    if (!sd || *sd <= 0 || (!low && !high)) return std::nullopt;
    const double mean = Mean();
    double cpk = INFINITY;
    if (high) cpk = std::min(cpk, (*high - mean) / (3 * *sd));
    if (low) cpk = std::min(cpk, (mean - *low) / (3 * *sd));
    return cpk;
}

}  // namespace results
