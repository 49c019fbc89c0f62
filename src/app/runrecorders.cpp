/*
 * Turns what a test run reports into text: coloured lines for a person, JSON Lines for a trace,
 * and one JSON report per run. The printer and the trace writer are driven by callbacks, and each
 * sends its output through one private method that writes and flushes a whole line. The printer
 * gets its verdict from RunRecorded and prints it in RunEnded, so the record has to arrive first.
 * The report takes another path: ReportJson builds the object from a finished record without
 * touching a file, and WriteReport then stores it.
 */
#include "runrecorders.h"

#include <unistd.h>

#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>

#include "testplan.h"
#include "textfile.h"

namespace {

const char *const kGreen = "\033[32m";
const char *const kRed = "\033[31m";

// A state outside the four named ones comes out as its number, so the trace line still shows which
// value was set.
QString StateName(std::int32_t state) {
    switch (state) {
        case tsIdle:
            return "idle";
        case tsTesting:
            return "testing";
        case tsPassed:
            return "passed";
        case tsFailed:
            return "failed";
        default:
            return QString::number(state);
    }
}

}  // namespace

// ------------------------------------------------------------ progress lines

ProgressPrinter::ProgressPrinter(std::FILE *out) : Out(out), Colour(::isatty(fileno(out)) != 0) {}

// Adds colour only when the stream is a terminal and the caller gave one; the reset code before
// the newline keeps the colour from running into the next line.
void ProgressPrinter::Line(const QString &text, const char *colour) {
    // The bytes are held in a variable because constData() points into them until fprintf has
    // finished.
    const QByteArray bytes = text.toLocal8Bit();
    if (Colour && colour)
        std::fprintf(Out, "%s%s\033[0m\n", colour, bytes.constData());
    else
        std::fprintf(Out, "%s\n", bytes.constData());
    // Into a pipe or a file stdio holds back whole blocks, so without the flush a reader would see
    // the lines long after the items ran.
    std::fflush(Out);
}

// Only the start of an item is printed here. Its end comes from ItemEnded, whose record also has
// the reason and the last caption.
void ProgressPrinter::ItemState(int k, std::int32_t state) {
    if (state == tsTesting) Line(QString("[%1] %2 ...").arg(k).arg(TForm1::IdleCaptions[k]));
}

void ProgressPrinter::ItemEnded(const core::ItemRecord &item) {
    const QString head =
        QString("[%1] %2: ").arg(item.index).arg(QString::fromStdString(item.idleCaption));
    if (item.result == core::ItemResult::Passed) {
        Line(head + "passed", kGreen);
        return;
    }
    QString text = head + "failed";
    // The last caption is added only if it moved on from the idle one, as it would otherwise
    // repeat the head. With index 2, idle caption "A", last caption "B" and reason "C" the line
    // reads: [2] A: failed at "B": C
    if (item.lastCaption != item.idleCaption)
        text += " at \"" + QString::fromStdString(item.lastCaption) + "\"";
    if (!item.reason.empty()) text += ": " + QString::fromStdString(item.reason);
    Line(text, kRed);
}

void ProgressPrinter::StatusText(const QString &text) {
    // An empty text prints nothing, so clearing the status leaves no blank line.
    if (!text.isEmpty()) Line("    " + text);
}

// Only keeps the verdict; RunEnded prints it, which puts it after the item lines.
void ProgressPrinter::RunRecorded(const core::RunRecord &record) {
    Verdict = record.verdict;
}

// Both flags are ignored because the stored verdict already tells a cancelled run from a passed or
// failed one. With no verdict stored, nothing is printed.
void ProgressPrinter::RunEnded(bool, bool) {
    if (!Verdict) return;
    if (*Verdict == core::Verdict::Cancelled)
        Line("User Cancelled!");
    else
        Line(core::VerdictName(*Verdict), *Verdict == core::Verdict::OK ? kGreen : kRed);
}

void ProgressPrinter::Message(const QString &caption, const QString &text) {
    // Both texts go into one arg() call, so a "%2" inside the caption is kept as text and not
    // taken for a placeholder.
    Line(QString("    message \"%1\": %2").arg(caption, text));
}

// ------------------------------------------------------------ trace

void TraceWriter::Write(QJsonObject event) {
    // Events that come before the first RunStarted get time 0, as the clock is not yet valid then.
    QJsonObject line{{"t", Clock.isValid() ? Clock.elapsed() : 0}};
    // The event's keys are laid over the time, so an event must not use "t" as a key of its own or
    // it would replace the clock's value.
    for (auto it = event.begin(); it != event.end(); ++it) line.insert(it.key(), it.value());
    const QByteArray bytes = QJsonDocument(line).toJson(QJsonDocument::Compact) + '\n';
    // Flushing each line lets a reader follow the run and brings a write error to light at the
    // line that caused it. Ok is never set back to true, so one lost line marks the whole trace,
    // though later lines are still tried.
    if (std::fwrite(bytes.constData(), 1, bytes.size(), Out) != size_t(bytes.size()) ||
        std::fflush(Out) != 0)
        Ok = false;
}

// Writes no line itself. Starting the clock again makes the times of each run count from zero.
void TraceWriter::RunStarted() {
    Clock.start();
}

