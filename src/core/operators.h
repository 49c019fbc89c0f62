// The operators a station lets sign in: its operators file, one operator a
// line, and the check of an id against it (a training that has run out
// refuses the sign-in with its date).
//
//   ; id,name[,trained until YYYY-MM-DD]
//   1001,Ana Ruiz,2027-06-30
//   1002,"Lee, Min"
//
// Fields are separated by commas; a name holding a comma or a quote is
// written in double quotes with "" for a quote. Blank lines and lines
// starting with ';' are skipped. An id is 1 to 32 letters, digits, '.', '_'
// and '-' (what a badge's barcode holds); an id given twice, a field
// missing or more than three, and a date that is not a real day are refused
// with the line.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace core {

struct Operator {
    std::string id, name;
    std::string trainedUntil;  // "YYYY-MM-DD", the last day the training holds; empty: no end
    bool operator==(const Operator &) const = default;
};

// Whether `id` can name an operator (see above).
bool ValidOperatorId(const std::string &id);

// The operators of file text `text`. False with "line N: why" in *why.
bool ParseOperators(const std::string &text, std::vector<Operator> *operators, std::string *why);

// The operator `id` may sign in on day `today` ("YYYY-MM-DD"): the entry of
// `operators`, or nothing with the reason in *why ("operator 1003 is not on
// the station's list of operators", "the training of operator 1001 (Ana
// Ruiz) ran out on 2026-12-31").
std::optional<Operator> CheckOperator(const std::vector<Operator> &operators, const std::string &id,
                                      const std::string &today, std::string *why);

}  // namespace core
