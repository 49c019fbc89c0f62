#include "recordbuilder.h"

#include <QUuid>
#include <algorithm>

#include "runobserver.h"
#include "testplan.h"

namespace run {

namespace {

std::int64_t MsBetween(std::chrono::steady_clock::time_point from,
                       std::chrono::steady_clock::time_point to) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(to - from).count();
}

}  // namespace

RecordBuilder::RecordBuilder(Clock clock) : Time(std::move(clock)) {}

std::chrono::steady_clock::time_point RecordBuilder::Now() const {
    return Time ? Time() : std::chrono::steady_clock::now();
}

void RecordBuilder::Begin(const core::RunRecord &setup, core::PortRecord devicePort,
                          core::PortRecord connectPort, core::RunOptions options,
                          const std::array<std::string, core::kItemCount> &captions) {
    Current = setup;
    if (setup.runId.empty())  // else the id the station gave this run
        Current.runId = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
    Current.started = std::chrono::system_clock::now();
    Current.ended = {};
    Current.durationMs = 0;
    Current.verdict.reset();
    Current.cable.reset();
    Current.eepromNotCompared = false;
    Current.devicePort = std::move(devicePort);
    Current.connectPort = std::move(connectPort);
    Current.options = std::move(options);
    for (int k = 0; k < core::kItemCount; ++k) {
        core::ItemRecord &item = Current.items[k];
        item = {};
        item.index = k;
        item.idleCaption = core::kItemCaptions[k];
        item.lastCaption = captions[k];
    }
    PendingReason.clear();
    ItemWasTesting.fill(false);
    RunStartedAt = Now();
    InRun = true;
}

void RecordBuilder::ItemState(int k, std::int32_t state) {
    if (!InRun || state != tsTesting) return;
    ItemStartedAt[k] = Now();
    ItemWasTesting[k] = true;
}

void RecordBuilder::ItemCaption(int k, const std::string &text) {
    if (InRun) Current.items[k].lastCaption = text;
}

void RecordBuilder::TransferFailed(int k, const core::TransferFault &fault) {
    // A negative k belongs to no item and is dropped.
    if (InRun && k >= 0) Current.items[k].faults.push_back(fault);
}

void RecordBuilder::AddMeasurement(int k, core::Measurement measurement) {
    if (InRun && k >= 0) Current.items[k].measurements.push_back(std::move(measurement));
}

void RecordBuilder::SetCable(const core::CableIdentity &cable) {
    if (InRun) Current.cable = cable;
}

void RecordBuilder::SetItemInPlan(int k, bool in) {
    if (!InRun || !core::kPlanItems[k].optional) return;
    std::vector<int> &items = Current.options.items;
    items.erase(std::remove(items.begin(), items.end(), k), items.end());
    if (in) items.insert(std::upper_bound(items.begin(), items.end(), k), k);
}

void RecordBuilder::SetRowInPlan(int r, bool in) {
    if (!InRun) return;
    std::vector<std::string> &rows = Current.options.signalRows;
    rows.erase(std::remove(rows.begin(), rows.end(), core::kSignalRows[r].name), rows.end());
    if (!in) return;
    // In menu order, as Begin has them.
    auto at = rows.begin();
    while (at != rows.end() && core::SignalRowNamed(*at) < r) ++at;
    rows.insert(at, core::kSignalRows[r].name);
}

const core::ItemRecord &RecordBuilder::EndItem(int k, core::ItemResult result) {
    core::ItemRecord &item = Current.items[k];
    item.result = result;
    if (result == core::ItemResult::Failed) item.reason = PendingReason;
    // Cleared for a passed item as well, so that a failure noted during it can't turn up as the
    // next item's reason.
    PendingReason.clear();
    // An item that never showed testing has no start time from this run, so it counts as 0 ms.
    item.durationMs = ItemWasTesting[k] ? MsBetween(ItemStartedAt[k], Now()) : 0;
    return item;
}

const core::RunRecord &RecordBuilder::Finish(core::Verdict verdict, std::string reason) {
    Current.verdict = verdict;
    Current.reason = std::move(reason);
    Current.ended = std::chrono::system_clock::now();
    Current.durationMs = MsBetween(RunStartedAt, Now());
    return Current;
}

std::string PortText(const core::PortRecord &port) {
    return port.mapsTo.empty() ? port.name : port.name + " (" + port.mapsTo + ")";
}

}  // namespace run
