#include "startupchecks.h"

#include <QString>
#include <algorithm>

#include "eepromtext.h"
#include "textfile.h"

bool CheckExpectedImage(const Options &o, const Station &station, std::string *error) {
    if (o.eepromText.empty() || station.file.testSlots.empty()) return true;
    std::string bytes, why;
    if (!plat::LoadTextFile(o.eepromText, &bytes, &why)) {
        *error = "--eeprom-text: " + why;
        return false;
    }
    // The text the window's write and compare read, lines ended by CR LF as
    // the file's are.
    const std::string text = core::ContentText(core::SplitLines(bytes));
    const std::size_t at = core::FormatErrorAt(text);
    if (at == std::string::npos) return true;
    const auto line = 1 + std::count(text.begin(), text.begin() + std::ptrdiff_t(at), '\n');
    *error = "--eeprom-text " + o.eepromText + " line " + std::to_string(line) +
             ": EEPROM Data format error!";
    if (core::CountPairs(text) > core::kRomSize)
        *error += " (more than " + std::to_string(core::kRomSize) + " pairs)";
    return false;
}

bool CheckRunIdFree(const Options &o, const results::RecorderConfig &results, std::string *error) {
    if (o.runId.empty()) return true;
    results::ResultsRecorder recorder(results);
    const QString id = QString::fromStdString(o.runId);
    bool stored = false;
    QString why;
    if (!recorder.HasRun(id, &stored, &why)) {
        *error = "cannot check --run-id " + o.runId + ": " + why.toStdString();
        return false;
    }
    if (stored) {
        *error = "--run-id " + o.runId + " is stored already in " + results.localPath.toStdString() +
                 "; a run needs an id of its own";
        return false;
    }
    return true;
}
