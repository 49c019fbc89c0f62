#include "report.h"

#include <sys/stat.h>
#include <unistd.h>

#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <cerrno>
#include <filesystem>

#include "testplan.h"
#include "textfile.h"
#include "timetext.h"

namespace run {

namespace {

QString Text(const std::string &text) {
    return QString::fromStdString(text);
}

QJsonObject FaultJson(const core::TransferFault &fault) {
    QJsonObject f{{"direction", core::TransferDirectionName(fault.direction)},
                  {"attempt", fault.attempt},
                  {"bytes_written", fault.written},
                  {"bytes_received", fault.received}};
    // A negative offset means no differing byte is known, so the three keys are left out rather
    // than filled with made-up numbers.
    if (fault.offset >= 0) {
        f.insert("first_difference", fault.offset);
        f.insert("expected", fault.expectedByte);
        // A negative value becomes null, which keeps "no byte" apart from a received byte of 0.
        f.insert("received", fault.receivedByte < 0 ? QJsonValue() : fault.receivedByte);
    }
    return f;
}

}  // namespace

QJsonObject MeasurementJson(const core::Measurement &m) {
    QJsonObject o{{"name", Text(m.name)},
                  {"value", m.value},
                  {"unit", Text(m.unit)},
                  {"outcome", core::MeasurementOutcomeName(m.outcome)}};
    if (m.limits) {
        QJsonObject l;
        const auto put = [&l](const char *key, const std::optional<double> &v) {
            if (v) l.insert(key, *v);
        };
        put("low", m.limits->low);
        put("high", m.limits->high);
        put("marginal_low", m.limits->marginalLow);
        put("marginal_high", m.limits->marginalHigh);
        o.insert("limits", l);
    }
    return o;
}

QJsonObject CableJson(const core::CableIdentity &c) {
    // An unknown part of the identity becomes null, not an empty string.
    auto text = [](const std::string &s) {
        return s.empty() ? QJsonValue(QJsonValue::Null) : QJsonValue(QString::fromStdString(s));
    };
    return {{"node", text(c.node)},
            {"id_path", text(c.idPath)},
            {"vid", text(c.vid)},
            {"pid", text(c.pid)},
            {"serial", text(c.serial)}};
}

QJsonObject PlanJson(const core::RunRecord &record) {
    QJsonObject o;
    if (record.profile) {
        const core::ProfileRecord &p = *record.profile;
        o["profile"] = QJsonObject{{"name", Text(p.name)},
                                   {"part_number", Text(p.partNumber)},
                                   {"revision", Text(p.revision)},
                                   {"sha256", Text(p.fileSha256)},
                                   {"image_sha256", Text(p.imageSha256)}};
    } else {
        o["profile"] = QJsonValue();
    }
    o["image_sha256"] = record.imageSha256.empty() ? QJsonValue() : Text(record.imageSha256);
    const core::RunPlan plan = core::PlanOf(record);
    o["plan"] = plan.full ? core::kPlanFullText : core::kPlanPartialText;
    if (!plan.full) {
        QJsonArray items, rows;
        for (int k : plan.itemsLeftOut) items.append(k);
        for (const std::string &r : plan.rowsLeftOut) rows.append(Text(r));
        QJsonObject left{{"items", items}, {"signals", rows}};
        if (plan.noImage) left["expected_image"] = true;
        if (plan.otherImage) left["other_image"] = true;
        o["left_out"] = left;
    }
    if (record.eepromNotCompared) o["eeprom"] = core::kEepromNotComparedText;
    return o;
}

QJsonObject ReportJson(const core::RunRecord &record) {
    QJsonArray items;
    for (const core::ItemRecord &item : record.items) {
        QJsonObject o{{"index", item.index},
                      {"name", QString::fromStdString(core::ItemShortName(item.index))},
                      {"caption", Text(item.idleCaption)},
                      {"result", core::ItemResultName(item.result)},
                      {"duration_ms", qint64(item.durationMs)},
                      {"last_caption", Text(item.lastCaption)},
                      {"reason", Text(item.reason)}};
        QJsonArray measurements;
        bool marginal = false;
        for (const core::Measurement &m : item.measurements) {
            measurements.append(MeasurementJson(m));
            marginal = marginal || m.outcome == core::MeasurementOutcome::Marginal;
        }
        o.insert("measurements", measurements);
        if (marginal) o.insert("marginal", true);
        if (!item.faults.empty()) {
            QJsonArray faults;
            for (const core::TransferFault &fault : item.faults) faults.append(FaultJson(fault));
            o.insert("transfer_faults", faults);
        }
        items.append(o);
    }
    auto port = [](const core::PortRecord &p) {
        return QJsonObject{{"name", Text(p.name)}, {"maps_to", Text(p.mapsTo)}};
    };
    QJsonArray optionItems, signalRows;
    for (int k : record.options.items) optionItems.append(k);
    for (const std::string &row : record.options.signalRows) signalRows.append(Text(row));
    QJsonObject report{{"program", Text(record.program)},
            {"version", Text(record.version)},
            {"run_id", Text(record.runId)},
            {"station", Text(record.station)},
            {"operator", Text(record.operatorName)},
            {"started", results::UtcText(record.started)},
            {"ended", results::UtcText(record.ended)},
            {"duration_ms", qint64(record.durationMs)},
            {"ports", QJsonObject{{"device", port(record.devicePort)},
                                  {"connect", port(record.connectPort)}}},
            {"simulated", record.simulated},
            {"fault_switches", Text(record.faultSwitches)},
            {"options", QJsonObject{{"items", optionItems},
                                    {"signals", signalRows},
                                    {"write_eeprom", record.options.writeEeprom},
                                    {"sound", record.options.sound}}},
            {"cable", record.cable ? QJsonValue(CableJson(*record.cable)) : QJsonValue()},
            {"verdict", record.verdict ? core::VerdictName(*record.verdict) : ""},
            {"items", items}};
    // A run of a station's slot, and why a run has no verdict of its own.
    if (record.slot > 0)
        report["slot"] = QJsonObject{{"number", record.slot}, {"name", Text(record.slotName)}};
    if (!record.reason.empty()) report["reason"] = Text(record.reason);
    // The signed-in operator, and the label check: an item of its own,
    // beside the six.
    if (!record.operatorId.empty()) report["operator_id"] = Text(record.operatorId);
    if (!record.label.empty())
        report["label"] = QJsonObject{
            {"text", Text(record.label)},
            {"serial", Text(record.labelSerial)},
            {"result", core::ItemResultName(record.labelReason.empty() ? core::ItemResult::Passed
                                                                       : core::ItemResult::Failed)},
            {"reason", Text(record.labelReason)}};
    const QJsonObject tested = PlanJson(record);
    for (auto it = tested.begin(); it != tested.end(); ++it) report.insert(it.key(), it.value());
    return report;
}

bool WriteReport(const QString &path, const QJsonObject &report, bool append, QString *error) {
    const QJsonDocument doc(report);
    // A regular file is replaced whole, so that the old report stays whole if
    // this one fails; an appended line, or anything that is not a regular file
    // (a pipe, a device), is written in place.
    const QFileInfo info(path);
    if (append || (info.exists() && !info.isFile())) {
        QFile file(path);
        // An appended report is compact and ends in a line feed, so the file holds one JSON object
        // per line. A single report is indented.
        const QByteArray bytes = append ? doc.toJson(QJsonDocument::Compact) + '\n' : doc.toJson();
        // QFile buffers its writes, so a full disk may show only at the flush. The chain stops at
        // the first step that fails, and errorString() then describes that step.
        if (!file.open(append ? QIODevice::Append : QIODevice::WriteOnly) ||
            file.write(bytes) != bytes.size() || !file.flush()) {
            *error = file.errorString();
            return false;
        }
        return true;
    }
    std::string reason;
    if (!plat::SaveTextFile(path.toStdString(), doc.toJson().toStdString(), &reason)) {
        *error = QString::fromStdString(reason);
        return false;
    }
    return true;
}

// A regular file (or a new one) is replaced through a temporary file beside
// it, so its folder must let us create one; an appended report, or one that
// is not a regular file, is written in place.
bool CanWriteReport(const std::string &path, bool append) {
    struct stat st {};
    const bool exists = ::stat(path.c_str(), &st) == 0;
    // ENOENT only means a new file. After another error, such as a folder that may not be
    // searched, errno still holds the cause when this returns false.
    if (!exists && errno != ENOENT) return false;
    if (exists && S_ISDIR(st.st_mode)) {
        // stat() succeeded, so errno has to be set by hand to give the reason.
        errno = EISDIR;
        return false;
    }
    // Writing in place needs write permission on the file itself and none on its folder. A file
    // that doesn't exist yet goes on to the folder check even when appending, since it has to be
    // created.
    if (exists && (append || !S_ISREG(st.st_mode))) return ::access(path.c_str(), W_OK) == 0;
    // Links are resolved first, so that the folder checked is the one that holds the real file:
    // for a link to /data/r.json it is /data. The weak form accepts a last part that doesn't exist
    // yet.
    const std::filesystem::path target =
        std::filesystem::weakly_canonical(std::filesystem::absolute(path));
    const std::string folder = target.parent_path().string();
    // Creating a file in a folder takes both write and search permission on it.
    return ::access(folder.empty() ? "." : folder.c_str(), W_OK | X_OK) == 0;
}

void ReportFileWriter::RunEnded(bool, bool) {
    QString reason;
    // A failed write raises no error to the run; it sets the flag, and the message is sent only if
    // a receiver was given.
    if (WriteReport(Path, Report, Append, &reason)) return;
    Failed = true;
    if (Tell) Tell(QString("Cannot write report %1: %2").arg(Path, reason));
}

}  // namespace run
