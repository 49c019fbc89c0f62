#include "runevents.h"

#include <array>

#include "measurementlimits.h"
#include "report.h"
#include "testplan.h"

namespace run {

namespace {

struct KindName {
    RunEventKind kind;
    const char *name;
};
constexpr std::array<KindName, 13> kKindNames{{
    {RunEventKind::RunStarted, "run.started"},
    {RunEventKind::ItemStarted, "run.item_started"},
    {RunEventKind::Step, "run.step"},
    {RunEventKind::Progress, "run.progress"},
    {RunEventKind::ItemEnded, "run.item_ended"},
    {RunEventKind::Cable, "run.cable"},
    {RunEventKind::Verdict, "run.verdict"},
    {RunEventKind::RunEnded, "run.ended"},
    {RunEventKind::Error, "run.error"},
    {RunEventKind::Unstored, "run.unstored"},
    {RunEventKind::Waiting, "run.waiting"},
    {RunEventKind::WaitEnded, "run.wait_ended"},
    {RunEventKind::Label, "run.label"},
}};

bool KnownItem(int k) {
    return k >= 0 && k < core::kItemCount;
}

}  // namespace

QJsonObject ToJson(const RunEvent &e) {
    QJsonObject o;
    for (const KindName &k : kKindNames)
        if (k.kind == e.kind) o.insert("ev", k.name);
    o.insert("v", kRunEventVersion);
    switch (e.kind) {
        case RunEventKind::RunStarted:
            o.insert("run_id", e.runId);
            o.insert("device", e.device);
            o.insert("connect", e.connect);
            break;
        case RunEventKind::ItemStarted:
            o.insert("item", e.item);
            break;
        case RunEventKind::Step:
            o.insert("item", e.item);
            o.insert("text", e.text);
            break;
        case RunEventKind::Progress:
            o.insert("item", e.item);
            o.insert("current", e.current);
            o.insert("total", e.total);
            break;
        case RunEventKind::ItemEnded:
            o.insert("item", e.item);
            o.insert("result", core::ItemResultName(e.result));
            if (!e.text.isEmpty()) o.insert("text", e.text);
            if (!e.measurements.isEmpty()) o.insert("measurements", e.measurements);
            if (!e.marginal.isEmpty()) o.insert("marginal", QJsonArray::fromStringList(e.marginal));
            break;
        case RunEventKind::Cable:
        case RunEventKind::Error:
            o.insert("text", e.text);
            break;
        case RunEventKind::Verdict:
        case RunEventKind::RunEnded:
            o.insert("verdict", core::VerdictName(e.verdict));
            break;
        case RunEventKind::Unstored:
            o.insert("run_id", e.runId);
            o.insert("text", e.text);
            o.insert("record", e.record);
            break;
        case RunEventKind::Waiting:
            o.insert("for", e.waitFor);
            o.insert("holder", e.holder);
            break;
        case RunEventKind::WaitEnded:
            o.insert("for", e.waitFor);
            break;
        case RunEventKind::Label:
            o.insert("label", e.label);
            o.insert("result", core::ItemResultName(e.result));
            if (!e.text.isEmpty()) o.insert("text", e.text);
            break;
    }
    return o;
}

std::optional<RunEvent> ParseRunEvent(const QJsonObject &line) {
    const QString ev = line.value("ev").toString();
    if (!ev.startsWith("run.") || line.value("v").toInt(-1) != kRunEventVersion) return {};
    RunEvent e;
    bool named = false;
    for (const KindName &k : kKindNames)
        if (ev == k.name) {
            e.kind = k.kind;
            named = true;
        }
    if (!named) return {};
    const auto text = [&line](const char *key, QString *out) {
        if (!line.value(key).isString()) return false;
        *out = line.value(key).toString();
        return true;
    };
    const auto item = [&line, &e](bool anyItem) {
        e.item = line.value("item").toInt(-2);
        return KnownItem(e.item) || (anyItem && e.item == -1);
    };
    switch (e.kind) {
        case RunEventKind::RunStarted:
            if (!text("run_id", &e.runId) || !text("device", &e.device) ||
                !text("connect", &e.connect))
                return {};
            break;
        case RunEventKind::ItemStarted:
            if (!item(false)) return {};
            break;
        case RunEventKind::Step:
            if (!item(false) || !text("text", &e.text)) return {};
            break;
        case RunEventKind::Progress:
            if (!item(true) || !line.value("current").isDouble() || !line.value("total").isDouble())
                return {};
            e.current = line.value("current").toInt();
            e.total = line.value("total").toInt();
            break;
        case RunEventKind::Label:
        case RunEventKind::ItemEnded: {
            if (e.kind == RunEventKind::Label ? !text("label", &e.label) : !item(false)) return {};
            const QString result = line.value("result").toString();
            if (result == core::ItemResultName(core::ItemResult::Passed))
                e.result = core::ItemResult::Passed;
            else if (result == core::ItemResultName(core::ItemResult::Failed))
                e.result = core::ItemResult::Failed;
            else
                return {};
            e.text = line.value("text").toString();
            // Fields a writer of the same version may leave out.
            e.measurements = line.value("measurements").toArray();
            for (const QJsonValue &note : line.value("marginal").toArray())
                if (note.isString()) e.marginal.append(note.toString());
            break;
        }
        case RunEventKind::Cable:
        case RunEventKind::Error:
            if (!text("text", &e.text)) return {};
            break;
        case RunEventKind::Verdict:
        case RunEventKind::RunEnded:
            if (!core::ParseVerdict(line.value("verdict").toString().toStdString(), &e.verdict))
                return {};
            break;
        case RunEventKind::Unstored:
            if (!text("run_id", &e.runId) || !text("text", &e.text) ||
                !line.value("record").isObject())
                return {};
            e.record = line.value("record").toObject();
            break;
        case RunEventKind::Waiting:
            if (!text("for", &e.waitFor) || !text("holder", &e.holder)) return {};
            break;
        case RunEventKind::WaitEnded:
            if (!text("for", &e.waitFor)) return {};
            break;
    }
    return e;
}

QString WaitedForName(const QString &waitFor) {
    return waitFor == kWaitForProgrammer ? QString("the EEPROM programmer") : waitFor;
}

QString WaitingText(const RunEvent &waiting) {
    return "Waiting for " + WaitedForName(waiting.waitFor) +
           (waiting.holder.isEmpty() ? QString() : " (" + waiting.holder + " has it)");
}

void FailureNotes::Take(const RunEvent &e) {
    if (e.kind == RunEventKind::RunStarted) {
        *this = {};
        return;
    }
    if (e.kind == RunEventKind::Label && e.result == core::ItemResult::Failed) {
        LabelReason = e.text;
        return;
    }
    if (!KnownItem(e.item)) return;
    if (e.kind == RunEventKind::Step) Captions[e.item] = e.text;
    if (e.kind == RunEventKind::ItemEnded)
        for (const QString &note : e.marginal)
            Marginal.append(QString(core::kPlanItems[e.item].shortName) + ": " + note);
    if (e.kind == RunEventKind::ItemEnded && e.result == core::ItemResult::Failed) {
        Reasons[e.item] = e.text;
        if (First < 0) First = e.item;
    }
}

QString FailureNotes::Text() const {
    if (!LabelReason.isEmpty()) return "label: " + LabelReason;
    if (First < 0) return QString();
    const QString why = !Reasons[First].isEmpty()    ? Reasons[First]
                        : !Captions[First].isEmpty() ? Captions[First]
                                                     : core::kPlanItems[First].caption;
    return QString(core::kPlanItems[First].shortName) + ": " + why;
}

QString FailureNotes::MarginalText() const {
    QString text;
    for (const QString &note : Marginal)
        text += (text.isEmpty() ? "" : "\n") + ("Marginal: " + note);
    return text;
}

void RunEventSource::RunBegun(const core::RunRecord &record) {
    Item = -1;
    Current = Total = 0;
    RunEvent e;
    e.kind = RunEventKind::RunStarted;
    e.runId = QString::fromStdString(record.runId);
    e.device = QString::fromStdString(record.devicePort.name);
    e.connect = QString::fromStdString(record.connectPort.name);
    Sink(e);
}

void RunEventSource::ItemState(int k, std::int32_t state) {
    if (state != tsTesting || !KnownItem(k)) return;
    Item = k;
    RunEvent e;
    e.kind = RunEventKind::ItemStarted;
    e.item = k;
    Sink(e);
}

void RunEventSource::ItemCaption(int k, const QString &text) {
    // A caption of the item under test other than its idle one is a step;
    // the run's reset and a passed item's restore are not.
    if (k != Item || !KnownItem(k) || text == core::kPlanItems[k].caption) return;
    RunEvent e;
    e.kind = RunEventKind::Step;
    e.item = k;
    e.text = text;
    Sink(e);
}

void RunEventSource::Progress() {
    RunEvent e;
    e.kind = RunEventKind::Progress;
    e.item = Item;
    e.current = Current;
    e.total = Total;
    Sink(e);
}

void RunEventSource::CurrentProgress(int value) {
    Current = value;
    Progress();
}

void RunEventSource::TotalProgress(int value) {
    Total = value;
    Progress();
}

void RunEventSource::ItemEnded(const core::ItemRecord &item) {
    if (Item == item.index) Item = -1;
    RunEvent e;
    e.kind = RunEventKind::ItemEnded;
    e.item = item.index;
    e.result = item.result;
    e.text = QString::fromStdString(item.reason);
    for (const core::Measurement &m : item.measurements) {
        e.measurements.append(MeasurementJson(m));
        if (m.outcome == core::MeasurementOutcome::Marginal)
            e.marginal.append(QString::fromStdString(core::MeasurementNote(m)));
    }
    Sink(e);
}

void RunEventSource::LabelChecked(const core::RunRecord &record) {
    RunEvent e;
    e.kind = RunEventKind::Label;
    e.label = QString::fromStdString(record.label);
    e.result = record.labelReason.empty() ? core::ItemResult::Passed : core::ItemResult::Failed;
    e.text = QString::fromStdString(record.labelReason);
    Sink(e);
}

void RunEventSource::RunRecorded(const core::RunRecord &record) {
    Verdict = record.verdict.value_or(core::Verdict::Error);
    RunEvent e;
    e.kind = RunEventKind::Verdict;
    e.verdict = Verdict;
    Sink(e);
}

void RunEventSource::RunEnded(bool, bool) {
    RunEvent e;
    e.kind = RunEventKind::RunEnded;
    e.verdict = Verdict;
    Sink(e);
}

void RunEventSource::Cable(const QString &serial) {
    RunEvent e;
    e.kind = RunEventKind::Cable;
    e.text = serial;
    Sink(e);
}

void RunEventSource::Unstored(const QString &runId, const QString &why, const QJsonObject &report) {
    RunEvent e;
    e.kind = RunEventKind::Unstored;
    e.runId = runId;
    e.text = why;
    e.record = report;
    Sink(e);
}

void RunEventSource::Waiting(const QString &what, const QString &holder) {
    RunEvent e;
    e.kind = RunEventKind::Waiting;
    e.waitFor = what;
    e.holder = holder;
    Sink(e);
}

void RunEventSource::WaitEnded(const QString &what) {
    RunEvent e;
    e.kind = RunEventKind::WaitEnded;
    e.waitFor = what;
    Sink(e);
}

void RunEventSource::Error(const QString &text) {
    RunEvent e;
    e.kind = RunEventKind::Error;
    e.text = text;
    Sink(e);
}

}  // namespace run