void TraceWriter::ItemState(int k, std::int32_t state) {
    Write({{"ev", "state"}, {"item", k}, {"state", StateName(state)}});
}

void TraceWriter::ItemCaption(int k, const QString &text) {
    Write({{"ev", "caption"}, {"item", k}, {"text", text}});
}

void TraceWriter::ItemFont(int k, bool red, bool bold) {
    Write({{"ev", "font"}, {"item", k}, {"color", red ? "red" : "black"}, {"bold", bold}});
}

void TraceWriter::CurrentProgress(int value) {
    Write({{"ev", "current"}, {"value", value}});
}

void TraceWriter::TotalProgress(int value) {
    Write({{"ev", "total"}, {"value", value}});
}

void TraceWriter::StatusText(const QString &text) {
    Write({{"ev", "status"}, {"text", text}});
}

void TraceWriter::Verdict(const QString &text) {
    Write({{"ev", "verdict"}, {"text", text}});
}

void TraceWriter::Sound(const QString &name) {
    Write({{"ev", "sound"}, {"name", name}});
}

void TraceWriter::Buttons(bool start, bool stop) {
    Write({{"ev", "buttons"}, {"start", start}, {"stop", stop}});
}

void TraceWriter::ItemToolTip(int k, const QString &text) {
    Write({{"ev", "tooltip"}, {"item", k}, {"text", text}});
}

void TraceWriter::Message(const QString &caption, const QString &text) {
    Write({{"ev", "message"}, {"caption", caption}, {"text", text}});
}

// Shared by the trace and the report, so a change to these keys changes both formats. An empty
// string becomes null, while the key itself stays.
QJsonObject CableJson(const core::CableIdentity &c) {
    auto text = [](const std::string &s) {
        return s.empty() ? QJsonValue(QJsonValue::Null) : QJsonValue(QString::fromStdString(s));
    };
    return {{"node", text(c.node)},
            {"id_path", text(c.idPath)},
            {"vid", text(c.vid)},
            {"pid", text(c.pid)},
            {"serial", text(c.serial)}};
}

void TraceWriter::Cable(const core::CableIdentity &cable) {
    // CableJson returns a fresh object, so adding "ev" here does not reach the report's cable
    // entry.
    QJsonObject event = CableJson(cable);
    event.insert("ev", "cable");
    Write(event);
}

// ------------------------------------------------------------ report

namespace {

QString Utc(core::RunRecord::Time time) {
    // Anything finer than a millisecond is cut off, not rounded: 1.5009 s after the epoch gives
    // 1500 ms, written as 1970-01-01T00:00:01.500Z.
    const qint64 ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(time.time_since_epoch()).count();
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(Qt::ISODateWithMs);
}

QString Text(const std::string &text) {
    return QString::fromStdString(text);
}

QJsonObject FaultJson(const core::TransferFault &fault) {
    QJsonObject f{{"direction", fault.direction == core::TransferFault::ConnectToDevice
                                    ? "connect to device"
                                    : "device to connect"},
                  {"attempt", fault.attempt},
                  {"bytes_written", fault.written},
                  {"bytes_received", fault.received}};
    // A negative offset means that no differing byte was recorded, and the three keys are then
    // left out. Offset 0 is a real position, the first byte, and so must pass this test.
    if (fault.offset >= 0) {
        f.insert("first_difference", fault.offset);
        f.insert("expected", fault.expectedByte);
        // A negative received byte becomes null, which keeps it apart from a received byte of
        // value 0.
        f.insert("received", fault.receivedByte < 0 ? QJsonValue() : fault.receivedByte);
    }
    return f;
}

}  // namespace

// Most keys are there in every report, with null for no cable and an empty string for no verdict.
// "slot", "reason" and an item's "transfer_faults" appear only when there is something to say, so
// a reader must allow for their absence.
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
            {"started", Utc(record.started)},
            {"ended", Utc(record.ended)},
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
    return report;
}

bool WriteReport(const QString &path, const QJsonObject &report, bool append, QString *error) {
    const QJsonDocument doc(report);
    // A regular file is replaced whole, so that the old report stays whole if
    // this one fails; an appended line, or anything that is not a regular file
    // (a pipe, a device), is written in place.
    const QFileInfo info(path);
    // A path that does not exist yet fails the second test and goes to SaveTextFile, unless a line
    // is to be appended; opening for append creates the file.
    if (append || (info.exists() && !info.isFile())) {
        QFile file(path);
        // JSON Lines needs the object on one line, hence the compact form, which has no newline of
        // its own. The indented form already ends with one.
        const QByteArray bytes = append ? doc.toJson(QJsonDocument::Compact) + '\n' : doc.toJson();
        // QFile buffers what it is given, so a full disk may show only at flush(); a short write
        // counts as a failure too.
        if (!file.open(append ? QIODevice::Append : QIODevice::WriteOnly) ||
            file.write(bytes) != bytes.size() || !file.flush()) {
            *error = file.errorString();
            return false;
        }
        return true;
    }
    std::string reason;
    // On failure the reason is passed on through *error, which must not be null; on success *error
    // is left alone.
    if (!core::SaveTextFile(path.toStdString(), doc.toJson().toStdString(), &reason)) {
        *error = QString::fromStdString(reason);
        return false;
    }
    return true;
}
