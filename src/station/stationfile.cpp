#include "stationfile.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLockFile>
#include <QRegularExpression>
#include <QSaveFile>
#include <QStandardPaths>
#include <QStringDecoder>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>
#include <set>
#include <utility>

#include "backend.h"
#include "folders.h"
#include "profilefile.h"

namespace {

// A station file is a few hundred bytes; anything this large is not one.
constexpr qint64 kMaxFileBytes = 1 << 20;

// The groups and the keys each takes; [ports] takes COM1 to COM9.
struct GroupKeys {
    const char *group;
    std::vector<const char *> keys;
};
const GroupKeys kGroups[] = {
    {"ports", {}},
    {"station",
     {"name", "operator", "settle_ms", "auto_start", "silence_s", "profiles", "profile", "locked",
      "engineers", "unlock_minutes", "certificates", "sign_in", "operators", "sign_out_minutes",
      "scan"}},
    {"results", {"url"}},
    {"eeprom", {"read", "write", "exclusive", "wait_s"}},
    {"cfx", {"handle", "url", "credentials", "ca", "folder"}},
};

bool ParseAsk(const QString &v, StationSettings::Ask *ask) {
    if (v == "required")
        *ask = StationSettings::Ask::Required;
    else if (v == "optional")
        *ask = StationSettings::Ask::Optional;
    else if (v == "off")
        *ask = StationSettings::Ask::Off;
    else
        return false;
    return true;
}

QString AskText(StationSettings::Ask ask) {
    return ask == StationSettings::Ask::Required   ? "required"
           : ask == StationSettings::Ask::Optional ? "optional"
                                                   : "off";
}

const GroupKeys *FindGroup(const QString &name) {
    for (const GroupKeys &g : kGroups)
        if (name == QLatin1String(g.group)) return &g;
    static const GroupKeys slot{"slotN", SlotKeys()};  // [slot1] to [slot16]
    if (SlotGroupNumber(name) > 0) return &slot;
    return nullptr;
}

// "[ports], [station], [results] and [eeprom]"
QString ListOf(const std::vector<QString> &items) {
    QString text;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0) text += i + 1 == items.size() ? " and " : ", ";
        text += items[i];
    }
    return text;
}

QString GroupList() {
    std::vector<QString> names;
    for (const GroupKeys &g : kGroups) names.push_back(QString("[%1]").arg(g.group));
    names.push_back(QString("[slot1] to [slot%1]").arg(kMaxSlots));
    return ListOf(names);
}

QString KeyList(const GroupKeys &g) {
    std::vector<QString> names;
    for (const char *k : g.keys) names.push_back(k);
    return ListOf(names);
}

bool IsBlank(QChar c) {
    return c == ' ' || c == '\t';
}

QString TrimBlanks(const QString &s) {
    qsizetype begin = 0, end = s.size();
    while (begin < end && IsBlank(s[begin])) ++begin;
    while (end > begin && IsBlank(s[end - 1])) --end;
    return s.mid(begin, end - begin);
}

// C0 controls, DEL and the C1 controls: none of them belongs in a one-line
// setting, and a terminal would act on some of them when a value is shown.
std::optional<char16_t> ControlIn(const QString &s) {
    for (QChar c : s)
        if (c.unicode() < 0x20 || (c.unicode() >= 0x7F && c.unicode() <= 0x9F)) return c.unicode();
    return std::nullopt;
}

// A key or group name as a message shows it: a mistyped line must not put
// control characters, or a screenful, on the reader's terminal.
QString Shown(const QString &name) {
    QString shown = name.size() > 60 ? name.left(59) + QChar(0x2026) : name;
    for (QChar &c : shown)
        if (c.unicode() < 0x20 || (c.unicode() >= 0x7F && c.unicode() <= 0x9F)) c = QChar(0xFFFD);
    return shown;
}

const char kQuoteAdvice[] =
    "write the whole value in double quotes, with \\\" for a quote and \\\\ for a backslash";
const char kCommentAdvice[] =
    "a comment after the value: comments stand on a line of their own, starting with ';'";

// The value of a key line as written after '=' (blanks around it already
// dropped): taken as it is, or written whole in double quotes. False with
// the reason when it is neither.
bool ParseValue(const QString &raw, QString *value, QString *why) {
    if (raw.startsWith('"')) {
        QString out;
        for (qsizetype i = 1; i < raw.size(); ++i) {
            const QChar c = raw[i];
            if (c == '\\') {
                if (i + 1 < raw.size() && (raw[i + 1] == '"' || raw[i + 1] == '\\')) {
                    out += raw[++i];
                    continue;
                }
                *why = "in double quotes a backslash is written \\\\ and a quote \\\"";
                return false;
            }
            if (c != '"') {
                out += c;
                continue;
            }
            const QString rest = TrimBlanks(raw.mid(i + 1));
            if (rest.isEmpty()) {
                *value = out;
                return true;
            }
            *why = rest.startsWith(';') ? QString(kCommentAdvice)
                                        : "text after the closing quote: " + QString(kQuoteAdvice);
            return false;
        }
        *why = "the closing double quote is missing";
        return false;
    }
    if (raw.contains('"') || raw.contains('\\')) {
        *why = "holds \" or \\: " + QString(kQuoteAdvice);
        return false;
    }
    const qsizetype semicolon = raw.indexOf(';');
    if (semicolon >= 0) {
        *why = semicolon > 0 && IsBlank(raw[semicolon - 1])
                   ? QString(kCommentAdvice)
                   : "holds ';': write the whole value in double quotes";
        return false;
    }
    *value = raw;
    return true;
}

