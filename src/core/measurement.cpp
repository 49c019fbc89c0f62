#include "measurement.h"

namespace core {

namespace {
struct OutcomeName {
    MeasurementOutcome outcome;
    const char *name;
};
constexpr OutcomeName kOutcomeNames[] = {
    {MeasurementOutcome::NotJudged, "not judged"},
    {MeasurementOutcome::Passed, "passed"},
    {MeasurementOutcome::Marginal, "marginal"},
    {MeasurementOutcome::Failed, "failed"},
};
}  // namespace

const char *MeasurementOutcomeName(MeasurementOutcome outcome) {
    for (const auto &n : kOutcomeNames)
        if (n.outcome == outcome) return n.name;
    return "not judged";
}

bool ParseMeasurementOutcome(const std::string &name, MeasurementOutcome *outcome) {
    for (const auto &n : kOutcomeNames)
        if (name == n.name) {
            *outcome = n.outcome;
            return true;
        }
    return false;
}

MeasurementOutcome JudgeMeasurement(double value, const std::optional<MeasurementLimits> &limits) {
    if (!limits) return MeasurementOutcome::NotJudged;
    if ((limits->low && value < *limits->low) || (limits->high && value > *limits->high))
        return MeasurementOutcome::Failed;
    if ((limits->marginalLow && value < *limits->marginalLow) ||
        (limits->marginalHigh && value > *limits->marginalHigh))
        return MeasurementOutcome::Marginal;
    return MeasurementOutcome::Passed;
}

}  // namespace core
