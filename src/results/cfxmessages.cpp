#include "cfxmessages.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonValue>
#include <QUuid>
#include <charconv>
#include <cmath>
#include <functional>
#include <optional>

#include "timetext.h"

namespace results {

namespace {

// The SDK's serializer keeps a class's declaration order; QJsonObject sorts
// its keys, so the envelopes are written by hand, in order.
class JsonWriter {
  public:
    JsonWriter &Begin() {
        Comma();
        out_ += '{';
        first_.push_back(true);
        return *this;
    }
    JsonWriter &End() {
        out_ += '}';
        first_.pop_back();
        return *this;
    }
    JsonWriter &BeginArray() {
        Comma();
        out_ += '[';
        first_.push_back(true);
        return *this;
    }
    JsonWriter &EndArray() {
        out_ += ']';
        first_.pop_back();
        return *this;
    }
    JsonWriter &Key(const char *key) {
        Comma();
        out_ += '"';
        out_ += key;
        out_ += "\":";
        afterKey_ = true;
        return *this;
    }
    JsonWriter &Str(const QString &text) {
        Comma();
        // QJsonDocument escapes exactly as JSON wants; the array's brackets
        // are cut off.
        const QByteArray a = QJsonDocument(QJsonArray{text}).toJson(QJsonDocument::Compact);
        out_ += a.mid(1, a.size() - 2);
        return *this;
    }
    JsonWriter &StrOrNull(const QString &text) { return text.isEmpty() ? Null() : Str(text); }
    JsonWriter &Null() {
        Comma();
        out_ += "null";
        return *this;
    }
    JsonWriter &Bool(bool b) {
        Comma();
        out_ += b ? "true" : "false";
        return *this;
    }
    JsonWriter &Int(qint64 n) {
        Comma();
        out_ += QByteArray::number(n);
        return *this;
    }
    // The shortest text that reads back as the same double, with ".0" on a
    // whole number as the SDK writes it; null where JSON has no number.
    JsonWriter &Num(double v) {
        if (!std::isfinite(v)) return Null();
        Comma();
        char text[40];
        const auto r = std::to_chars(text, text + sizeof text, v);
        QByteArray n(text, int(r.ptr - text));
        if (!n.contains('.') && !n.contains('e')) n += ".0";
        out_ += n;
        return *this;
    }
    JsonWriter &NumOrNull(const std::optional<double> &v) { return v ? Num(*v) : Null(); }
    QByteArray Take() { return std::move(out_); }

