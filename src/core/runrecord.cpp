/*
 * Turns the run record's enums and direction codes into fixed texts, and reads a verdict back by
 * comparing a name with VerdictName's output, so both directions share one spelling.
 */
#include "runrecord.h"

namespace core {

const char *ItemResultName(ItemResult result) {
    switch (result) {
        case ItemResult::Passed:
            return "passed";
        case ItemResult::Failed:
            return "failed";
        case ItemResult::NotRun:
            break;
    }
    return "not run";
}

const char *VerdictName(Verdict verdict) {
    switch (verdict) {
        case Verdict::OK:
            return "OK";
        case Verdict::NG:
            return "NG";
        case Verdict::Error:
            return "error";
        case Verdict::Cancelled:
            break;
    }
    return "cancelled";
}

const char *TransferDirectionName(int direction) {
    return direction == TransferFault::DeviceToConnect ? "device to connect" : "connect to device";
}

bool ParseVerdict(const std::string &name, Verdict *verdict) {
    // A verdict missing from this list would have a name that never parses.
    for (Verdict v : {Verdict::OK, Verdict::NG, Verdict::Cancelled, Verdict::Error})
        if (name == VerdictName(v)) {
            *verdict = v;
            return true;
        }
    // An unknown name leaves *verdict untouched; case counts, so "ok" is unknown.
    return false;
}

}  // namespace core
