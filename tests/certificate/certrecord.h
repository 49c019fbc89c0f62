// The record a certificate's tests and its benchmark lay out: a run of slot 3
// by a signed-in operator with a scanned label and a profile, NG at item 3,
// with measurements under every kind of limit.
#pragma once

#include <chrono>

#include "runrecord.h"
#include "testplan.h"

namespace {

using namespace std::chrono_literals;

core::Measurement CertMeasurement(const char *name, double value, const char *unit,
                                  std::optional<core::MeasurementLimits> limits) {
    core::Measurement m{name, value, unit, limits, core::JudgeMeasurement(value, limits)};
    return m;
}

core::RunRecord CertRecord() {
    core::RunRecord r;
    r.runId = "5b0e3f5c-2d4c-4c3e-9d61-7f1a2b3c4d5e";
    r.started = std::chrono::system_clock::time_point(1798800000s);  // 2027-01-01T... UTC
    r.durationMs = 6340;
    r.ended = r.started + 6340ms;
    r.version = "9.9.9";
    r.station = "Line 4 / bench B";
    r.operatorId = "OP-0042";
    r.operatorName = "Jane Doe";
    r.label = "QX00012345";
    r.labelSerial = "00012345";
    r.slot = 3;
    r.slotName = "left rear";
    r.cable = core::CableIdentity{"/dev/ttyUSB3", "pci-0000:00:14.0-usb-0:3:1.0", "0403", "6001",
                                  "FT00012345"};
    core::ProfileRecord profile;
    profile.name = "qx7140-std";
    profile.partNumber = "QX-7140-01";
    profile.revision = "C";
    r.profile = profile;
    r.imageSha256 = "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08";
    for (int k = 0; k < core::kItemCount; ++k) {
        r.items[k].index = k;
        r.items[k].idleCaption = core::kItemCaptions[k];
        r.items[k].result = k < 3    ? core::ItemResult::Passed
                            : k == 3 ? core::ItemResult::Failed
                                     : core::ItemResult::NotRun;
        r.items[k].durationMs = 100 * (k + 1);
    }
    r.items[3].reason = "DSR did not follow DTR";
    r.items[1].measurements = {CertMeasurement("baud_error_pct.115200", 0.16, "%",
                                               core::MeasurementLimits{{}, 2.0, {}, 1.0}),
                               CertMeasurement("bytes_compared", 4096, "", std::nullopt)};
    r.items[3].measurements = {CertMeasurement("signal_latency_ms.rts", 3.5, "ms",
                                               core::MeasurementLimits{0.0, 5.0, {}, 3.0}),
                               CertMeasurement("signal_latency_ms.dtr", 12.25, "ms",
                                               core::MeasurementLimits{1.0, 5.0, {}, {}})};
    r.verdict = core::Verdict::NG;
    return r;
}

}  // namespace
