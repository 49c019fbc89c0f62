#include "runrecorders.h"

#include <unistd.h>

#include <QAction>
#include <QCheckBox>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QSaveFile>

namespace {

const char *const kGreen = "\033[32m";
const char *const kRed = "\033[31m";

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

void ProgressPrinter::Line(const QString &text, const char *colour) {
    const QByteArray bytes = text.toLocal8Bit();
    if (Colour && colour)
        std::fprintf(Out, "%s%s\033[0m\n", colour, bytes.constData());
    else
        std::fprintf(Out, "%s\n", bytes.constData());
    std::fflush(Out);
}

void ProgressPrinter::ItemState(int k, std::int32_t state) {
    if (!Form) return;
    const QString caption = TForm1::IdleCaptions[k];
    if (state == tsTesting) {
        Line(QString("[%1] %2 ...").arg(k).arg(caption));
    } else if (state == tsPassed) {
        Line(QString("[%1] %2: passed").arg(k).arg(caption), kGreen);
    } else if (state == tsFailed) {
        // The check box still names the step that failed.
        const QString step = Form->ItemCheckBox(k)->text();
        Line(QString("[%1] %2: failed%3")
                 .arg(k)
                 .arg(caption, step == caption ? QString() : " at \"" + step + "\""),
             kRed);
    }
}

void ProgressPrinter::StatusText(const QString &text) {
    if (!text.isEmpty()) Line("    " + text);
}

void ProgressPrinter::RunEnded(bool pass, bool cancelled) {
    if (cancelled)
        Line("User Cancelled!");
    else
        Line(pass ? "OK" : "NG", pass ? kGreen : kRed);
}

void ProgressPrinter::Message(const QString &caption, const QString &text) {
    Line(QString("    message \"%1\": %2").arg(caption, text));
}

// ------------------------------------------------------------ trace

void TraceWriter::Write(QJsonObject event) {
    QJsonObject line{{"t", Clock.isValid() ? Clock.elapsed() : 0}};
    for (auto it = event.begin(); it != event.end(); ++it) line.insert(it.key(), it.value());
    const QByteArray bytes = QJsonDocument(line).toJson(QJsonDocument::Compact) + '\n';
    if (std::fwrite(bytes.constData(), 1, bytes.size(), Out) != size_t(bytes.size()) ||
        std::fflush(Out) != 0)
        Ok = false;
}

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

void TraceWriter::Message(const QString &caption, const QString &text) {
    Write({{"ev", "message"}, {"caption", caption}, {"text", text}});
}

void TraceWriter::Cable(const core::CableIdentity &cable) {
    QJsonObject event = ReportBuilder::CableJson(cable);
    event.insert("ev", "cable");
    Write(event);
}

// ------------------------------------------------------------ report

QJsonObject ReportBuilder::CableJson(const core::CableIdentity &c) {
    auto text = [](const std::string &s) {
        return s.empty() ? QJsonValue(QJsonValue::Null) : QJsonValue(QString::fromStdString(s));
    };
    return {{"node", text(c.node)},
            {"id_path", text(c.idPath)},
            {"vid", text(c.vid)},
            {"pid", text(c.pid)},
            {"serial", text(c.serial)}};
}

void ReportBuilder::RunStarted() {
    Clock.start();
    CableOfRun = QJsonValue(QJsonValue::Null);
    StartTime = QDateTime::currentDateTimeUtc().toString(Qt::ISODateWithMs);
    for (auto &item : Items) item = Item();
    QJsonArray items, signalRows;
    for (int k : kOptionalItems)
        if (Form->ItemCheckBox(k)->isChecked()) items.append(k);
    for (int r = 0; r < 6; ++r)
        if (Form->SignalRowAction(r)->isChecked()) signalRows.append(kSignalRows[r].name);
    Options = {{"items", items},
               {"signals", signalRows},
               {"write_eeprom", Form->WriteEEPROMContent->isChecked()},
               {"sound", Form->SoundEnable1->isChecked()}};
}

void ReportBuilder::ItemState(int k, std::int32_t state) {
    Item &item = Items[k];
    const qint64 now = Clock.elapsed();
    if (state == tsTesting) {
        item.startedMs = now;
    } else if (state == tsPassed || state == tsFailed) {
        item.result = state == tsPassed ? "passed" : "failed";
        item.durationMs = item.startedMs < 0 ? 0 : now - item.startedMs;
    }
    // Back to idle (the start of a run, or a cancelled run) keeps what the
    // item did.
}

void ReportBuilder::ItemCaption(int k, const QString &text) {
    Items[k].lastCaption = text;
}

void ReportBuilder::TransferFailed(const TransferFault &fault) {
    int k = 1;
    for (int i : {1, 2})
        if (Form->ItemStatus[i] == tsTesting) k = i;
    QJsonObject f{{"direction", fault.direction == 0 ? "connect to device" : "device to connect"},
                  {"attempt", fault.attempt},
                  {"bytes_written", fault.written},
                  {"bytes_received", fault.received}};
    if (fault.offset >= 0) {
        f.insert("first_difference", fault.offset);
        f.insert("expected", fault.expectedByte);
        f.insert("received", fault.receivedByte < 0 ? QJsonValue() : fault.receivedByte);
    }
    Items[k].faults.append(f);
}

void ReportBuilder::RunEnded(bool pass, bool cancelled) {
    QJsonArray items;
    for (int k = 0; k < 6; ++k) {
        const Item &item = Items[k];
        QJsonObject o{{"index", k},
                      {"caption", TForm1::IdleCaptions[k]},
                      {"result", item.result},
                      {"duration_ms", item.durationMs},
                      {"last_caption", Form->ItemCheckBox(k)->text()}};
        if (!item.faults.isEmpty()) o.insert("transfer_faults", item.faults);
        items.append(o);
    }
    auto port = [&](const QString &name) {
        return QJsonObject{{"name", name}, {"maps_to", Context.ports.value(name)}};
    };
    Last = {{"program", "cabletest"},
            {"version", Context.version},
            {"started", StartTime},
            {"duration_ms", Clock.elapsed()},
            {"ports", QJsonObject{{"device", port(Form->DevicePortName)},
                                  {"connect", port(Form->ConnectPortName)}}},
            {"simulated", Context.simulated},
            {"fault_switches", Context.switches},
            {"options", Options},
            {"cable", CableOfRun},
            {"verdict", cancelled ? "cancelled"
                        : pass    ? "OK"
                                  : "NG"},
            {"items", items}};
}

bool WriteReport(const QString &path, const QJsonObject &report, bool append, QString *error) {
    const QJsonDocument doc(report);
    // A regular file is replaced whole, so that the old report stays whole if
    // this one fails; an appended line, or anything that is not a regular file
    // (a pipe, a device), is written in place.
    const QFileInfo info(path);
    if (append || (info.exists() && !info.isFile())) {
        QFile file(path);
        const QByteArray bytes = append ? doc.toJson(QJsonDocument::Compact) + '\n' : doc.toJson();
        if (!file.open(append ? QIODevice::Append : QIODevice::WriteOnly) ||
            file.write(bytes) != bytes.size() || !file.flush()) {
            *error = file.errorString();
            return false;
        }
        return true;
    }
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(doc.toJson()) < 0 || !file.commit()) {
        *error = file.errorString();
        return false;
    }
    return true;
}
