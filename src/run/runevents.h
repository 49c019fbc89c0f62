// The run's events as a machine reads them: what the run does (it started,
// an item started, a step began, the progress moved, an item passed or
// failed and why, the verdict, the end), apart from how a window shows it.
// A slot's child writes them as JSON Lines on its --trace stream, among the
// display events, and its station reads them back. ToJson is the only writer
// and ParseRunEvent the only reader; docs/run-events.md gives the schema.
#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <array>
#include <functional>
#include <optional>

#include "runobserver.h"
#include "runrecord.h"

namespace run {

// Raised when an event changes in a way an older reader would misread.
inline constexpr int kRunEventVersion = 1;

enum class RunEventKind {
    RunStarted,   // run_id, device, connect
    ItemStarted,  // item
    Step,         // item, text (the step's caption)
    Progress,     // item (-1 between items), current, total (0-100)
    ItemEnded,    // item, result, text (the reason of a failure), measurements, marginal
    Cable,        // text (the cable's serial number)
    Verdict,      // verdict
    RunEnded,     // verdict
    Error,        // text: the program's error line, without its prefix
    Unstored,     // runId, text (why), record: a run's record that could not be stored
    Waiting,      // for (what the run waits for), holder (who has it; may be empty)
    WaitEnded,    // for
    Label,        // label, result, text (why the label is not the cable's)
};

// What a run can wait for: the station's one EEPROM programmer.
inline constexpr const char *kWaitForProgrammer = "eeprom_programmer";

struct RunEvent {
    RunEventKind kind = RunEventKind::RunStarted;
    int item = -1;
    QString text;
    int current = 0;
    int total = 0;
    core::ItemResult result = core::ItemResult::NotRun;
    core::Verdict verdict = core::Verdict::Error;
    QString runId, device, connect;
    QJsonObject record;  // Unstored: the run's report
    // ItemEnded: the item's measurements (as the report has them), and the
    // notes of those in their marginal band.
    QJsonArray measurements;
    QStringList marginal;
    QString waitFor, holder;
    QString label;  // Label: the scanned text
};

// "the EEPROM programmer", for a Waiting event's `for`.
QString WaitedForName(const QString &waitFor);
// "Waiting for the EEPROM programmer (slot 3 has it)", for a Waiting event.
QString WaitingText(const RunEvent &waiting);

// {"ev": "run.item_started", "v": 1, "item": 1, ...}; without "t", which the
// stream's writer adds.
QJsonObject ToJson(const RunEvent &event);
// The run event a line of the stream holds; nothing for the stream's other
// lines (display events) and for a run event of another version or with a
// field missing.
std::optional<RunEvent> ParseRunEvent(const QJsonObject &line);

// What a failed run says of itself, from its events: its first failed item
// and that item's reason, else the step it failed at. A slot's NG line and
// its tile both give it.
class FailureNotes {
  public:
    void Take(const RunEvent &event);
    // "Baud rates: received 511 of 512 bytes from COM3", or "label: label
    // QX00012345 but the chip reports QX00012346"; empty when nothing failed.
    QString Text() const;
    int FirstFailed() const { return First; }
    // "Marginal: Signal events: signal_latency_ms.rts 45 ms in the marginal
    // band (0..50 marginal=40)", a line for each; empty when none.
    QString MarginalText() const;

  private:
    int First = -1;
    QStringList Marginal;
    std::array<QString, core::kItemCount> Reasons, Captions;
    QString LabelReason;  // the label check failed, before item 0
};

// Makes the run events out of what a run reports, for `sink`.
class RunEventSource : public TRunObserver {
  public:
    explicit RunEventSource(std::function<void(const RunEvent &)> sink) : Sink(std::move(sink)) {}
    void RunBegun(const core::RunRecord &record) override;
    void ItemState(int k, std::int32_t state) override;
    void ItemCaption(int k, const QString &text) override;
    void CurrentProgress(int value) override;
    void TotalProgress(int value) override;
    void ItemEnded(const core::ItemRecord &item) override;
    void RunRecorded(const core::RunRecord &record) override;
    void RunEnded(bool pass, bool cancelled) override;
    void LabelChecked(const core::RunRecord &record) override;
    void Cable(const QString &serial);
    void Error(const QString &text);
    void Unstored(const QString &runId, const QString &why, const QJsonObject &report);
    // The run waits for `what` (kWaitForProgrammer), which `holder` has, or
    // no longer waits.
    void Waiting(const QString &what, const QString &holder);
    void WaitEnded(const QString &what);

  private:
    void Progress();
    std::function<void(const RunEvent &)> Sink;
    int Item = -1;  // the item testing now
    int Current = 0, Total = 0;
    core::Verdict Verdict = core::Verdict::Error;
};

}  // namespace run
