#include "operators.h"

#include <algorithm>
#include <cctype>
#include <set>

namespace core {

namespace {

bool IsLeap(int y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

bool ValidDate(const std::string &s) {
    if (s.size() != 10 || s[4] != '-' || s[7] != '-') return false;
    for (std::size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
        if (!std::isdigit(static_cast<unsigned char>(s[i]))) return false;
    const int y = std::stoi(s.substr(0, 4)), m = std::stoi(s.substr(5, 2)),
              d = std::stoi(s.substr(8, 2));
    static const int days[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (m < 1 || m > 12 || d < 1) return false;
    return d <= days[m - 1] + (m == 2 && IsLeap(y) ? 1 : 0);
}

std::string Trim(const std::string &s) {
    const auto b = s.find_first_not_of(" \t");
    if (b == std::string::npos) return {};
    return s.substr(b, s.find_last_not_of(" \t") - b + 1);
}

// The fields of one line; false with the reason when a quote is not closed
// or text follows a closing quote.
bool SplitFields(const std::string &line, std::vector<std::string> *fields, std::string *why) {
    fields->clear();
    std::size_t i = 0;
    for (;;) {
        while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
        std::string field;
        if (i < line.size() && line[i] == '"') {
            ++i;
            for (;;) {
                if (i >= line.size()) {
                    *why = "a quote is not closed";
                    return false;
                }
                if (line[i] == '"') {
                    if (i + 1 < line.size() && line[i + 1] == '"') {
                        field += '"';
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                field += line[i++];
            }
            while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
            if (i < line.size() && line[i] != ',') {
                *why = "text after a closing quote";
                return false;
            }
        } else {
            const std::size_t comma = line.find(',', i);
            field =
                Trim(line.substr(i, comma == std::string::npos ? std::string::npos : comma - i));
            if (field.find('"') != std::string::npos) {
                *why = "a quote inside a field that does not start with one";
                return false;
            }
            i = comma == std::string::npos ? line.size() : comma;
        }
        fields->push_back(field);
        if (i >= line.size()) return true;
        ++i;  // the comma
    }
}

}  // namespace

bool ValidOperatorId(const std::string &id) {
    return !id.empty() && id.size() <= 32 && std::all_of(id.begin(), id.end(), [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
    });
}

bool ParseOperators(const std::string &text, std::vector<Operator> *operators, std::string *why) {
    std::vector<Operator> list;
    std::set<std::string> seen;
    std::size_t start = 0;
    for (int number = 1; start < text.size() || start == 0; ++number) {
        const std::size_t end = text.find('\n', start);
        std::string line =
            text.substr(start, end == std::string::npos ? std::string::npos : end - start);
        start = end == std::string::npos ? text.size() : end + 1;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        auto bad = [&](const std::string &reason) {
            *why = "line " + std::to_string(number) + ": " + reason;
            return false;
        };
        if (std::any_of(line.begin(), line.end(),
                        [](char c) { return static_cast<unsigned char>(c) < 0x20 && c != '\t'; }))
            return bad("a control character");
        const std::string trimmed = Trim(line);
        if (trimmed.empty() || trimmed[0] == ';') {
            if (end == std::string::npos) break;
            continue;
        }
        std::vector<std::string> fields;
        std::string reason;
        if (!SplitFields(line, &fields, &reason)) return bad(reason);
        if (fields.size() < 2 || fields.size() > 3)
            return bad("takes id,name or id,name,YYYY-MM-DD, got " + std::to_string(fields.size()) +
                       (fields.size() == 1 ? " field" : " fields"));
        Operator op{fields[0], fields[1], fields.size() == 3 ? fields[2] : std::string()};
        if (!ValidOperatorId(op.id))
            return bad("an operator id is 1 to 32 letters, digits, '.', '_' and '-', got '" +
                       op.id + "'");
        if (op.name.empty()) return bad("operator " + op.id + " has no name");
        if (fields.size() == 3 && !ValidDate(op.trainedUntil))
            return bad("the training's last day takes YYYY-MM-DD, got '" + op.trainedUntil + "'");
        if (!seen.insert(op.id).second) return bad("operator " + op.id + " is listed twice");
        list.push_back(std::move(op));
        if (end == std::string::npos) break;
    }
    *operators = std::move(list);
    return true;
}

std::optional<Operator> CheckOperator(const std::vector<Operator> &operators, const std::string &id,
                                      const std::string &today, std::string *why) {
    const auto it = std::find_if(operators.begin(), operators.end(),
                                 [&](const Operator &o) { return o.id == id; });
    if (it == operators.end()) {
        *why = "operator " + id + " is not on the station's list of operators";
        return std::nullopt;
    }
    // The dates compare as text: both are YYYY-MM-DD.
    if (!it->trainedUntil.empty() && it->trainedUntil < today) {
        *why =
            "the training of operator " + id + " (" + it->name + ") ran out on " + it->trainedUntil;
        return std::nullopt;
    }
    return *it;
}

}  // namespace core