// `value` in a form ParseValue reads back as the same text: as it is where
// nothing in it has a meaning of its own, else in double quotes.
QString FormatValue(const QString &value) {
    const bool plain = !value.contains('"') && !value.contains('\\') && !value.contains(';') &&
                       (value.isEmpty() || (!IsBlank(value.front()) && !IsBlank(value.back())));
    if (plain) return value;
    QString quoted = "\"";
    for (QChar c : value) {
        if (c == '"' || c == '\\') quoted += '\\';
        quoted += c;
    }
    return quoted + '"';
}

// One line of the file as it stands, with what it says.
struct Line {
    QByteArray text;  // without its line end
    QByteArray end;   // "\n", "\r\n", or empty for a last line without one
    int number = 0;
    enum Kind { kOther, kGroup, kKey } kind = kOther;
    QString group;  // the group the line lies in (for kGroup: its own)
    QString key;    // kKey: as written; COM names in upper case
    QString value;  // kKey: the value, quotes and escapes taken away
};

struct Scanned {
    std::vector<Line> lines;
    QByteArray lineEnd = "\n";  // what the file's own lines end with
};

// Splits `text` into lines and checks each on its own: the syntax, the
// groups and keys, keys given twice, and control characters in values.
// `only`: a file of that one group (a profile), not a station file, with
// `open` a second group whose keys are any names (its reader checks them).
bool Scan(const QByteArray &text, const QString &path, Scanned *out, QString *error,
          const GroupKeys *only = nullptr, const char *open = nullptr) {
    const GroupKeys openKeys{open, {}};
    const auto findGroup = [only, open, &openKeys](const QString &name) -> const GroupKeys * {
        if (!only) return FindGroup(name);
        if (open && name == QLatin1String(open)) return &openKeys;
        return name == QLatin1String(only->group) ? only : nullptr;
    };
    const auto groupList = [only, open] {
        if (only && open) return QString("[%1] and [%2]").arg(only->group, open);
        return only ? QString("[%1]").arg(only->group) : GroupList();
    };
    Scanned scanned;
    std::map<QString, int> seen;  // "group/key" -> line
    QString group;
    int number = 0;
    qsizetype pos = 0;
    if (text.startsWith("\xEF\xBB\xBF")) pos = 3;  // a byte-order mark some editors write
    bool firstEnd = true;
    while (pos < text.size()) {
        Line line;
        line.number = ++number;
        qsizetype newline = text.indexOf('\n', pos);
        if (newline < 0) newline = text.size();
        line.text = text.mid(pos, newline - pos);
        line.end = newline < text.size() ? QByteArray("\n") : QByteArray();
        if (line.text.endsWith('\r') && !line.end.isEmpty()) {
            line.text.chop(1);
            line.end = "\r\n";
        }
        if (firstEnd && !line.end.isEmpty()) {
            scanned.lineEnd = line.end;
            firstEnd = false;
        }
        pos = newline + 1;

        auto at = [&](const QString &why) {
            *error = QString("%1:%2: %3").arg(path).arg(line.number).arg(why);
            return false;
        };
        auto atKey = [&](const QString &key, const QString &why) {
            return at(QString("[%1] %2: %3").arg(group, Shown(key), why));
        };
        QStringDecoder utf8(QStringDecoder::Utf8);
        const QString decoded = utf8(line.text);
        if (utf8.hasError()) return at("not UTF-8 text");
        const QString trimmed = TrimBlanks(decoded);
        line.group = group;
        if (trimmed.isEmpty() || trimmed.startsWith(';')) {
            scanned.lines.push_back(std::move(line));
            continue;
        }
        if (trimmed.startsWith('#')) return at("comments start with ';', not '#'");
        if (trimmed.startsWith('[')) {
            const qsizetype close = trimmed.indexOf(']');
            if (close < 0) return at("a group is written [name]");
            const QString rest = TrimBlanks(trimmed.mid(close + 1));
            if (rest.startsWith(';')) return at(kCommentAdvice);
            if (!rest.isEmpty()) return at("a group is written [name], alone on its line");
            const QString name = trimmed.mid(1, close - 1);
            if (!only && SlotGroupNumber(name) < 0)
                return at(QString("[%1]: slots are numbered 1 to %2").arg(Shown(name)).arg(kMaxSlots));
            if (!findGroup(name))
                return at(only && !open ? QString("[%1]: unknown group; the only group is %2")
                                              .arg(Shown(name), groupList())
                                        : QString("[%1]: unknown group; the groups are %2")
                                              .arg(Shown(name), groupList()));
            group = name;
            line.kind = Line::kGroup;
            line.group = group;
            scanned.lines.push_back(std::move(line));
            continue;
        }
        const qsizetype eq = trimmed.indexOf('=');
        if (eq <= 0) return at("not a key=value line, a [group] or a comment");
        QString key = TrimBlanks(trimmed.left(eq));
        if (group.isEmpty())
            return at(Shown(key) +
                      (only && !open ? ": a key outside a [group]; the group is "
                                     : ": a key outside a [group]; the groups are ") +
                      groupList());
        const GroupKeys &keys = *findGroup(group);
        if (!only && group == "ports") {
            if (core::ComPortNumber(key.toUpper().toStdString()) == 0)
                return atKey(key, "only COM1 to COM9 can be bound");
            key = key.toUpper();
        } else if (&keys != &openKeys &&
                   std::none_of(keys.keys.begin(), keys.keys.end(),
                                [&](const char *k) { return key == QLatin1String(k); })) {
            return atKey(key, QString("unknown key; [%1] takes %2").arg(group, KeyList(keys)));
        }
        const auto [first, isNew] = seen.emplace(group + '/' + key, line.number);
        if (!isNew)
            return atKey(key,
                         QString("given twice (also on line %1); keep one").arg(first->second));
        // No escape makes a control character, so the text as written shows
        // every one; they are named before anything else is said of it.
        const QString raw = TrimBlanks(trimmed.mid(eq + 1));
        if (const auto c = ControlIn(raw))
            return atKey(key, QString("holds a control character (U+%1); a setting is text on "
                                      "one line")
                                  .arg(QString::number(*c, 16).toUpper().rightJustified(4, '0')));
        QString why;
        if (!ParseValue(raw, &line.value, &why)) return atKey(key, why);
        line.kind = Line::kKey;
        line.key = key;
        scanned.lines.push_back(std::move(line));
    }
    *out = std::move(scanned);
    return true;
}

