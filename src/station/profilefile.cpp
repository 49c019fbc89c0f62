#include "profilefile.h"

#include <QDir>
#include <QFileInfo>
#include <algorithm>
#include <map>

#include "eepromtext.h"
#include "measurementlimits.h"
#include "planlists.h"
#include "stationfile.h"
#include "testplan.h"
#include "textfile.h"

namespace {

const std::vector<const char *> kProfileKeys{"part_number", "revision", "description",  "items",
                                             "signals",     "eeprom",   "write_eeprom", "match",
                                             "retests",     "label",    "serial_from"};
// The keys without which a profile does not say what it tests.
const char *const kRequired[] = {"part_number", "revision", "items", "signals"};

}  // namespace

bool ValidProfileName(const QString &name, QString *why) {
    const bool ok = !name.isEmpty() && name.size() <= 64 && !name.startsWith('.') &&
                    std::all_of(name.begin(), name.end(), [](QChar c) {
                        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                               (c >= '0' && c <= '9') || c == '.' || c == '_' || c == '-';
                    });
    if (!ok)
        *why = "a profile's name is its file's name without .ini: 1 to 64 letters, digits, '.', "
               "'_' and '-', not starting with '.', got '" + name + "'";
    return ok;
}

QString ProfilesFolder(const QString &stationPath, const StationSettings &settings) {
    if (settings.profilesDir.isEmpty()) return {};
    if (QDir::isAbsolutePath(settings.profilesDir)) return QDir::cleanPath(settings.profilesDir);
    return QDir::cleanPath(QFileInfo(stationPath).absoluteDir().filePath(settings.profilesDir));
}

bool LoadProfile(const QString &path, core::Profile *profile, QString *error) {
    QByteArray bytes;
    std::vector<IniEntry> entries;
    if (!ReadStrictIni(path, "profile", "profile", kProfileKeys, &bytes, &entries, error, "limits"))
        return false;
    core::Profile p;
    p.name = QFileInfo(path).completeBaseName().toStdString();
    p.fileSha256 = core::Sha256Hex(bytes.toStdString());
    std::map<QString, int> lines;
    for (const IniEntry &e : entries) {
        auto bad = [&](const QString &why) {
            *error = QString("%1:%2: [%3] %4: %5").arg(path).arg(e.line).arg(e.group, e.key, why);
            return false;
        };
        const std::string v = e.value.toStdString();
        std::string why;
        if (e.group == "limits") {
            core::LimitRule rule;
            rule.pattern = e.key.toStdString();
            if (!core::ValidLimitPattern(rule.pattern, &why) ||
                !core::ParseLimitText(v, &rule.limits, &why))
                return bad(QString::fromStdString(why));
            p.limits.push_back(std::move(rule));
            continue;
        }
        lines[e.key] = e.line;
        if (e.key == "part_number" || e.key == "revision") {
            if (v.empty()) return bad("is empty; a record names the product by it");
            (e.key == "part_number" ? p.partNumber : p.revision) = v;
        } else if (e.key == "description") {
            p.description = v;
        } else if (e.key == "items") {
            if (!core::ParseItemList(v, &p.items, &why)) return bad(QString::fromStdString(why));
        } else if (e.key == "signals") {
            if (!core::ParseSignalList(v, &p.signalRows, &why))
                return bad(QString::fromStdString(why));
        } else if (e.key == "write_eeprom") {
            if (v != "true" && v != "false") return bad("takes true or false, got '" + e.value + "'");
            p.writeEeprom = v == "true";
        } else if (e.key == "match") {
            core::UsbMatch m;
            if (!core::ParseUsbMatch(v, &m, &why)) return bad(QString::fromStdString(why));
            p.match = m;
        } else if (e.key == "retests") {
            bool ok = false;
            p.retests = e.value.toInt(&ok);
            if (!ok || p.retests < 0 || p.retests > 100)
                return bad("takes a whole number of NG runs from 0 (no limit) to 100, got '" +
                           e.value + "'");
        } else if (e.key == "label") {
            if (!core::CheckLabelPattern(v, &why)) return bad(QString::fromStdString(why));
            p.labelPattern = v;
        } else if (e.key == "serial_from") {
            if (!core::ParseSerialSource(v, int(core::kRomSize), &p.serialFrom, &why))
                return bad(QString::fromStdString(why));
        } else if (e.key == "eeprom") {
            if (v.empty()) return bad("names no file");
            p.eepromFile = v;
            const QString file = QFileInfo(path).absoluteDir().filePath(e.value);
            std::string text;
            if (!plat::LoadTextFile(file.toStdString(), &text, &why))
                return bad(QString::fromStdString(why));
            // The content window's own check of a write, and its own text.
            p.expectedImage = core::ContentText(core::SplitLines(text));
            const std::size_t at = core::FormatErrorAt(p.expectedImage);
            if (at != std::string::npos) {
                const auto line = 1 + std::count(p.expectedImage.begin(),
                                                 p.expectedImage.begin() + std::ptrdiff_t(at), '\n');
                QString note = QString("%1 line %2: %3").arg(file).arg(line).arg(core::kEepromFormatErrorText);
                if (core::CountPairs(p.expectedImage) > core::kRomSize)
                    note += QString(" (more than %1 pairs)").arg(core::kRomSize);
                return bad(note);
            }
            if (core::CountPairs(p.expectedImage) == 0)
                return bad(file + " holds no EEPROM pairs; an empty image compares nothing");
            p.imageSha256 = core::Sha256Hex(p.expectedImage);
        }
    }
    for (const char *key : kRequired)
        if (!lines.count(key)) {
            *error = QString("%1: [profile] %2: missing; a profile says what it tests").arg(path, key);
            return false;
        }
    auto atKey = [&](const char *key, const QString &why) {
        *error = QString("%1:%2: [profile] %3: %4").arg(path).arg(lines[key]).arg(key, why);
        return false;
    };
    if (p.items.count(core::kEepromItem) && p.expectedImage.empty())
        return atKey("items", "holds 5 (EEPROM content), but no eeprom= names the expected image");
    if (lines.count("serial_from") && p.labelPattern.empty())
        return atKey("serial_from",
                     "says where a label's serial number is checked, but no "
                     "label= reads one");
    if (p.writeEeprom && p.expectedImage.empty())
        return atKey("write_eeprom", "is true, but no eeprom= names the image to write");
    *profile = std::move(p);
    return true;
}