  private:
    void Comma() {
        if (afterKey_) {
            afterKey_ = false;
            return;
        }
        if (first_.empty()) return;
        if (!first_.back()) out_ += ',';
        first_.back() = false;
    }
    QByteArray out_;
    std::vector<bool> first_;
    bool afterKey_ = false;
};

// The namespace of this program's name-based ids.
const QUuid kIdSpace{"b67dffec-4de3-4ab9-a28c-b4371101d96e"};

QString NamedId(const QString &name) {
    return QUuid::createUuidV5(kIdSpace, name).toString(QUuid::WithoutBraces);
}

QString Text(const std::string &s) {
    return QString::fromStdString(s);
}

QString TimeText(const QDateTime &t) {
    return IsoLocalTime(t);
}

// The envelope (CFX.CFXEnvelope) round a body that `body` writes; the
// body's "$type" is what the SDK's serializer adds for an object member.
CfxMessage Envelope(const QString &messageName, const QString &uniqueId, const QDateTime &time,
                    const QString &handle, const std::function<void(JsonWriter &)> &body) {
    JsonWriter w;
    w.Begin();
    w.Key("MessageName").Str(messageName);
    w.Key("Version").Str(kCfxVersion);
    w.Key("TimeStamp").Str(TimeText(time));
    w.Key("UniqueID").Str(uniqueId);
    w.Key("Source").StrOrNull(handle);
    w.Key("Target").Null();
    w.Key("RequestID").Null();
    w.Key("MessageBody").Begin();
    w.Key("$type").Str(messageName + ", CFX");
    body(w);
    w.End();
    w.End();
    return {uniqueId, messageName, time.toUTC(), handle, w.Take()};
}

// CFX.Structures.Operator.
void WriteOperator(JsonWriter &w, const QString &identifier) {
    w.Begin();
    w.Key("OperatorIdentifier").StrOrNull(identifier);
    w.Key("ActorType").Str("Human");
    w.Key("LastName").Null();
    w.Key("FirstName").Null();
    w.Key("LoginName").Null();
    w.End();
}

int PositionNumber(const core::RunRecord &r) {
    return r.slot > 0 ? r.slot : 1;
}

// CFX.Structures.UnitPosition (2.1).
void WriteUnits(JsonWriter &w, const core::RunRecord &r) {
    const bool pass = r.verdict == core::Verdict::OK;
    w.BeginArray().Begin();
    w.Key("UnitIdentifier").StrOrNull(CfxUnitIdentifier(r));
    w.Key("PositionNumber").Int(PositionNumber(r));
    w.Key("PositionName").StrOrNull(Text(r.slotName));
    w.Key("X").Num(0);
    w.Key("Y").Num(0);
    w.Key("Z").Null();
    w.Key("Rotation").Num(0);
    w.Key("FlipX").Bool(false);
    w.Key("FlipY").Bool(false);
    w.Key("Status").Str(pass ? "Pass" : "Fail");
    w.End().EndArray();
}

// CFX.Structures.TestResult of a whole run.
const char *OverallResult(core::Verdict v) {
    switch (v) {
        case core::Verdict::OK:
            return "Passed";
        case core::Verdict::NG:
            return "Failed";
        case core::Verdict::Error:
            return "Error";
        case core::Verdict::Cancelled:
            break;
    }
    return "Aborted";
}

// CFX.Structures.WorkResult: an NG cable was tested to the end (its unit's
// Status says Fail); a run cancelled was not; one without a verdict failed.
const char *WorkResult(core::Verdict v) {
    switch (v) {
        case core::Verdict::OK:
        case core::Verdict::NG:
            return "Completed";
        case core::Verdict::Error:
            return "Failed";
        case core::Verdict::Cancelled:
            break;
    }
    return "Aborted";
}

// CFX.Structures.NumericMeasurement.
void WriteMeasurement(JsonWriter &w, const QString &id, int sequence, const core::Measurement &m) {
    const QString unit = Text(m.unit);
    const std::optional<double> low = m.limits ? m.limits->low : std::nullopt;
    const std::optional<double> high = m.limits ? m.limits->high : std::nullopt;
    w.Begin();
    w.Key("$type").Str("CFX.Structures.NumericMeasurement, CFX");
    w.Key("MeasuredValue").Begin();
    w.Key("Value").Num(m.value);
    w.Key("ValueUnits").StrOrNull(unit);
    w.Key("ExpectedValue").Null();
    w.Key("ExpectedValueUnits").Null();
    w.Key("MinimumAcceptableValue").NumOrNull(low);
    w.Key("MinimumAcceptableValueUnits").StrOrNull(low ? unit : QString());
    w.Key("MaximumAcceptableValue").NumOrNull(high);
    w.Key("MaximumAcceptableValueUnits").StrOrNull(high ? unit : QString());
    w.End();
    w.Key("UniqueIdentifier").Str(id);
    w.Key("MeasurementName").Str(Text(m.name));
    w.Key("TimeRecorded").Null();
    w.Key("Sequence").Int(sequence);
    w.Key("Result").Str(m.outcome == core::MeasurementOutcome::Failed ? "Failed" : "Passed");
    w.Key("CRDs").Null();
    w.End();
}

// CFX.Structures.Test of each item the run got to; an item's start is the
// run's plus the items before it, as the record keeps only durations.
void WriteTests(JsonWriter &w, const core::RunRecord &r, const QString &runId) {
    QDateTime at = ToDateTime(r.started);
    w.BeginArray();
    for (const core::ItemRecord &item : r.items) {
        if (item.result == core::ItemResult::NotRun) continue;
        const QDateTime end = at.addMSecs(item.durationMs);
        const QString testId = NamedId(runId + "/test/" + QString::number(item.index));
        const bool passed = item.result == core::ItemResult::Passed;
        w.Begin();
        w.Key("UniqueIdentifier").Str(testId);
        w.Key("TestName")
            .Str(item.idleCaption.empty() ? QString("item %1").arg(item.index)
                                          : Text(item.idleCaption));
        w.Key("TestStartTime").Str(TimeText(at));
        w.Key("TestEndTime").Str(TimeText(end));
        w.Key("TestConditions").BeginArray().EndArray();
        w.Key("TestProcedure").Null();
        w.Key("Comments").StrOrNull(Text(item.lastCaption));
        w.Key("Result").Str(passed ? "Passed" : "Failed");
        w.Key("Error").StrOrNull(passed ? QString() : Text(item.reason));
        w.Key("SymptomsFound").BeginArray().EndArray();
        w.Key("DefectsFound").BeginArray().EndArray();
        w.Key("Measurements").BeginArray();
        int sequence = 0;
        for (const core::Measurement &m : item.measurements) {
            ++sequence;
            WriteMeasurement(w,
                             NamedId(testId + "/" + Text(m.name) + "/" + QString::number(sequence)),
                             sequence, m);
        }
        w.EndArray();
        w.End();
        at = end;
    }
    w.EndArray();
}

}  // namespace

QString CfxUnitIdentifier(const core::RunRecord &r) {
    if (!r.labelSerial.empty()) return Text(r.labelSerial);
    if (r.cable && !r.cable->serial.empty()) return Text(r.cable->serial);
    return {};
}

std::vector<CfxMessage> RunMessages(const core::RunRecord &r, const QString &handle) {
    if (r.runId.empty() || !r.verdict) return {};
    const QString runId = Text(r.runId);
    const QString transaction = QUuid::fromString(runId).isNull() ? NamedId(runId) : runId;
    const QString unit = CfxUnitIdentifier(r);
    const QString recipe = r.profile ? Text(r.profile->name) : QString();
    const QString revision = r.profile ? Text(r.profile->revision) : QString();
    const QString testerId = r.operatorId.empty() ? Text(r.operatorName) : Text(r.operatorId);
    const QDateTime started = ToDateTime(r.started), ended = ToDateTime(r.ended);
    auto id = [&](const char *what) { return NamedId(runId + "/" + what); };

    std::vector<CfxMessage> out;
    out.push_back(Envelope("CFX.Production.WorkStarted", id("WorkStarted"), started, handle,
                           [&](JsonWriter &w) {
                               w.Key("PrimaryIdentifier").StrOrNull(unit);
                               w.Key("HermesIdentifier").Null();
                               w.Key("TransactionID").Str(transaction);
                               w.Key("Lane").Null();
                               w.Key("UnitCount").Int(1);
                               w.Key("Units");
                               WriteUnits(w, r);
                               w.Key("RecipeName").StrOrNull(recipe);
                               w.Key("Revision").StrOrNull(revision);
                               w.Key("RelevantSurface").Null();
                               w.Key("WorkOrderIdentifier").Null();
                           }));
    out.push_back(Envelope("CFX.Production.TestAndInspection.UnitsTested", id("UnitsTested"), ended,
                           handle, [&](JsonWriter &w) {
                               w.Key("TransactionId").Str(transaction);
                               w.Key("TestMethod").Str("FCT");
                               w.Key("Tester");
                               WriteOperator(w, testerId);
                               w.Key("RecipeName").StrOrNull(recipe);
                               w.Key("RecipeRevision").StrOrNull(revision);
                               w.Key("SamplingInformation").Begin();
                               w.Key("SamplingMethod").Str("NoSampling");
                               w.Key("LotSize").Null();
                               w.Key("SampleSize").Null();
                               w.End();
                               w.Key("TestedUnits").BeginArray().Begin();
                               w.Key("UnitIdentifier").StrOrNull(unit);
                               w.Key("UnitPositionNumber").Int(PositionNumber(r));
                               w.Key("OverallResult").Str(OverallResult(*r.verdict));
                               w.Key("Tests");
                               WriteTests(w, r, runId);
                               w.End().EndArray();
                           }));
    out.push_back(Envelope("CFX.Production.WorkCompleted", id("WorkCompleted"), ended, handle,
                           [&](JsonWriter &w) {
                               w.Key("TransactionID").Str(transaction);
                               w.Key("Result").Str(WorkResult(*r.verdict));
                               w.Key("PrimaryIdentifier").StrOrNull(unit);
                               w.Key("HermesIdentifier").Null();
                               w.Key("UnitCount").Int(1);
                               w.Key("Units");
                               WriteUnits(w, r);
                               w.Key("PerformanceImpacts").BeginArray().EndArray();
                           }));
    if (*r.verdict == core::Verdict::Error)
        out.push_back(Envelope("CFX.ResourcePerformance.FaultOccurred", id("FaultOccurred"), ended,
                               handle, [&](JsonWriter &w) {
                                   w.Key("Fault").Begin();
                                   w.Key("TransactionID").Str(transaction);
                                   w.Key("Cause").Str("SoftwareFailure");
                                   w.Key("Severity").Str("Error");
                                   w.Key("FaultCode").Str("RUN_ERROR");
                                   w.Key("FaultOccurrenceId").Str(id("Fault"));
                                   w.Key("Lane").Null();
                                   w.Key("Stage").Null();
                                   w.Key("SideLocation").Str("Unknown");
                                   w.Key("AccessType").Str("Unknown");
                                   w.Key("Description").StrOrNull(Text(r.reason));
                                   w.Key("DescriptionTranslations").Begin().End();
                                   w.Key("OccurredAt").Str(TimeText(ended));
                                   w.Key("DueDateTime").Null();
                                   w.End();
                               }));
    return out;
}

std::vector<CfxMessage> EventMessages(const core::AuditEvent &e, const QString &handle) {
    const bool in = e.kind == core::AuditKind::SignedIn;
    if (!in && e.kind != core::AuditKind::SignedOut) return {};
    const QString name =
        in ? "CFX.Production.OperatorActivated" : "CFX.Production.OperatorDeactivated";
    const QString who = Text(in ? e.newValue : e.oldValue);
    const QDateTime at = ToDateTime(e.time);
    return {Envelope(name, NamedId(Text(e.eventId) + "/" + name), at, handle, [&](JsonWriter &w) {
        w.Key("Operator");
        WriteOperator(w, who);
    })};
}

}  // namespace results