// Splits a command line into words at blanks; double or single quotes keep
// blanks inside a word. No shell ever sees it.
bool SplitWords(const QString &text, std::vector<std::string> *words) {
    words->clear();
    QString word;
    bool inWord = false;
    QChar quote;
    for (QChar c : text) {
        if (!quote.isNull()) {
            if (c == quote)
                quote = QChar();
            else
                word += c;
        } else if (c == '"' || c == '\'') {
            quote = c;
            inWord = true;
        } else if (c.isSpace()) {
            if (inWord) words->push_back(word.toStdString());
            word.clear();
            inWord = false;
        } else {
            word += c;
            inWord = true;
        }
    }
    if (!quote.isNull()) return false;
    if (inWord) words->push_back(word.toStdString());
    return true;
}

// A group name as useradd takes it: a letter or '_' first, then letters,
// digits, '_', '-' and '.', at most 32.
bool IsGroupName(const QString &name) {
    static const QRegularExpression valid("^[A-Za-z_][A-Za-z0-9_.-]{0,31}$");
    return valid.match(name).hasMatch();
}

// What the key lines of a scanned file mean.
bool Apply(const Scanned &scanned, const QString &path, StationSettings *settings, QString *error) {
    StationSettings st;
    int lockedLine = 0;
    char host[256] = {};
    if (::gethostname(host, sizeof host - 1) == 0) st.name = QString::fromLocal8Bit(host);
    for (const Line &line : scanned.lines) {
        const int slot = SlotGroupNumber(line.group);
        if (line.kind == Line::kGroup && slot > 0) NoteSlotGroup(st.testSlots, slot, line.number);
        if (line.kind != Line::kKey) continue;
        auto bad = [&](const QString &why) {
            *error = QString("%1:%2: [%3] %4: %5")
                         .arg(path)
                         .arg(line.number)
                         .arg(line.group, line.key, why);
            return false;
        };
        const QString &v = line.value;
        if (slot > 0) {
            QString why;
            if (!ApplySlotKey(st.testSlots, slot, line.number, line.key, v, &why)) return bad(why);
        } else if (line.group == "ports") {
            core::PortBinding binding;
            std::string why;
            if (!core::ParsePortBinding(v.toStdString(), &binding, &why))
                return bad(QString::fromStdString(why));
            st.ports[core::ComPortNumber(line.key.toStdString())] = binding;
        } else if (line.group == "station") {
            if (line.key == "name") {
                st.name = v;
            } else if (line.key == "operator") {
                st.operatorName = v;
            } else if (line.key == "settle_ms") {
                bool ok = false;
                st.settleMs = v.toInt(&ok);
                if (!ok || st.settleMs < 0 || st.settleMs > 60000)
                    return bad("takes milliseconds from 0 to 60000, got '" + v + "'");
            } else if (line.key == "silence_s") {
                bool ok = false;
                st.silenceS = v.toInt(&ok);
                if (!ok || st.silenceS < 1 || st.silenceS > 3600)
                    return bad("takes seconds from 1 to 3600, got '" + v + "'");
            } else if (line.key == "certificates") {
                if (v.isEmpty()) return bad("names no folder");
                st.certificatesDir = v;
            } else if (line.key == "profiles") {
                if (v.isEmpty()) return bad("names no folder");
                st.profilesDir = v;
            } else if (line.key == "profile") {
                QString why;
                if (!ValidProfileName(v, &why)) return bad(why);
                st.profile = v;
            } else if (line.key == "auto_start") {
                if (v != "true" && v != "false") return bad("takes true or false, got '" + v + "'");
                st.autoStart = v == "true";
            } else if (line.key == "locked") {
                if (v != "true" && v != "false") return bad("takes true or false, got '" + v + "'");
                st.locked = v == "true";
                lockedLine = line.number;
            } else if (line.key == "engineers") {
                if (!IsGroupName(v)) return bad("takes the name of a Unix group, got '" + v + "'");
                st.engineers = v;
            } else if (line.key == "unlock_minutes") {
                bool ok = false;
                st.unlockMinutes = v.toInt(&ok);
                if (!ok || st.unlockMinutes < 1 || st.unlockMinutes > 1440)
                    return bad("takes minutes from 1 to 1440, got '" + v + "'");
            } else if (line.key == "sign_in" || line.key == "scan") {
                StationSettings::Ask ask;
                if (!ParseAsk(v, &ask))
                    return bad("takes required, optional or off, got '" + v + "'");
                (line.key == "scan" ? st.scan : st.signIn) = ask;
            } else if (line.key == "operators") {
                if (v.isEmpty()) return bad("names no file");
                st.operatorsFile = v;
            } else if (line.key == "sign_out_minutes") {
                // A fraction is taken (0.5: half a minute), in whole seconds.
                static const QRegularExpression number("^[0-9]{1,4}(\\.[0-9]{1,2})?$");
                const double minutes = v.toDouble();
                if (!number.match(v).hasMatch() || minutes > 1440)
                    return bad("takes minutes from 0 (never) to 1440, got '" + v + "'");
                st.signOutSeconds = int(minutes * 60 + 0.5);
            }
        } else if (line.group == "results") {
            st.resultsUrl = v;
        } else if (line.group == "cfx") {
            QString why;
            if (!ApplyCfxKey(&st.cfx, line.key, v, &why)) return bad(why);
        } else if (line.group == "eeprom" && line.key == "wait_s") {
            bool ok = false;
            st.eepromWaitS = v.toInt(&ok);
            if (!ok || st.eepromWaitS < 1 || st.eepromWaitS > 3600)
                return bad("takes seconds from 1 to 3600, got '" + v + "'");
        } else if (line.group == "eeprom" && line.key == "exclusive") {
            if (v != "true" && v != "false") return bad("takes true or false, got '" + v + "'");
            st.eepromExclusive = v == "true";
        } else if (line.group == "eeprom") {
            auto &argv = line.key == "read" ? st.eepromRead : st.eepromWrite;
            if (!SplitWords(v, &argv)) return bad("unbalanced quote");
            if (argv.empty()) return bad("names no program");
        }
    }
    // Nobody could ever unlock a station locked without its engineers.
    if (st.locked && st.engineers.isEmpty()) {
        *error = QString("%1:%2: [station] locked: needs [station] engineers=GROUP, the Unix group "
                         "that may unlock the station")
                     .arg(path)
                     .arg(lockedLine);
        return false;
    }
    if (!CheckSlots(st.testSlots, path, error)) return false;
    // A profile is found in the profiles folder: naming one without it
    // would leave the station without the plan it was meant to have.
    if (st.profilesDir.isEmpty()) {
        for (const Line &line : scanned.lines)
            if (line.kind == Line::kKey && line.key == "profile" &&
                (line.group == "station" || SlotGroupNumber(line.group) > 0)) {
                *error = QString("%1:%2: [%3] profile: names a profile, but [station] profiles= "
                                 "names no folder of profiles")
                             .arg(path)
                             .arg(line.number)
                             .arg(line.group);
                return false;
            }
    }
    *settings = std::move(st);
    return true;
}

