// The trace of a run: JSON Lines, one object per display change, each with
// "t" (ms since the run began) and "ev", and among them the run's events
// (runevents.h), each after the display change it comes with.
#pragma once

#include <QElapsedTimer>
#include <QJsonObject>
#include <QString>
#include <cstdio>

#include "auditevent.h"
#include "runevents.h"
#include "runobserver.h"

namespace run {

// An audit event as one trace line: {"ev":"audit","kind":...,"id":...,
// "time":ISO 8601 UTC,"station","slot","user","old","new","detail"}.
QJsonObject AuditEventJson(const core::AuditEvent &event);

class TraceWriter : public TRunObserver {
  public:
    explicit TraceWriter(std::FILE *out);

    void RunBegun(const core::RunRecord &record) override;
    void RunStarted() override;
    void ItemState(int k, std::int32_t state) override;
    void ItemCaption(int k, const QString &text) override;
    void ItemFont(int k, bool red, bool bold) override;
    void CurrentProgress(int value) override;
    void TotalProgress(int value) override;
    void StatusText(const QString &text) override;
    void Verdict(const QString &text) override;
    void Sound(const QString &name) override;
    void Buttons(bool start, bool stop) override;
    void ItemToolTip(int k, const QString &text) override;
    void ItemEnded(const core::ItemRecord &item) override;
    void RunRecorded(const core::RunRecord &record) override;
    void LabelChecked(const core::RunRecord &record) override;
    void RunEnded(bool pass, bool cancelled) override;
    void Message(const QString &caption, const QString &text);
    // One of the program's error lines (without its prefix), for a station
    // that reads this trace.
    void Error(const QString &text);
    // A run's record that could not be stored, whole.
    void Unstored(const QString &runId, const QString &why, const QJsonObject &report);
    // The run waits for `what` (kWaitForProgrammer), held by `holder`; and
    // the wait's end.
    void Waiting(const QString &what, const QString &holder);
    void WaitEnded(const QString &what);
    // An event of the audit trail (an unlock, a lock, a failed unlock ...).
    void Audit(const core::AuditEvent &event);
    // The one "cable" event of a run, once the device port's cable is known.
    void Cable(const core::CableIdentity &cable);

    // False once a line could not be written.
    bool Good() const { return Ok; }

  private:
    void Write(QJsonObject event);
    std::FILE *Out;
    RunEventSource Events;
    QElapsedTimer Clock;
    bool Ok = true;
};

}  // namespace run
