// How the program ends and says why: its exit statuses (the `results`
// command has its own), which a station reads from each slot's child, and
// the prefix of every error line it writes on standard error.
#pragma once

#include "runrecord.h"

// What the program's exit status says.
enum ExitCode : int {
    kExitOk = 0,         // the run passed, or the command did its work
    kExitNG = 1,         // the run failed
    kExitError = 2,      // bad usage, start-up or output failure
    kExitCancelled = 3,  // the run, or the wait for a cable, was stopped
    kExitNoCable = 4,    // --wait-for-cable ran out of time
};

namespace core {

// "cabletest: cannot write --trace …".
inline constexpr const char *kErrorLinePrefix = "cabletest: ";

// The exit status of a run that ended with `verdict`, and the verdict an
// exit status stands for (none for a status that is no run's end).
inline int ExitCodeOf(Verdict verdict) {
    switch (verdict) {
        case Verdict::OK:
            return kExitOk;
        case Verdict::NG:
            return kExitNG;
        case Verdict::Cancelled:
            return kExitCancelled;
        case Verdict::Error:
            break;
    }
    return kExitError;
}
inline bool VerdictOfExitCode(int code, Verdict *verdict) {
    switch (code) {
        case kExitOk:
            *verdict = Verdict::OK;
            return true;
        case kExitNG:
            *verdict = Verdict::NG;
            return true;
        case kExitCancelled:
            *verdict = Verdict::Cancelled;
            return true;
        default:
            return false;
    }
}

}  // namespace core