// Every setting as "[group] key" and its text, for saying which one a save
// would change.
std::vector<std::pair<QString, QString>> Entries(const StationSettings &s) {
    auto words = [](const std::vector<std::string> &argv) {
        QStringList list;
        for (const std::string &w : argv) list << "'" + QString::fromStdString(w) + "'";
        return list.join(' ');
    };
    std::vector<std::pair<QString, QString>> entries;
    for (int n = 1; n <= core::kComPortCount; ++n) {
        const auto it = s.ports.find(n);
        entries.emplace_back("[ports] " + QString::fromStdString(core::ComPortName(n)),
                             it == s.ports.end()
                                 ? QString("(none)")
                                 : QString::fromStdString(core::FormatPortBinding(it->second)));
    }
    entries.emplace_back("[station] name", s.name);
    entries.emplace_back("[station] operator", s.operatorName);
    entries.emplace_back("[station] settle_ms", QString::number(s.settleMs));
    entries.emplace_back("[station] auto_start", s.autoStart ? "true" : "false");
    entries.emplace_back("[station] silence_s", QString::number(s.silenceS));
    entries.emplace_back("[station] profiles", s.profilesDir);
    entries.emplace_back("[station] profile", s.profile);
    entries.emplace_back("[station] certificates", s.certificatesDir);
    entries.emplace_back("[station] locked", s.locked ? "true" : "false");
    entries.emplace_back("[station] engineers", s.engineers);
    entries.emplace_back("[station] unlock_minutes", QString::number(s.unlockMinutes));
    entries.emplace_back("[station] sign_in", AskText(s.signIn));
    entries.emplace_back("[station] operators", s.operatorsFile);
    entries.emplace_back("[station] sign_out_minutes", QString::number(s.signOutSeconds / 60.0));
    entries.emplace_back("[station] scan", AskText(s.scan));
    entries.emplace_back("[results] url", s.resultsUrl);
    entries.emplace_back("[eeprom] read", words(s.eepromRead));
    entries.emplace_back("[eeprom] write", words(s.eepromWrite));
    entries.emplace_back("[eeprom] exclusive", s.eepromExclusive ? "true" : "false");
    entries.emplace_back("[eeprom] wait_s", QString::number(s.eepromWaitS));
    entries.emplace_back("[cfx] handle", s.cfx.handle);
    entries.emplace_back("[cfx] url", s.cfx.url);
    entries.emplace_back("[cfx] credentials", s.cfx.credentials);
    entries.emplace_back("[cfx] ca", s.cfx.ca);
    entries.emplace_back("[cfx] folder", s.cfx.folder);
    for (const auto &[n, slot] : s.testSlots)
        for (const auto &[key, binding] : {std::pair{"device", &slot.device}, {"connect", &slot.connect}})
            entries.emplace_back(QString("[slot%1] %2").arg(n).arg(key),
                                 QString::fromStdString(core::FormatPortBinding(*binding)));
    return entries;
}

