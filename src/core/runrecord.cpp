#include "runrecord.h"

#include <algorithm>

#include "testplan.h"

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

RunPlan PlanOf(const RunRecord &record) {
    std::vector<int> items;
    std::vector<std::string> rows;
    bool image = true;
    if (record.profile) {
        items = record.profile->items;
        rows = record.profile->signalRows;
        image = !record.profile->imageSha256.empty();
    } else {
        items.assign(kOptionalItems.begin(), kOptionalItems.end());
        for (const SignalRow &row : kSignalRows)
            if (row.checkedAtStart) rows.push_back(row.name);
    }
    const auto has = [](const auto &list, const auto &value) {
        return std::find(list.begin(), list.end(), value) != list.end();
    };
    RunPlan plan;
    for (int k : items)
        if (!has(record.options.items, k)) plan.itemsLeftOut.push_back(k);
    // Rows only count where the signal item ran.
    if (has(items, kSignalItem) && has(record.options.items, kSignalItem))
        for (const std::string &row : rows)
            if (!has(record.options.signalRows, row)) plan.rowsLeftOut.push_back(row);
    const bool compares = image && has(items, kEepromItem) && has(record.options.items, kEepromItem);
    plan.noImage = compares && (record.imageSha256.empty() || record.eepromNotCompared);
    plan.otherImage = compares && !plan.noImage && record.profile &&
                      record.imageSha256 != record.profile->imageSha256;
    plan.full =
        plan.itemsLeftOut.empty() && plan.rowsLeftOut.empty() && !plan.noImage && !plan.otherImage;
    return plan;
}

std::string LeftOutText(const RunPlan &plan) {
    std::string text;
    for (int k : plan.itemsLeftOut) text += (text.empty() ? "" : ",") + std::to_string(k);
    std::string rows;
    for (const std::string &row : plan.rowsLeftOut) rows += (rows.empty() ? "" : ",") + row;
    if (!rows.empty()) text += (text.empty() ? "" : "; ") + rows;
    if (plan.noImage) text += (text.empty() ? "" : "; ") + std::string("no expected image");
    if (plan.otherImage)
        text +=
            (text.empty() ? "" : "; ") + std::string("another expected image than the profile's");
    return text;
}

}  // namespace core
