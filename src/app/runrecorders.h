// Listeners of a run beside the window: the progress lines for a person, the
// trace of every display change, and the report of each run.
#pragma once

#include <QElapsedTimer>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>
#include <cstdio>

#include "frmMain.h"
#include "runrecord.h"

// One line as each item starts and ends, the status texts as they change,
// and the verdict as the last line. Colours only on a terminal.
class ProgressPrinter : public TRunObserver {
  public:
    explicit ProgressPrinter(std::FILE *out);
    void Attach(TForm1 *form) { Form = form; }

    void ItemState(int k, std::int32_t state) override;
    void StatusText(const QString &text) override;
    void RunEnded(bool pass, bool cancelled) override;
    void Message(const QString &caption, const QString &text);

  private:
    void Line(const QString &text, const char *colour = nullptr);
    std::FILE *Out;
    bool Colour;
    TForm1 *Form = nullptr;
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

// What a report says about the program and its set-up besides the run.
struct ReportContext {
    QString version;
    QJsonObject ports;  // port name -> what it maps to
    QString switches;   // the simulated cable's fault switches, or empty
    bool simulated = false;
};

// Collects one run and hands out its report as a JSON object.
class ReportBuilder : public TRunObserver {
  public:
    ReportBuilder(TForm1 *form, ReportContext context) : Form(form), Context(std::move(context)) {}

    void RunStarted() override;
    void ItemState(int k, std::int32_t state) override;
    void ItemCaption(int k, const QString &text) override;
    void TransferFailed(const TransferFault &fault) override;
    void RunEnded(bool pass, bool cancelled) override;

    // The report of the last run that ended.
    const QJsonObject &Report() const { return Last; }
    // The cable under test, once known; the report says null without it.
    void SetCable(const core::CableIdentity &cable) { CableOfRun = CableJson(cable); }
    static QJsonObject CableJson(const core::CableIdentity &cable);

  private:
    struct Item {
        QString result = "not run";
        QString lastCaption;
        qint64 startedMs = -1;
        qint64 durationMs = 0;
        QJsonArray faults;
    };
    TForm1 *Form;
    ReportContext Context;
    QElapsedTimer Clock;
    QString StartTime;
    QJsonObject Options;
    Item Items[6];
    QJsonValue CableOfRun;
    QJsonObject Last;
};

// Writes `report` to `path`: the whole file as one JSON document, or appended
// as one line of JSON Lines. False with a reason in *error when it fails.
bool WriteReport(const QString &path, const QJsonObject &report, bool append, QString *error);