QString Difference(const StationSettings &meant, const StationSettings &back) {
    const auto a = Entries(meant), b = Entries(back);
    for (std::size_t i = 0; i < a.size() && i < b.size(); ++i)
        if (a[i].second != b[i].second)
            return QString("%1 would read back as '%2', not '%3'")
                .arg(a[i].first, b[i].second, a[i].second);
    return "it would read back differently";  // a field Entries() does not show
}

QByteArray KeyLine(const QString &key, const QString &value) {
    return (key + '=' + FormatValue(value)).toUtf8();
}

// The file's text with [ports], [station] auto_start and the slots' device
// and connect changed to `meant`, line by line: a key whose value stays
// keeps its line, a changed one gets a new line in its place, a removed
// binding loses its line, and new keys go after the last key of their group
// (or into a new group at the end). A slot's two keys are always there.
QByteArray Edit(const Scanned &scanned, const StationSettings &meant) {
    struct OutLine {
        QByteArray text, end;
    };
    std::vector<OutLine> out;
    std::map<int, core::PortBinding> ports = meant.ports;
    const QString autoStart = meant.autoStart ? "true" : "false";
    bool autoStartWritten = false;
    int portsAt = -1, stationAt = -1;  // the line new keys of the group go after
    for (const Line &line : scanned.lines) {
        if (line.kind == Line::kKey && line.group == "ports") {
            const int n = core::ComPortNumber(line.key.toStdString());
            const auto it = ports.find(n);
            if (it == ports.end()) continue;  // no longer bound
            core::PortBinding now;
            const bool same = core::ParsePortBinding(line.value.toStdString(), &now, nullptr) &&
                              now == it->second;
            out.push_back({same ? line.text
                                : KeyLine(line.key, QString::fromStdString(
                                                        core::FormatPortBinding(it->second))),
                           line.end});
            ports.erase(it);
        } else if (const int slot = SlotGroupNumber(line.group);
                   line.kind == Line::kKey && slot > 0 && (line.key == "device" || line.key == "connect")) {
            const auto it = meant.testSlots.find(slot);
            const core::PortBinding *wanted =
                it == meant.testSlots.end() ? nullptr
                : line.key == "device"      ? &it->second.device
                                            : &it->second.connect;
            core::PortBinding now;
            const bool same = !wanted ||
                              (core::ParsePortBinding(line.value.toStdString(), &now, nullptr) &&
                               now == *wanted);
            out.push_back({same ? line.text
                                : KeyLine(line.key,
                                          QString::fromStdString(core::FormatPortBinding(*wanted))),
                           line.end});
        } else if (line.kind == Line::kKey && line.group == "station" && line.key == "auto_start") {
            out.push_back(
                {line.value == autoStart ? line.text : KeyLine(line.key, autoStart), line.end});
            autoStartWritten = true;
        } else {
            out.push_back({line.text, line.end});
        }
        if (line.kind != Line::kOther && line.group == "ports") portsAt = int(out.size()) - 1;
        if (line.kind != Line::kOther && line.group == "station") stationAt = int(out.size()) - 1;
    }
    const QByteArray eol = scanned.lineEnd;
    std::vector<QByteArray> newPorts;
    for (const auto &[n, b] : ports)
        newPorts.push_back(
            KeyLine(QString::fromStdString(core::ComPortName(n)),
                    QString::fromStdString(core::FormatPortBinding(b))));
    std::vector<QByteArray> newStation;
    if (!autoStartWritten && meant.autoStart)
        newStation.push_back(KeyLine("auto_start", autoStart));

    // Into groups that are there, the later place first so that the earlier
    // one stays where it is; groups that are not there go at the end.
    std::vector<std::pair<int, std::vector<QByteArray> *>> places;
    std::vector<std::pair<QByteArray, std::vector<QByteArray> *>> appended;
    for (auto [at, lines, name] : {std::tuple{portsAt, &newPorts, QByteArray("[ports]")},
                                   std::tuple{stationAt, &newStation, QByteArray("[station]")}}) {
        if (lines->empty()) continue;
        if (at >= 0)
            places.emplace_back(at, lines);
        else
            appended.emplace_back(name, lines);
    }
    std::sort(places.begin(), places.end(), [](auto &a, auto &b) { return a.first > b.first; });
    for (const auto &[at, lines] : places) {
        std::vector<OutLine> insert;
        for (const QByteArray &l : *lines) insert.push_back({l, eol});
        out.insert(out.begin() + at + 1, insert.begin(), insert.end());
    }
    for (const auto &[name, lines] : appended) {
        if (!out.empty() && !out.back().text.trimmed().isEmpty())
            out.push_back({QByteArray(), eol});
        out.push_back({name, eol});
        for (const QByteArray &l : *lines) out.push_back({l, eol});
    }
    QByteArray text;
    for (std::size_t i = 0; i < out.size(); ++i)
        text += out[i].text + (out[i].end.isEmpty() && i + 1 < out.size() ? eol : out[i].end);
    return text;
}

