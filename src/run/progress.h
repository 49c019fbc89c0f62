// The progress lines of a run for a person: one line as each item starts and
// ends, the status texts as they change, and the verdict as the last line.
// Colours only on a terminal.
#pragma once

#include <QString>
#include <cstdio>
#include <optional>

#include "runobserver.h"

namespace run {

class ProgressPrinter : public TRunObserver {
  public:
    explicit ProgressPrinter(std::FILE *out);

    void ItemState(int k, std::int32_t state) override;
    void ItemEnded(const core::ItemRecord &item) override;
    void LabelChecked(const core::RunRecord &record) override;
    void StatusText(const QString &text) override;
    void RunRecorded(const core::RunRecord &record) override;
    void RunEnded(bool pass, bool cancelled) override;
    void Message(const QString &caption, const QString &text);
    // The run's record could not be stored: its verdict line says so.
    void NotStored(const QString &reason) { NotStoredReason = reason; }

  private:
    void Line(const QString &text, const char *colour = nullptr);
    std::FILE *Out;
    bool Colour;
    std::optional<core::Verdict> Verdict;
    QString NotStoredReason;
};

}  // namespace run
