#include "planlists.h"

#include <algorithm>
#include <vector>

#include "testplan.h"

namespace core {

namespace {

std::vector<std::string> SplitList(const std::string &list) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = list.find(',', start);
        parts.push_back(list.substr(start, comma - start));
        if (comma == std::string::npos) return parts;
        start = comma + 1;
    }
}

std::string OptionalItemsText() {
    std::string text;
    for (std::size_t i = 0; i < kOptionalItems.size(); ++i) {
        if (i > 0) text += i + 1 == kOptionalItems.size() ? " and " : ", ";
        text += std::to_string(kOptionalItems[i]);
    }
    return text;
}

std::string SignalRowsText() {
    std::string text;
    for (const SignalRow &row : kSignalRows) text += std::string(row.name) + ", ";
    return text + "all or none";
}

}  // namespace

bool ParseItemList(const std::string &list, std::set<int> *items, std::string *why) {
    items->clear();
    if (list == "none") return true;
    for (const std::string &part : SplitList(list)) {
        const auto item = std::find_if(kOptionalItems.begin(), kOptionalItems.end(),
                                       [&](int k) { return part == std::to_string(k); });
        if (item == kOptionalItems.end()) {
            *why = "takes " + OptionalItemsText() + " (comma-separated) or none, got '" + part + "'";
            return false;
        }
        items->insert(*item);
    }
    return true;
}

bool ParseSignalList(const std::string &list, std::set<std::string> *rows, std::string *why) {
    rows->clear();
    if (list == "none") return true;
    if (list == "all") {
        for (const SignalRow &row : kSignalRows) rows->insert(row.name);
        return true;
    }
    for (const std::string &part : SplitList(list)) {
        if (SignalRowNamed(part) < 0) {
            *why = "takes " + SignalRowsText() + ", got '" + part + "'";
            return false;
        }
        rows->insert(part);
    }
    return true;
}

std::string ItemListText(const std::set<int> &items) {
    std::string text;
    for (int k : items) text += (text.empty() ? "" : ",") + std::to_string(k);
    return text.empty() ? "none" : text;
}

std::string SignalListText(const std::set<std::string> &rows) {
    std::string text;
    for (const SignalRow &row : kSignalRows)  // in menu order
        if (rows.count(row.name)) text += (text.empty() ? "" : ",") + std::string(row.name);
    return text.empty() ? "none" : text;
}

}  // namespace core