// The file a link leads to, through any number of links, as QSaveFile
// resolves it; `path` itself when it is no link.
QString LinkTarget(const QString &path) {
    QFileInfo info(path);
    for (int depth = 0; depth < 40 && info.isSymLink(); ++depth) info.setFile(info.symLinkTarget());
    return info.filePath();
}

enum class FileRead { kRead, kMissing, kFailed };

// The whole file at `path`: kMissing only when there is no such file (not
// when a link leads nowhere); a folder, a file without read permission or
// one much too large fails with the reason in *error.
FileRead ReadFileBytes(const QString &path, QByteArray *bytes, QString *error,
                       const QString &what = "station file") {
    const QByteArray name = QFile::encodeName(path);
    bytes->clear();
    // O_NONBLOCK: a FIFO named by mistake must not hang the start.
    const int fd = ::open(name.constData(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
    if (fd < 0) {
        const int err = errno;
        struct stat st {};
        if (err == ENOENT && ::lstat(name.constData(), &st) == 0) {
            *error = QString("%1: a link to %2, which is not there")
                         .arg(path, QFileInfo(path).symLinkTarget());
            return FileRead::kFailed;
        }
        if (err == ENOENT) {
            *error = QString("%1: no such %2").arg(path, what);
            return FileRead::kMissing;
        }
        *error = QString("%1: cannot read the %2: %3")
                     .arg(path, what, QString::fromLocal8Bit(std::strerror(err)));
        return FileRead::kFailed;
    }
    struct stat st {};
    QString why;
    if (::fstat(fd, &st) != 0)
        why = QString::fromLocal8Bit(std::strerror(errno));
    else if (S_ISDIR(st.st_mode))
        why = "it is a folder";
    else if (!S_ISREG(st.st_mode))
        why = "not a regular file";
    else if (st.st_size > kMaxFileBytes)
        why = "much too large for a " + what;
    QByteArray data;
    while (why.isEmpty()) {
        char buffer[8192];
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) why = QString::fromLocal8Bit(std::strerror(errno));
        if (n <= 0) break;
        data.append(buffer, n);
        if (data.size() > kMaxFileBytes) why = "much too large for a " + what;
    }
    ::close(fd);
    if (!why.isEmpty()) {
        *error = QString("%1: cannot read the %2: %3").arg(path, what, why);
        return FileRead::kFailed;
    }
    *bytes = std::move(data);
    return FileRead::kRead;
}

// Copies that saves of earlier versions made beside the file and left when
// they were killed (".station-Ab12Cd.ini" and its ".lock"): nothing writes
// such names any more, so each one is stale once it is older than the save
// lock held now (`lockPath`). Only this user's own are removed: a folder
// shared with others may hold theirs, which are theirs to clear.
void RemoveLeftovers(const QString &folder, const QString &lockPath) {
    static const QRegularExpression leftover(
        R"(^\.station-[A-Za-z0-9]{6}\.ini(\.lock(\.rmlock)?|\.[A-Za-z0-9]{6})?$)");
    struct stat lock;
    if (::stat(QFile::encodeName(lockPath).constData(), &lock) != 0) return;
    const auto older = [&](const struct stat &st) {
        return st.st_mtim.tv_sec < lock.st_mtim.tv_sec ||
               (st.st_mtim.tv_sec == lock.st_mtim.tv_sec && st.st_mtim.tv_nsec < lock.st_mtim.tv_nsec);
    };
    const QDir dir(folder);
    for (const QString &name :
         dir.entryList({".station-*"}, QDir::Files | QDir::Hidden | QDir::System)) {
        if (!leftover.match(name).hasMatch()) continue;
        const QByteArray file = QFile::encodeName(dir.filePath(name));
        struct stat st;
        if (::lstat(file.constData(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid() &&
            older(st))
            ::unlink(file.constData());
    }
}

}  // namespace

QString DefaultStationFilePath() {
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) +
           "/cabletest/station.ini";
}

bool ParseStationText(const QByteArray &text, const QString &path, StationSettings *settings,
                      QString *error) {
    Scanned scanned;
    return Scan(text, path, &scanned, error) && Apply(scanned, path, settings, error);
}

bool LoadStationFile(const QString &path, StationSettings *settings, QString *error) {
    QByteArray bytes;
    switch (ReadFileBytes(path, &bytes, error)) {
        case FileRead::kRead:
            break;
        case FileRead::kMissing:
            // Only the default file may be missing: a station that has none
            // yet. A file named with --config is meant to be there.
            if (QDir::cleanPath(path) != QDir::cleanPath(DefaultStationFilePath())) return false;
            break;
        case FileRead::kFailed:
            return false;
    }
    return ParseStationText(bytes, path, settings, error);
}

namespace {

template <class Map, class Key>
std::optional<typename Map::mapped_type> Entry(const Map &map, const Key &key) {
    const auto it = map.find(key);
    if (it == map.end()) return std::nullopt;
    return it->second;
}

// What a window changed (`settings` against `loaded`, the file as it read
// it), carried into `meant` (the file as it is now). A key the file changed
// meanwhile to something else is a conflict: its name goes to *conflicts.
void MergeChanges(const StationSettings &loaded, const StationSettings &settings,
                  StationSettings *meant, QStringList *conflicts) {
    std::set<int> numbers;
    const StationSettings &file = *meant;
    for (const auto *map : {&loaded.ports, &settings.ports, &file.ports})
        for (const auto &entry : *map) numbers.insert(entry.first);
    for (int n : numbers) {
        const auto was = Entry(loaded.ports, n), want = Entry(settings.ports, n),
                   now = Entry(meant->ports, n);
        if (want == was) continue;
        if (now != was && now != want) {
            *conflicts << QString("[ports] COM%1").arg(n);
        } else if (want) {
            meant->ports[n] = *want;
        } else {
            meant->ports.erase(n);
        }
    }
    if (settings.autoStart != loaded.autoStart) meant->autoStart = settings.autoStart;
    const auto ports = [](const SlotSettings &s) { return std::pair(s.device, s.connect); };
    for (const auto &[n, slot] : settings.testSlots) {
        const auto was = Entry(loaded.testSlots, n);
        if (was && ports(*was) == ports(slot)) continue;
        const auto it = meant->testSlots.find(n);
        if (it == meant->testSlots.end()) {
            *conflicts << QString("[slot%1] (no longer in the file)").arg(n);
        } else if (was && ports(it->second) != ports(*was) && ports(it->second) != ports(slot)) {
            *conflicts << QString("[slot%1] device and connect").arg(n);
        } else {
            it->second.device = slot.device;
            it->second.connect = slot.connect;
        }
    }
}

bool Save(const QString &path, const StationSettings *loaded, const StationSettings &settings,
          QString *error) {
    auto fail = [&](const QString &why) {
        *error = QString("%1: %2").arg(path, why);
        return false;
    };
    // A link is kept a link: the file it leads to is replaced.
    const QString target = LinkTarget(path);
    const QString folder = QFileInfo(target).absolutePath();
    std::string failed;
    if (const int err = plat::MakeFolders(QFile::encodeName(folder).toStdString(), &failed))
        return fail(QString("cannot create the folder %1: %2")
                        .arg(QFile::decodeName(failed.c_str()), QString::fromLocal8Bit(std::strerror(err))));

    // One save at a time reads, edits and replaces the file. A lock left by
    // a save that was killed is stale once its process is gone, and is taken
    // over.
    QLockFile lock(target + ".lock");
    if (!lock.tryLock(5000)) {
        switch (lock.error()) {
            case QLockFile::LockFailedError:
                return fail("another program is saving it (" + target + ".lock)");
            case QLockFile::PermissionError:
                return fail("cannot create " + target + ".lock: Permission denied");
            default:
                return fail("cannot create " + target + ".lock");
        }
    }
    RemoveLeftovers(folder, target + ".lock");

    QByteArray old;
    if (ReadFileBytes(target, &old, error) == FileRead::kFailed) return false;
    Scanned scanned;
    StationSettings current;
    if (!Scan(old, path, &scanned, error) || !Apply(scanned, path, &current, error)) return false;
    StationSettings meant = current;
    if (loaded) {
        QStringList conflicts;
        MergeChanges(*loaded, settings, &meant, &conflicts);
        if (!conflicts.isEmpty())
            return fail("not saved, the file is unchanged: " + conflicts.join(", ") +
                        " changed in the file since it was read; open the window again");
    } else {
        meant.ports = settings.ports;
        meant.autoStart = settings.autoStart;
        // A slot's ports, for each slot the file has.
        for (auto &[n, slot] : meant.testSlots)
            if (const auto it = settings.testSlots.find(n); it != settings.testSlots.end()) {
                slot.device = it->second.device;
                slot.connect = it->second.connect;
            }
    }

    // The new text is read back with the loader before it replaces anything.
    const QByteArray text = Edit(scanned, meant);
    StationSettings back;
    QString why;
    if (!ParseStationText(text, path, &back, &why)) {
        // The loader names the line of the new text; only the key matters here.
        const qsizetype bracket = why.indexOf(": [");
        return fail("not saved, the file is unchanged: the new text would not load: " +
                    (bracket >= 0 ? why.mid(bracket + 2) : why));
    }
    if (!(back == meant))
        return fail("not saved, the file is unchanged: " + Difference(meant, back));

    QSaveFile file(target);
    if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size() || !file.commit())
        return fail(file.errorString());
    return true;
}

}  // namespace

