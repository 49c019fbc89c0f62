#include "lockstate.h"

namespace core {

StationLock::Clock::duration StationLock::WaitLeft(Clock::time_point now) const {
    if (Failures < kFailuresBeforePause) return Clock::duration::zero();
    const Clock::time_point until = LastFailure + kPause;
    return until > now ? until - now : Clock::duration::zero();
}

void StationLock::Succeeded(std::string engineer) {
    if (!LockedStation) return;
    EngineerName = std::move(engineer);
    Failures = 0;
}

void StationLock::Failed(Clock::time_point now) {
    ++Failures;
    LastFailure = now;
}

std::string StationLock::Lock() {
    std::string was = std::move(EngineerName);
    EngineerName.clear();
    return was;
}

}  // namespace core
