#include "resultsformat.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocale>
#include <algorithm>

#include "testplan.h"
#include "timetext.h"

namespace results {

namespace {

// This is the Unicode control category: the codes below U+0020, DEL, and U+0080 to U+009F, so a
// one-character CSI (U+009B) is caught as well as ESC.
bool IsControl(QChar c) { return c.category() == QChar::Other_Control; }

}  // namespace

QByteArray TableText(std::vector<QStringList> lines) {
    for (QStringList &line : lines)
        for (QString &cell : line) cell = TerminalText(cell);
    std::vector<qsizetype> width;
    for (const QStringList &line : lines)
        for (qsizetype c = 0; c < line.size(); ++c) {
            if (qsizetype(width.size()) <= c) width.push_back(0);
            width[c] = std::max(width[c], line[c].size());
        }
    QString out;
    for (const QStringList &line : lines) {
        QString text;
        for (qsizetype c = 0; c < line.size(); ++c)
            text += c + 1 < line.size() ? line[c].leftJustified(width[c] + 2) : line[c];
        while (text.endsWith(' ')) text.chop(1);
        out += text + "\n";
    }
    return out.toUtf8();
}

namespace {

QByteArray Table(std::vector<QStringList> lines) {
    return TableText(std::move(lines));
}

// The last record ends in CR LF too, and header cells take the same path through CsvField() as
// data.
QByteArray Csv(const std::vector<QStringList> &lines) {
    QString out;
    for (const QStringList &line : lines) {
        QStringList fields;
        for (const QString &field : line) fields << CsvField(field);
        out += fields.join(',') + "\r\n";
    }
    return out.toUtf8();
}

// Takes a fraction, not a percentage: 0.9167 gives "91.7 %".
QString Percent(double share) { return QString::number(share * 100.0, 'f', 1) + " %"; }

// Lists and summaries name an item by its short name.
QString ShortName(int item) { return QString::fromStdString(core::ItemShortName(item)); }

// "partial" for a run that left out part of its plan, else empty.
QString PlanCell(const RunRow &r) { return r.partialPlan ? core::kPlanPartialText : ""; }

}  // namespace

QString PartialLine(qint64 n) {
    return n == 1 ? QString("1 run with a partial plan is not counted")
                  : QString("%1 runs with a partial plan are not counted").arg(n);
}

// The match is case-sensitive. For an unknown name the result is false and *format keeps its
// value, so a default set by the caller survives.
bool ParseFormat(const QString &name, Format *format) {
    if (name == "table") *format = Format::Table;
    else if (name == "csv") *format = Format::Csv;
    else if (name == "json") *format = Format::Json;
    else return false;
    return true;
}

QString TerminalText(const QString &text) {
    QString out = text;
    for (QChar &c : out) {
        // This test has to come before IsControl(): tab, line feed and carriage return are control
        // characters too and would become U+FFFD. The two Unicode separators are not in that
        // category, so they are named here.
        if (c == '\t' || c == '\n' || c == '\r' || c == QChar::LineSeparator ||
            c == QChar::ParagraphSeparator)
            c = ' ';
        else if (IsControl(c))
            c = QChar::ReplacementCharacter;
    }
    return out;
}

std::string TerminalText(const std::string &text) {
    return TerminalText(QString::fromLocal8Bit(text)).toLocal8Bit().toStdString();
}

QString CsvField(const QString &text) {
    QString field = text;
    // Tab and line breaks stay as they are, since quoting can carry them in CSV; they are dealt
    // with below.
    for (QChar &c : field)
        if (IsControl(c) && c != '\t' && c != '\n' && c != '\r') c = QChar::ReplacementCharacter;
    // The apostrophe goes in before the quoting, so that it ends up inside the quotes: =1,2
    // becomes "'=1,2". Only the first character counts, so a stored text -5 becomes '-5 as well.
    if (!field.isEmpty() && QString("=+-@\t\r").contains(field[0])) field.prepend('\'');
    // A difference from trimmed() means white space at one of the ends. Inner quotes are doubled
    // before the outer ones are added: a"b becomes "a""b".
    if (field.contains(',') || field.contains('"') || field.contains('\n') || field.contains('\r') ||
        field != field.trimmed())
        field = '"' + field.replace("\"", "\"\"") + '"';
    return field;
}

namespace {

QString CsvLine(const QStringList &line) {
    QStringList fields;
    for (const QString &field : line) fields << CsvField(field);
    return fields.join(',') + "\r\n";
}

QStringList CsvCells(const RunRow &r) {
    const bool failed = r.failedItem >= 0;
    return {IsoLocalTime(r.started),
            IsoLocalTime(r.ended),
            QString::number(r.durationMs),
            r.station,
            r.operatorName,
            r.version,
            r.serial,
            core::VerdictName(r.verdict),
            failed ? QString::number(r.failedItem) : QString(),
            failed ? ShortName(r.failedItem) : QString(),
            r.failedStep,
            r.failedReason,
            r.runId,
            r.slot > 0 ? QString::number(r.slot) : QString(),
            r.slotName,
            r.partNumber,
            r.revision,
            PlanCell(r),
            r.operatorId,
            r.label};
}

// One run as an element of the JSON list: the object as QJsonDocument
// indents it, one level in.
QByteArray JsonElement(const RunRow &r) {
    QJsonObject o{{"run_id", r.runId},
                  {"started", UtcText(r.started)},
                  {"ended", UtcText(r.ended)},
                  {"duration_ms", r.durationMs},
                  {"station", r.station},
                  {"operator", r.operatorName},
                  {"version", r.version},
                  {"serial", r.serial},
                  {"verdict", core::VerdictName(r.verdict)}};
    if (r.failedItem >= 0)
        o.insert("failed", QJsonObject{{"item", r.failedItem},
                                       {"step", r.failedStep},
                                       {"reason", r.failedReason}});
    else if (!r.failedReason.isEmpty())
        o.insert("reason", r.failedReason);
    o.insert("slot", r.slot > 0 ? QJsonValue(QJsonObject{{"number", r.slot}, {"name", r.slotName}})
                                : QJsonValue());
    o.insert("part_number", r.partNumber.isEmpty() ? QJsonValue() : QJsonValue(r.partNumber));
    o.insert("revision", r.revision.isEmpty() ? QJsonValue() : QJsonValue(r.revision));
    if (r.partialPlan) o.insert("plan", core::kPlanPartialText);
    if (!r.operatorId.isEmpty()) o.insert("operator_id", r.operatorId);
    if (!r.label.isEmpty())
        o.insert("label",
                 QJsonObject{{"text", r.label}, {"result", r.labelFailed ? "failed" : "passed"}});
    QByteArray text = QJsonDocument(o).toJson(QJsonDocument::Indented);
    text.chop(1);  // its last line break
    QByteArray out = "    ";
    out.reserve(text.size() + 64);
    for (const char c : text) {
        out += c;
        if (c == '\n') out += "    ";
    }
    return out;
}

QStringList TableCells(const RunRow &r, bool withSlots, bool withParts) {
    QStringList cells{LocalText(r.started),
                      r.station,
                      r.operatorName,
                      r.serial.isEmpty() ? "-" : r.serial,
                      QString(core::VerdictName(r.verdict)) + (r.partialPlan ? " (partial)" : ""),
                      DurationText(r.durationMs),
                      r.failedItem >= 0 ? QString("%1: %2").arg(r.failedItem).arg(r.failedStep)
                      : r.labelFailed   ? QString("label")
                                        : "-",
                      r.runId};
    if (withParts)
        cells.insert(2, r.partNumber.isEmpty() ? "-" : r.partNumber + " rev " + r.revision);
    if (withSlots) cells.insert(2, r.slot > 0 ? QString::number(r.slot) : "-");
    for (QString &cell : cells) cell = TerminalText(cell);
    return cells;
}

// A piece of output goes out once it is this large.
constexpr qsizetype kPiece = 64 * 1024;

}  // namespace

RunsWriter::RunsWriter(Format format, std::function<bool(const QByteArray &)> out)
    : format_(format), out_(std::move(out)) {
    if (format_ == Format::Csv)
        buffer_ =
            CsvLine(
                {"started",     "ended",         "duration_ms", "station",     "operator",
                 "version",     "serial",        "verdict",     "failed_item", "failed_item_name",
                 "failed_step", "failed_reason", "run_id",      "slot",        "slot_name",
                 "part_number", "revision",      "plan",        "operator_id", "label"})
                .toUtf8();
    else if (format_ == Format::Json)
        buffer_ = "[";
}

bool RunsWriter::Add(const RunRow &row) {
    if (failed_) return false;
    ++count_;
    if (format_ == Format::Csv) {
        buffer_ += CsvLine(CsvCells(row)).toUtf8();
    } else if (format_ == Format::Json) {
        buffer_ += count_ == 1 ? "\n" : ",\n";
        buffer_ += JsonElement(row);
    } else if (!sized_) {
        // With the SLOT and PART cells until the window tells whether they stay.
        window_.push_back(TableCells(row, true, true));
        windowSlots_ = windowSlots_ || row.slot > 0;
        windowParts_ = windowParts_ || !row.partNumber.isEmpty();
        if (qsizetype(window_.size()) >= kTableWindow && !SizeTable()) return false;
    } else {
        TableLine(TableCells(row, withSlots_, withParts_));
    }
    return buffer_.size() < kPiece || Flush();
}

bool RunsWriter::SizeTable() {
    withSlots_ = windowSlots_;
    withParts_ = windowParts_;
    QStringList head{"STARTED", "STATION", "OPERATOR", "SERIAL", "VERDICT", "DURATION", "FAILED AT", "RUN"};
    if (withParts_) head.insert(2, "PART");
    if (withSlots_) head.insert(2, "SLOT");
    for (QStringList &cells : window_) {
        if (!withParts_) cells.removeAt(3);
        if (!withSlots_) cells.removeAt(2);
    }
    width_.clear();
    for (const QString &cell : head) width_.push_back(cell.size());
    for (const QStringList &cells : window_)
        for (qsizetype c = 0; c < cells.size(); ++c) width_[c] = std::max(width_[c], cells[c].size());
    sized_ = true;
    TableLine(head);
    for (const QStringList &cells : window_) {
        TableLine(cells);
        if (buffer_.size() >= kPiece && !Flush()) return false;
    }
    window_.clear();
    window_.shrink_to_fit();
    return true;
}

void RunsWriter::TableLine(const QStringList &line) {
    QString text;
    for (qsizetype c = 0; c < line.size(); ++c) {
        if (c + 1 == line.size()) text += line[c];
        // A cell wider than its column (past the first window) pushes the
        // rest of its line to the right, two blanks on.
        else if (line[c].size() > width_[c]) text += line[c] + "  ";
        else text += line[c].leftJustified(width_[c] + 2);
    }
    while (text.endsWith(' ')) text.chop(1);
    buffer_ += (text + "\n").toUtf8();
}

bool RunsWriter::Finish() {
    if (failed_) return false;
    if (format_ == Format::Json) {
        buffer_ += "\n]\n";
    } else if (format_ == Format::Table) {
        if (!sized_ && !SizeTable()) return false;
        buffer_ += QString("%1 run(s)\n").arg(count_).toUtf8();
    }
    return Flush();
}

bool RunsWriter::Flush() {
    if (failed_) return false;
    if (buffer_.isEmpty()) return true;
    failed_ = !out_(buffer_);
    buffer_.clear();
    return !failed_;
}

namespace {

QByteArray Collect(const std::vector<RunRow> &rows, Format format) {
    QByteArray all;
    RunsWriter writer(format, [&](const QByteArray &piece) {
        all += piece;
        return true;
    });
    for (const RunRow &r : rows) writer.Add(r);
    writer.Finish();
    return all;
}

}  // namespace

QByteArray RunsCsv(const std::vector<RunRow> &rows) { return Collect(rows, Format::Csv); }

QByteArray FormatRuns(const std::vector<RunRow> &rows, Format format) {
    return Collect(rows, format);
}

QByteArray FormatSummary(const Summary &s, Format format) {
    const std::optional<double> yield = s.FirstPassYield();
    if (format == Format::Json) {
        QJsonArray byItem, byStep;
        for (const ItemFailures &f : s.byItem)
            byItem.append(QJsonObject{{"item", f.item}, {"name", ShortName(f.item)}, {"count", f.count}});
        for (const StepFailures &f : s.byStep)
            byStep.append(QJsonObject{{"item", f.item}, {"step", f.step}, {"count", f.count}});
        QJsonObject o{{"runs", s.runs},
                      {"ok", s.ok},
                      {"ng", s.ng},
                      {"cancelled", s.cancelled},
                      {"cables", s.cables},
                      {"first_pass_ok", s.firstPassOk},
                      {"first_pass_yield", yield ? QJsonValue(*yield) : QJsonValue()},
                      {"failures_by_item", byItem},
                      {"failures_by_step", byStep},
                      {"partial_plan_runs", s.partialRuns}};
        if (!s.bySlot.empty()) {
            QJsonArray bySlot;
            for (const SlotYield &y : s.bySlot) {
                const std::optional<double> slotYield = y.FirstPassYield();
                bySlot.append(QJsonObject{
                    {"slot", y.slot},
                    {"name", y.name},
                    {"runs", y.runs},
                    {"ok", y.ok},
                    {"ng", y.ng},
                    {"cancelled", y.cancelled},
                    {"cables", y.cables},
                    {"first_pass_ok", y.firstPassOk},
                    {"first_pass_yield", slotYield ? QJsonValue(*slotYield) : QJsonValue()}});
            }
            o.insert("by_slot", bySlot);
        }
        return QJsonDocument(o).toJson(QJsonDocument::Indented);
    }
    if (format == Format::Csv) {
        // One column for each thing a figure can be of: an item, a step, a
        // slot; empty where it is not of one.
        std::vector<QStringList> lines{{"metric", "item", "step", "slot", "slot_name", "value"}};
        auto add = [&](const QString &metric, const QString &item, const QString &step,
                       const QString &slot, const QString &slotName, const QString &value) {
            lines.push_back({metric, item, step, slot, slotName, value});
        };
        add("runs", "", "", "", "", QString::number(s.runs));
        add("OK", "", "", "", "", QString::number(s.ok));
        add("NG", "", "", "", "", QString::number(s.ng));
        add("cancelled", "", "", "", "", QString::number(s.cancelled));
        add("cables", "", "", "", "", QString::number(s.cables));
        add("first_pass_ok", "", "", "", "", QString::number(s.firstPassOk));
        add("first_pass_yield", "", "", "", "", yield ? QString::number(*yield, 'f', 4) : QString());
        add("partial_plan_runs", "", "", "", "", QString::number(s.partialRuns));
        for (const ItemFailures &f : s.byItem)
            add("failures_by_item", QString::number(f.item), "", "", "", QString::number(f.count));
        for (const StepFailures &f : s.byStep)
            add("failures_by_step", QString::number(f.item), f.step, "", "", QString::number(f.count));
        for (const SlotYield &y : s.bySlot) {
            const std::optional<double> slotYield = y.FirstPassYield();
            const QString n = QString::number(y.slot);
            for (const auto &[metric, value] :
                 std::initializer_list<std::pair<const char *, QString>>{
                     {"slot_runs", QString::number(y.runs)},
                     {"slot_ok", QString::number(y.ok)},
                     {"slot_ng", QString::number(y.ng)},
                     {"slot_cables", QString::number(y.cables)},
                     {"slot_first_pass_ok", QString::number(y.firstPassOk)},
                     {"slot_first_pass_yield",
                      slotYield ? QString::number(*slotYield, 'f', 4) : QString()}})
                add(metric, "", "", n, y.name, value);
        }
        return Csv(lines);
    }
    QString out = QString("Runs: %1   OK: %2   NG: %3   cancelled: %4\n")
                      .arg(s.runs)
                      .arg(s.ok)
                      .arg(s.ng)
                      .arg(s.cancelled);
    out += yield ? QString("First-pass yield: %1 (%2 of %3 cables)\n")
                       .arg(Percent(*yield))
                       .arg(s.firstPassOk)
                       .arg(s.cables)
                 : QString("First-pass yield: - (no cable with a serial number)\n");
    if (s.partialRuns > 0) out += PartialLine(s.partialRuns) + "\n";
    QByteArray text = out.toUtf8();
    if (!s.bySlot.empty()) {
        text += "\nBy slot:\n";
        std::vector<QStringList> bySlot{{"  SLOT", "NAME", "RUNS", "OK", "NG", "FIRST-PASS YIELD"}};
        for (const SlotYield &y : s.bySlot) {
            const std::optional<double> slotYield = y.FirstPassYield();
            bySlot.push_back({"  " + QString::number(y.slot), TerminalText(y.name),
                             QString::number(y.runs), QString::number(y.ok), QString::number(y.ng),
                             slotYield ? QString("%1 (%2 of %3)")
                                             .arg(Percent(*slotYield))
                                             .arg(y.firstPassOk)
                                             .arg(y.cables)
                                       : QString("-")});
        }
        text += Table(bySlot);
    }
    text += "\nFailures by item (each NG run once, at its first failure):\n";
    std::vector<QStringList> items{{"  COUNT", "ITEM"}};
    for (const ItemFailures &f : s.byItem)
        items.push_back({"  " + QString::number(f.count), QString("%1 %2").arg(f.item).arg(ShortName(f.item))});
    text += s.byItem.empty() ? QByteArray("  none\n") : Table(items);
    text += "\nFailures by step (each NG run once, at its first failure):\n";
    std::vector<QStringList> steps{{"  COUNT", "ITEM", "STEP"}};
    for (const StepFailures &f : s.byStep)
        steps.push_back({"  " + QString::number(f.count), QString::number(f.item), f.step});
    text += s.byStep.empty() ? QByteArray("  none\n") : Table(steps);
    return text;
}

// The audit trail's list, apart from the lists of runs.
QByteArray FormatEvents(const std::vector<StoredEvent> &events, Format format) {
    auto text = [](const std::string &s) { return QString::fromStdString(s); };
    auto timeOf = [](const core::AuditEvent &e) { return ToDateTime(e.time); };
    if (format == Format::Json) {
        QJsonArray list;
        for (const StoredEvent &s : events) {
            const core::AuditEvent &e = s.event;
            list.append(QJsonObject{{"event_id", text(e.eventId)},
                                    {"time", UtcText(timeOf(e))},
                                    {"station", text(e.station)},
                                    {"slot", e.slot > 0 ? QJsonValue(e.slot) : QJsonValue()},
                                    {"user", text(e.user)},
                                    {"kind", core::AuditKindText(e.kind)},
                                    {"old", text(e.oldValue)},
                                    {"new", text(e.newValue)},
                                    {"detail", text(e.detail)}});
        }
        return QJsonDocument(list).toJson(QJsonDocument::Indented);
    }
    std::vector<QStringList> lines;
    if (format == Format::Csv) {
        lines.push_back(
            {"time", "station", "slot", "user", "kind", "old", "new", "detail", "event_id"});
        for (const StoredEvent &s : events) {
            const core::AuditEvent &e = s.event;
            lines.push_back({IsoLocalTime(timeOf(e)), text(e.station),
                             e.slot > 0 ? QString::number(e.slot) : QString(), text(e.user),
                             core::AuditKindText(e.kind), text(e.oldValue), text(e.newValue),
                             text(e.detail), text(e.eventId)});
        }
        return Csv(lines);
    }
    auto orDash = [](const QString &t) { return t.isEmpty() ? QString("-") : t; };
    lines.push_back({"TIME", "STATION", "SLOT", "USER", "KIND", "OLD", "NEW", "DETAIL"});
    for (const StoredEvent &s : events) {
        const core::AuditEvent &e = s.event;
        lines.push_back({LocalText(timeOf(e)), orDash(text(e.station)),
                         e.slot > 0 ? QString::number(e.slot) : "-", orDash(text(e.user)),
                         core::AuditKindText(e.kind), orDash(text(e.oldValue)),
                         orDash(text(e.newValue)), orDash(text(e.detail))});
    }
    QByteArray out = Table(lines);
    out += QString("%1 event(s)\n").arg(events.size()).toUtf8();
    return out;
}

QByteArray FormatPartSummary(const std::vector<PartYield> &parts, qint64 others, Format format) {
    if (format == Format::Json) {
        QJsonArray list;
        for (const PartYield &p : parts) {
            const Summary &s = p.summary;
            const std::optional<double> yield = s.FirstPassYield();
            list.append(QJsonObject{{"part_number", p.partNumber},
                                    {"runs", s.runs},
                                    {"ok", s.ok},
                                    {"ng", s.ng},
                                    {"cancelled", s.cancelled},
                                    {"cables", s.cables},
                                    {"first_pass_ok", s.firstPassOk},
                                    {"first_pass_yield", yield ? QJsonValue(*yield) : QJsonValue()},
                                    {"partial_plan_runs", s.partialRuns}});
        }
        return QJsonDocument(QJsonObject{{"by_part", list}, {"runs_without_profile", others}})
            .toJson(QJsonDocument::Indented);
    }
    if (format == Format::Csv) {
        std::vector<QStringList> lines{{"part_number", "runs", "ok", "ng", "cancelled", "cables",
                                        "first_pass_ok", "first_pass_yield", "partial_plan_runs"}};
        for (const PartYield &p : parts) {
            const Summary &s = p.summary;
            const std::optional<double> yield = s.FirstPassYield();
            lines.push_back({p.partNumber, QString::number(s.runs), QString::number(s.ok),
                             QString::number(s.ng), QString::number(s.cancelled),
                             QString::number(s.cables), QString::number(s.firstPassOk),
                             yield ? QString::number(*yield, 'f', 4) : QString(),
                             QString::number(s.partialRuns)});
        }
        return Csv(lines);
    }
    QByteArray text;
    if (parts.empty()) {
        text = "No run was tested with a profile.\n";
    } else {
        std::vector<QStringList> table{
            {"PART", "RUNS", "OK", "NG", "CANCELLED", "FIRST-PASS YIELD", "PARTIAL PLAN"}};
        for (const PartYield &p : parts) {
            const Summary &s = p.summary;
            const std::optional<double> yield = s.FirstPassYield();
            table.push_back({p.partNumber, QString::number(s.runs), QString::number(s.ok),
                             QString::number(s.ng), QString::number(s.cancelled),
                             yield ? QString("%1 (%2 of %3)")
                                         .arg(Percent(*yield))
                                         .arg(s.firstPassOk)
                                         .arg(s.cables)
                                   : QString("-"),
                             QString::number(s.partialRuns)});
        }
        text = Table(table);
    }
    if (others > 0)
        text += QString("%1 run%2 without a profile %3 in no part's figures\n")
                    .arg(others)
                    .arg(others == 1 ? "" : "s")
                    .arg(others == 1 ? "is" : "are")
                    .toUtf8();
    return text;
}

}  // namespace results
