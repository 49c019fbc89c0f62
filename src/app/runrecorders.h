// Listeners of a run beside the window: the progress lines for a person, the
// trace of every display change, and the report of each run.
#pragma once

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <cstdio>
#include <optional>

#include "frmMain.h"
#include "runrecord.h"

// One line as each item starts and ends, the status texts as they change,
// and the verdict as the last line. Colours only on a terminal.
class ProgressPrinter : public TRunObserver {
  public:
    explicit ProgressPrinter(std::FILE *out);

    void ItemState(int k, std::int32_t state) override;
    void ItemEnded(const core::ItemRecord &item) override;
    void StatusText(const QString &text) override;
    void RunRecorded(const core::RunRecord &record) override;
    void RunEnded(bool pass, bool cancelled) override;
    void Message(const QString &caption, const QString &text);

  private:
    void Line(const QString &text, const char *colour = nullptr);
    std::FILE *Out;
    bool Colour;
    std::optional<core::Verdict> Verdict;
};

// JSON Lines, one object per display change, each with "t" (ms since the run
// began) and "ev".
class TraceWriter : public TRunObserver {
  public:
    explicit TraceWriter(std::FILE *out) : Out(out) {}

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
    void Message(const QString &caption, const QString &text);
    // The one "cable" event of a run, once the device port's cable is known.
    void Cable(const core::CableIdentity &cable);

    // False once a line could not be written.
    bool Good() const { return Ok; }

  private:
    void Write(QJsonObject event);
    std::FILE *Out;
    QElapsedTimer Clock;
    bool Ok = true;
};

// The report of one run, made from its record.
QJsonObject ReportJson(const core::RunRecord &record);

// A cable's identity as the report and the trace give it; null for what is
// not known.
QJsonObject CableJson(const core::CableIdentity &cable);

// Writes `report` to `path`: the whole file as one JSON document, or appended
// as one line of JSON Lines. False with a reason in *error when it fails.
bool WriteReport(const QString &path, const QJsonObject &report, bool append, QString *error);