bool SaveStationFile(const QString &path, const StationSettings &settings, QString *error) {
    return Save(path, nullptr, settings, error);
}

bool SaveStationFile(const QString &path, const StationSettings &loaded,
                     const StationSettings &settings, QString *error) {
    return Save(path, &loaded, settings, error);
}

bool StationFileCanHold(const core::PortBinding &binding, core::PortBinding *asRead, QString *why) {
    const QString text = QString::fromStdString(core::FormatPortBinding(binding));
    QString value, reason;
    std::string parseWhy;
    if (!ParseValue(FormatValue(text), &value, &reason) || value != text) {
        *why = reason.isEmpty() ? "its text changes when written" : reason;
        return false;
    }
    if (!core::ParsePortBinding(value.toStdString(), asRead, &parseWhy)) {
        *why = QString::fromStdString(parseWhy);
        return false;
    }
    return true;
}

bool ParsePortOverride(const std::string &argument, std::map<int, core::PortBinding> *ports,
                       std::string *error) {
    const std::size_t eq = argument.find('=');
    const std::string name = argument.substr(0, eq);
    const int n = core::ComPortNumber(name);
    if (eq == std::string::npos || n == 0) {
        *error = "--port takes COMn=BINDING with n from 1 to 9, got '" + argument + "'";
        return false;
    }
    core::PortBinding binding;
    std::string why;
    if (!core::ParsePortBinding(argument.substr(eq + 1), &binding, &why)) {
        *error = "--port " + argument + ": " + why;
        return false;
    }
    (*ports)[n] = binding;
    return true;
}

bool ReadStrictIni(const QString &path, const QString &what, const char *group,
                   const std::vector<const char *> &keys, QByteArray *bytes,
                   std::vector<IniEntry> *entries, QString *error, const char *openGroup) {
    if (ReadFileBytes(path, bytes, error, what) != FileRead::kRead) return false;
    const GroupKeys only{group, keys};
    Scanned scanned;
    if (!Scan(*bytes, path, &scanned, error, &only, openGroup)) return false;
    entries->clear();
    for (const Line &line : scanned.lines)
        if (line.kind == Line::kKey)
            entries->push_back({line.number, line.key, line.value, line.group});
    return true;
}
