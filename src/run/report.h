// The report of a run: one JSON document made from its record, written to a
// file whole or appended as one line of JSON Lines.
#pragma once

#include <QJsonObject>
#include <QString>
#include <functional>
#include <string>

#include "runobserver.h"

namespace run {

// The report of one run, made from its record.
QJsonObject ReportJson(const core::RunRecord &record);

// What a run was tested with and what it tested, as the report (and the
// trace's run.recorded) carries it: "profile", "image_sha256", "plan", and
// for a partial plan "left_out", and "eeprom" where item 5 compared nothing.
QJsonObject PlanJson(const core::RunRecord &record);

// A measurement as the report and the run events give it: name, value,
// unit, outcome and, where it was judged, its limits.
QJsonObject MeasurementJson(const core::Measurement &measurement);

// A cable's identity as the report and the trace give it; null for what is
// not known.
QJsonObject CableJson(const core::CableIdentity &cable);

// Writes `report` to `path`: the whole file as one JSON document, or appended
// as one line of JSON Lines. False with a reason in *error when it fails.
bool WriteReport(const QString &path, const QJsonObject &report, bool append, QString *error);

// Whether a report can be written to `path` the way WriteReport will write
// it, without creating anything. Leaves the reason in errno when not.
bool CanWriteReport(const std::string &path, bool append);

// How an output that failed tells the operator: a line without a window, a
// message box with one.
using Say = std::function<void(const QString &text)>;

// Writes the report of every run that ends; appended with a window (one line
// per run), replaced without one. A failure is said and kept for the exit
// code.
class ReportFileWriter : public TRunObserver {
  public:
    ReportFileWriter(QString path, bool append, Say say)
        : Path(std::move(path)), Append(append), Tell(std::move(say)) {}
    void RunRecorded(const core::RunRecord &record) override { Report = ReportJson(record); }
    void RunEnded(bool pass, bool cancelled) override;
    bool Failed = false;

  private:
    QJsonObject Report;
    QString Path;
    bool Append;
    Say Tell;
};

}  // namespace run
