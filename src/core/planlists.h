// The lists that choose a run's plan, in the one form the command line
// (--items, --signals) and a profile (items=, signals=) take them.
#pragma once

#include <set>
#include <string>

namespace core {

// "1,3,5" of the optional items (1, 2, 3 and 5) in any subset, or "none".
// False with "takes ... , got 'X'" in *why (the caller puts its name first).
bool ParseItemList(const std::string &list, std::set<int> *items, std::string *why);

// "rts,dtr" of the signal rows' names, "all" or "none". False as above.
bool ParseSignalList(const std::string &list, std::set<std::string> *rows, std::string *why);

// The lists in the form the parsers read back: "1,2,3,5", "none".
std::string ItemListText(const std::set<int> &items);
std::string SignalListText(const std::set<std::string> &rows);

}  // namespace core
