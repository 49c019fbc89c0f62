#include "trace.h"

#include <QDateTime>
#include <QJsonDocument>

#include "report.h"

namespace run {

namespace {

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
        // A value outside the enum is still written as text: 7 becomes "7".
        default:
            return QString::number(state);
    }
}

}  // namespace

QJsonObject AuditEventJson(const core::AuditEvent &event) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        event.time.time_since_epoch())
                        .count();
    return {{"ev", "audit"},
            {"kind", core::AuditKindText(event.kind)},
            {"id", QString::fromStdString(event.eventId)},
            {"time", QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC).toString(Qt::ISODateWithMs)},
            {"station", QString::fromStdString(event.station)},
            {"slot", event.slot},
            {"user", QString::fromStdString(event.user)},
            {"old", QString::fromStdString(event.oldValue)},
            {"new", QString::fromStdString(event.newValue)},
            {"detail", QString::fromStdString(event.detail)}};
}

void TraceWriter::Audit(const core::AuditEvent &event) { Write(AuditEventJson(event)); }

void TraceWriter::Write(QJsonObject event) {
    // Until RunStarted has run, the clock is invalid and "t" is 0.
    QJsonObject line{{"t", Clock.isValid() ? Clock.elapsed() : 0}};
    for (auto it = event.begin(); it != event.end(); ++it) line.insert(it.key(), it.value());
    const QByteArray bytes = QJsonDocument(line).toJson(QJsonDocument::Compact) + '\n';
    // Flushing per line lets a reader follow the run live. Ok never returns to true, so one short
    // write or failed flush marks the whole trace.
    if (std::fwrite(bytes.constData(), 1, bytes.size(), Out) != size_t(bytes.size()) ||
        std::fflush(Out) != 0)
        Ok = false;
}

TraceWriter::TraceWriter(std::FILE *out)
    : Out(out), Events([this](const RunEvent &event) { Write(ToJson(event)); }) {}

void TraceWriter::RunBegun(const core::RunRecord &record) {
    Clock.start();
    Events.RunBegun(record);
}

void TraceWriter::RunStarted() {
    if (!Clock.isValid()) Clock.start();
}

void TraceWriter::ItemState(int k, std::int32_t state) {
    Write({{"ev", "state"}, {"item", k}, {"state", StateName(state)}});
    Events.ItemState(k, state);
}

void TraceWriter::ItemCaption(int k, const QString &text) {
    Write({{"ev", "caption"}, {"item", k}, {"text", text}});
    Events.ItemCaption(k, text);
}

void TraceWriter::ItemFont(int k, bool red, bool bold) {
    Write({{"ev", "font"}, {"item", k}, {"color", red ? "red" : "black"}, {"bold", bold}});
}

void TraceWriter::CurrentProgress(int value) {
    Write({{"ev", "current"}, {"value", value}});
    Events.CurrentProgress(value);
}

void TraceWriter::TotalProgress(int value) {
    Write({{"ev", "total"}, {"value", value}});
    Events.TotalProgress(value);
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

void TraceWriter::ItemEnded(const core::ItemRecord &item) {
    Events.ItemEnded(item);
}

void TraceWriter::LabelChecked(const core::RunRecord &record) {
    Events.LabelChecked(record);
}

void TraceWriter::RunRecorded(const core::RunRecord &record) {
    Events.RunRecorded(record);
}

void TraceWriter::RunEnded(bool pass, bool cancelled) {
    Events.RunEnded(pass, cancelled);
}

void TraceWriter::Unstored(const QString &runId, const QString &why, const QJsonObject &report) {
    Events.Unstored(runId, why, report);
}

void TraceWriter::Waiting(const QString &what, const QString &holder) {
    Events.Waiting(what, holder);
}

void TraceWriter::WaitEnded(const QString &what) {
    Events.WaitEnded(what);
}

void TraceWriter::Error(const QString &text) {
    Events.Error(text);
}

void TraceWriter::Message(const QString &caption, const QString &text) {
    Write({{"ev", "message"}, {"caption", caption}, {"text", text}});
}

void TraceWriter::Cable(const core::CableIdentity &cable) {
    QJsonObject event = CableJson(cable);
    event.insert("ev", "cable");
    Write(event);
    Events.Cable(QString::fromStdString(cable.serial));
}

}  // namespace run