bool LoadProfileNamed(const QString &folder, const QString &name, core::Profile *profile,
                      QString *error) {
    QString why;
    if (!ValidProfileName(name, &why)) {
        *error = "profile " + why;
        return false;
    }
    const QString path = QDir(folder).filePath(name + ".ini");
    if (!QFileInfo::exists(path)) {
        *error = QString("no profile %1 in %2 (no %3)").arg(name, folder, path);
        return false;
    }
    return LoadProfile(path, profile, error);
}

bool ListProfiles(const QString &folder, std::vector<core::Profile> *profiles,
                  std::vector<QString> *errors, QString *error) {
    const QDir dir(folder);
    if (!dir.exists()) {
        *error = QString("%1: no such folder of profiles").arg(folder);
        return false;
    }
    profiles->clear();
    errors->clear();
    for (const QString &file : dir.entryList({"*.ini"}, QDir::Files, QDir::Name)) {
        core::Profile p;
        QString why;
        if (!ValidProfileName(QFileInfo(file).completeBaseName(), &why))
            errors->push_back(dir.filePath(file) + ": " + why);
        else if (LoadProfile(dir.filePath(file), &p, &why))
            profiles->push_back(std::move(p));
        else
            errors->push_back(why);
    }
    return true;
}

core::ProfileRecord ProfileRecordOf(const core::Profile &p) {
    core::ProfileRecord r;
    r.name = p.name;
    r.partNumber = p.partNumber;
    r.revision = p.revision;
    r.fileSha256 = p.fileSha256;
    r.imageSha256 = p.imageSha256;
    r.items.assign(p.items.begin(), p.items.end());
    for (const core::SignalRow &row : core::kSignalRows)
        if (p.signalRows.count(row.name)) r.signalRows.push_back(row.name);
    return r;
}
