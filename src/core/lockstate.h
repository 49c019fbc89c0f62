// A locked station's state: whether its plan may be changed now, the
// engineer who unlocked it, and the failed unlocks in a row that make the
// next attempt wait.
#pragma once

#include <chrono>
#include <string>

namespace core {

class StationLock {
  public:
    using Clock = std::chrono::steady_clock;
    // After this many failed unlocks in a row, each further attempt waits.
    static constexpr int kFailuresBeforePause = 5;
    static constexpr std::chrono::seconds kPause{30};

    // `lockedStation`: the station file locks it. A station that is not
    // locked is never Locked() and cannot be unlocked.
    explicit StationLock(bool lockedStation) : LockedStation(lockedStation) {}

    bool IsLockedStation() const { return LockedStation; }
    // The plan cannot be changed now.
    bool Locked() const { return LockedStation && EngineerName.empty(); }
    // Who unlocked it (empty while it is locked).
    const std::string &Engineer() const { return EngineerName; }
    int FailuresInARow() const { return Failures; }

    // How long before the next attempt may be made at `now` (zero: at once).
    Clock::duration WaitLeft(Clock::time_point now) const;
    // An attempt that succeeded: unlocked by `engineer`, the failures forgotten.
    void Succeeded(std::string engineer);
    // An attempt that failed at `now`.
    void Failed(Clock::time_point now);
    // Locked again; the engineer who had unlocked it (empty: it was locked).
    std::string Lock();

  private:
    bool LockedStation;
    std::string EngineerName;
    int Failures = 0;
    Clock::time_point LastFailure{};
};

}  // namespace core
