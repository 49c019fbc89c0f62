// The record of one run, built from what the run reports as it goes: the
// set-up and options when it starts, the items as they start, change caption,
// fail a transfer and end, the cable once known, and the verdict.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "runrecord.h"

namespace run {

class RecordBuilder {
  public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;
    // `clock` measures the run's and the items' durations (the steady clock
    // when empty).
    explicit RecordBuilder(Clock clock = {});

    // Starts a new record from `setup` (version, station, operator, simulated
    // cable), with a new run id and start time. `captions` are the items'
    // captions as the run starts.
    void Begin(const core::RunRecord &setup, core::PortRecord devicePort,
               core::PortRecord connectPort, core::RunOptions options,
               const std::array<std::string, core::kItemCount> &captions);
    // From Begin until End: only then do items, captions and the cable count.
    bool Active() const { return InRun; }

    // An item showed state `state` (a TItemStatus); testing starts its clock.
    void ItemState(int k, std::int32_t state);
    void ItemCaption(int k, const std::string &text);
    void TransferFailed(int k, const core::TransferFault &fault);
    // A measurement item k took, already judged.
    void AddMeasurement(int k, core::Measurement measurement);
    void SetCable(const core::CableIdentity &cable);
    // Whether optional item k, or signal row r, was in the run when the run
    // reached it: a box changed during the run counts as it stood then.
    void SetItemInPlan(int k, bool in);
    void SetRowInPlan(int r, bool in);
    // Item 5 passed with no pair to compare.
    void NoteEepromNotCompared() {
        if (InRun) Current.eepromNotCompared = true;
    }
    // The scanned label and its serial number, and why it is not the
    // cable's (empty when it is).
    void NoteLabel(std::string label, std::string serial, std::string reason) {
        if (!InRun) return;
        Current.label = std::move(label);
        Current.labelSerial = std::move(serial);
        Current.labelReason = std::move(reason);
    }
    // Why the current item's last step failed; a failed item ends with it.
    void NoteFailure(std::string reason) { PendingReason = std::move(reason); }
    // Item k's result is final; returns its complete record.
    const core::ItemRecord &EndItem(int k, core::ItemResult result);
    // The verdict, end time and duration, and `reason` for a run without a
    // verdict of its own (Verdict::Error); returns the complete record.
    const core::RunRecord &Finish(core::Verdict verdict, std::string reason = {});
    void End() { InRun = false; }

    // The record of the run in progress, or of the last run.
    const core::RunRecord &Record() const { return Current; }

  private:
    std::chrono::steady_clock::time_point Now() const;
    Clock Time;
    core::RunRecord Current;
    std::string PendingReason;
    std::chrono::steady_clock::time_point RunStartedAt;
    std::array<std::chrono::steady_clock::time_point, core::kItemCount> ItemStartedAt{};
    std::array<bool, core::kItemCount> ItemWasTesting{};
    bool InRun = false;
};

// "COM3 (/dev/ttyUSB0)": a port of the run and what it maps to.
std::string PortText(const core::PortRecord &port);

}  // namespace run
