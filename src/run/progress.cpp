#include "progress.h"

#include <unistd.h>

#include "measurementlimits.h"
#include "testplan.h"

namespace run {

namespace {

const char *const kGreen = "\033[32m";
const char *const kRed = "\033[31m";

}  // namespace

ProgressPrinter::ProgressPrinter(std::FILE *out) : Out(out), Colour(::isatty(fileno(out)) != 0) {}

void ProgressPrinter::Line(const QString &text, const char *colour) {
    const QByteArray bytes = text.toLocal8Bit();
    if (Colour && colour)
        std::fprintf(Out, "%s%s\033[0m\n", colour, bytes.constData());
    else
        std::fprintf(Out, "%s\n", bytes.constData());
    // A stream that goes to a pipe or file is buffered in blocks, so without this the lines would
    // show up late.
    std::fflush(Out);
}

void ProgressPrinter::ItemState(int k, std::int32_t state) {
    if (state == tsTesting) Line(QString("[%1] %2 ...").arg(k).arg(core::kItemCaptions[k]));
}

void ProgressPrinter::ItemEnded(const core::ItemRecord &item) {
    const QString head =
        QString("[%1] %2: ").arg(item.index).arg(QString::fromStdString(item.idleCaption));
    if (item.result == core::ItemResult::Passed) {
        QString marginal;
        for (const core::Measurement &m : item.measurements)
            if (m.outcome == core::MeasurementOutcome::Marginal)
                marginal += (marginal.isEmpty() ? ", marginal: " : "; ") +
                            QString::fromStdString(core::MeasurementNote(m));
        Line(head + "passed" + marginal, kGreen);
        return;
    }
    QString text = head + "failed";
    if (item.lastCaption != item.idleCaption)
        text += " at \"" + QString::fromStdString(item.lastCaption) + "\"";
    if (!item.reason.empty()) text += ": " + QString::fromStdString(item.reason);
    Line(text, kRed);
}

// "[label] QX00012345: passed"; a failure's reason follows as the status.
void ProgressPrinter::LabelChecked(const core::RunRecord &record) {
    const QString head = "[label] " + QString::fromStdString(record.label) + ": ";
    if (record.labelReason.empty())
        Line(head + "passed", kGreen);
    else
        Line(head + "failed", kRed);
}

void ProgressPrinter::StatusText(const QString &text) {
    if (!text.isEmpty()) Line("    " + text);
}

void ProgressPrinter::RunRecorded(const core::RunRecord &record) {
    Verdict = record.verdict;
    NotStoredReason.clear();
}

void ProgressPrinter::RunEnded(bool, bool) {
    if (!Verdict) return;
    const QString notStored =
        NotStoredReason.isEmpty() ? QString() : ", not stored: " + NotStoredReason;
    if (*Verdict == core::Verdict::Cancelled)
        Line(core::kUserCancelledText + notStored);
    else
        Line(core::VerdictName(*Verdict) + notStored,
             *Verdict == core::Verdict::OK ? kGreen : kRed);
}

void ProgressPrinter::Message(const QString &caption, const QString &text) {
    Line(QString("    message \"%1\": %2").arg(caption, text));
}

}  // namespace run
