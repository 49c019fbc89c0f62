// Run records for the results tests: a finished run of the simulated cable,
// passed, failed at a chosen item and step, or cancelled.
#pragma once

#include <QDateTime>
#include <QList>
#include <QUuid>
#include <optional>
#include <string>

#include "runrecord.h"

namespace testrecords {

inline core::RunRecord::Time At(const QDateTime &t) {
    return core::RunRecord::Time(std::chrono::milliseconds(t.toMSecsSinceEpoch()));
}

struct Spec {
    QDateTime started = QDateTime(QDate(2024, 5, 6), QTime(8, 0), Qt::UTC);
    core::Verdict verdict = core::Verdict::OK;
    QString serial = "FT0001";  // empty: no cable identity known
    QString station = "line-1";
    int failedItem = -1;  // NG: the item that failed
    QString step;         // its last caption
    QString reason;
    bool faults = false;  // NG at item 1 or 2: two transfer faults
    // Further items that failed in the same run because of the first one
    // (a port that did not open cannot be closed either), at their idle
    // captions.
    QList<int> alsoFailed;
    int slot = 0;  // the station's test slot, named "Slot N"; 0: none
    QString partNumber;  // the profile's; empty: tested without a profile
};

inline core::RunRecord Make(const Spec &s) {
    static const char *const idle[core::kItemCount] = {
        "Open COM Ports", "Baud Rate Test", "Data Format Test", "Signal Test", "Close COM Ports",
        "EEPROM Content"};
    core::RunRecord r;
    r.runId = QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
    r.started = At(s.started);
    r.durationMs = 12345;
    r.ended = r.started + std::chrono::milliseconds(r.durationMs);
    r.version = "2.1.0.9";
    r.station = s.station.toStdString();
    r.operatorName = "anna";
    r.devicePort = {"COM3", "/dev/ttyUSB0"};
    r.connectPort = {"COM1", "/dev/ttyS0"};
    r.simulated = true;
    r.faultSwitches = s.faults ? "flip-byte=100" : "";
    r.options.items = {1, 2, 3, 5};
    r.options.signalRows = {"rts", "dtr", "cts", "dsr"};
    r.options.writeEeprom = false;
    r.options.sound = true;
    // Compared with an expected image: the plan ran whole.
    r.imageSha256 = "4666eb856e0ddd50178deefbd54d607484f85357f371b88a064947b33a6cd781";
    if (!s.serial.isEmpty())
        r.cable = core::CableIdentity{"/dev/ttyUSB0", "pci-0000:00:14.0-usb-0:2:1.0", "0403",
                                      "6001", s.serial.toStdString()};
    const int cancelledAt = 2;
    for (int k = 0; k < core::kItemCount; ++k) {
        core::ItemRecord &item = r.items[k];
        item.index = k;
        item.idleCaption = idle[k];
        item.durationMs = 100 * (k + 1);
        item.lastCaption = idle[k];
        if (s.verdict == core::Verdict::Cancelled && k > cancelledAt && k != 4)
            continue;  // not run
        if (k == s.failedItem) {
            item.result = core::ItemResult::Failed;
            item.lastCaption = s.step.toStdString();
            item.reason = s.reason.toStdString();
            if (s.faults) {
                item.faults.push_back({core::TransferFault::ConnectToDevice, 1, 512, 512, 100, 0x41, 0x43});
                item.faults.push_back({core::TransferFault::DeviceToConnect, 2, 512, 300, 300, 0x10, -1});
            }
        } else if (s.alsoFailed.contains(k)) {
            item.result = core::ItemResult::Failed;
            item.reason = "follows from the first failure";
        } else {
            item.result = core::ItemResult::Passed;
        }
    }
    r.verdict = s.verdict;
    if (s.slot > 0) {
        r.slot = s.slot;
        r.slotName = QString("Slot %1").arg(s.slot).toStdString();
    }
    if (!s.partNumber.isEmpty())
        r.profile = core::ProfileRecord{"adapter", s.partNumber.toStdString(), "B", "", "", {}, {}};
    return r;
}

// The measurements of a full run, about 150 as the items take them: open
// and close times, per rate and frame format and direction the correct
// bytes, first wrong byte and time on the line, the rates read back with
// their error, per signal row the latency and the edges, the EEPROM. Some
// with limits (one-sided, with and without a marginal band, one judged
// against limits of no bound at all), values whose shortest text needs all
// 17 digits, and `latency` as the rts signal's latency.
inline void AddMeasurements(core::RunRecord *r, double latency = 12.5) {
    using core::Measurement;
    using core::MeasurementLimits;
    auto add = [&](int item, std::string name, double value, std::string unit,
                   std::optional<MeasurementLimits> limits = std::nullopt) {
        Measurement m{std::move(name), value, std::move(unit), limits, {}};
        m.outcome = core::JudgeMeasurement(value, limits);
        r->items[item].measurements.push_back(std::move(m));
    };
    for (const char *port : {"device", "connect"})
        add(0, std::string("open_ms.") + port, 1.25, "ms");
    const int rates[] = {9600, 19200, 38400, 57600, 115200, 921600};
    const char *const formats[] = {"8N1", "7E1", "8O2", "7N2", "8E1",
                                   "7O1", "8N2", "7E2", "8O1", "5N1"};
    auto block = [&](int item, const std::string &what) {
        for (const char *dir : {"c2d", "d2c"}) {
            const std::string base = "loopback." + what + "." + dir;
            add(item, base + ".correct_bytes", 512, "bytes",
                MeasurementLimits{512, std::nullopt, {}, {}});
            add(item, base + ".first_wrong_byte", -1, "");
            add(item, base + ".line_ratio", 1.0 + 1.0 / 3, "", MeasurementLimits{1, 3, {}, 2.5});
        }
    };
    for (int rate : rates) block(1, std::to_string(rate));
    for (const char *f : formats) block(2, f);
    for (int rate : rates)
        for (const char *port : {"device", "connect"}) {
            const double got = rate == 921600 ? 921658.0000000001 : rate;
            add(1, "rate_read." + std::to_string(rate) + "." + port, got, "baud");
            add(1, "rate_error_pct." + std::to_string(rate) + "." + port, (got - rate) / rate * 100,
                "%", MeasurementLimits{-2, 2, -1, 1});
        }
    for (const char *row : {"rts", "dtr", "cts", "dsr"}) {
        const double ms = std::string(row) == "rts" ? latency : 0.1 + 0.2;
        add(3, std::string("signal_latency_ms.") + row, ms, "ms", MeasurementLimits{0, 50, {}, 40});
        add(3, std::string("signal_edges.") + row, 2, "", MeasurementLimits{});
    }
    for (const char *port : {"device", "connect"})
        add(4, std::string("close_ms.") + port, 0.75, "ms");
    add(5, "eeprom.read_ms", 873.4, "ms");
    add(5, "eeprom.bytes_differ", 0, "", MeasurementLimits{std::nullopt, 0, {}, {}});
}

}  // namespace testrecords
