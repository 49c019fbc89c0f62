#include "dbdecode.h"

#include <QSqlQuery>
#include <QVariant>
#include <chrono>

#include "dbstatements.h"
#include "timetext.h"

namespace results {

namespace {

using core::ItemResult;
using core::Verdict;

core::RunRecord::Time FromDateTime(const QDateTime &t) {
    return core::RunRecord::Time(std::chrono::milliseconds(t.toMSecsSinceEpoch()));
}

ItemResult ParseItemResult(const QString &name) {
    for (ItemResult r : {ItemResult::Passed, ItemResult::Failed})
        if (name == core::ItemResultName(r)) return r;
    return ItemResult::NotRun;
}

QString Column(const QSqlQuery &q, int column) { return q.value(column).toString(); }
std::string Str(const QSqlQuery &q, int column) { return Column(q, column).toStdString(); }

}  // namespace

QString RunSelect(const QStringList &later) {
    return "SELECT run_id, started, ended, duration_ms, program, version, station, operator,"
           " device_port, device_maps_to, connect_port, connect_maps_to, simulated,"
           " fault_switches, opt_items, opt_signals, opt_write_eeprom, opt_sound, verdict,"
           " report, " +
           later.join(", ") + " FROM runs";
}


StoredRun DecodeRun(const QSqlQuery &q) {
    StoredRun out;
    core::RunRecord &r = out.record;
    r.runId = Str(q, 0);
    r.started = FromDateTime(StoredTime(q.value(1)));
    r.ended = FromDateTime(StoredTime(q.value(2)));
    r.durationMs = q.value(3).toLongLong();
    r.program = Str(q, 4);
    r.version = Str(q, 5);
    r.station = Str(q, 6);
    r.operatorName = Str(q, 7);
    r.devicePort = {Str(q, 8), Str(q, 9)};
    r.connectPort = {Str(q, 10), Str(q, 11)};
    r.simulated = q.value(12).toBool();
    r.faultSwitches = Str(q, 13);
    for (const QString &k : Column(q, 14).split(',', Qt::SkipEmptyParts))
        r.options.items.push_back(k.toInt());
    for (const QString &row : Column(q, 15).split(',', Qt::SkipEmptyParts))
        r.options.signalRows.push_back(row.toStdString());
    r.options.writeEeprom = q.value(16).toBool();
    r.options.sound = q.value(17).toBool();
    Verdict v{};
    if (core::ParseVerdict(Str(q, 18), &v)) r.verdict = v;
    out.reportJson = Column(q, 19).toUtf8();
    if (!q.value(20).isNull())
        r.cable = core::CableIdentity{Str(q, 20), Str(q, 21), Str(q, 22), Str(q, 23), Str(q, 24)};
    out.forwarded = StoredTime(q.value(25));
    r.slot = q.value(26).toInt();
    r.slotName = Str(q, 27);
    r.reason = Str(q, 28);
    if (!q.value(29).isNull()) {
        core::ProfileRecord p{Str(q, 29), Str(q, 30), Str(q, 31), Str(q, 32), Str(q, 33), {}, {}};
        for (const QString &k : Column(q, 34).split(',', Qt::SkipEmptyParts))
            p.items.push_back(k.toInt());
        for (const QString &row : Column(q, 35).split(',', Qt::SkipEmptyParts))
            p.signalRows.push_back(row.toStdString());
        r.profile = std::move(p);
    }
    r.imageSha256 = Str(q, 36);
    r.eepromNotCompared = !q.value(39).isNull();
    out.kept = StoredRun::KeptPlan{q.value(37), q.value(38)};
    r.operatorId = Str(q, 40);
    r.label = Str(q, 41);
    r.labelSerial = Str(q, 42);
    r.labelReason = Str(q, 43);
    return out;
}

QString ItemSelect(const QString &reason) {
    return "SELECT run_id, idx, idle_caption, result, duration_ms, last_caption, " + reason +
           " FROM items";
}

void DecodeItem(const QSqlQuery &q, core::RunRecord *r) {
    const int k = q.value(1).toInt();
    if (k < 0 || k >= core::kItemCount) return;
    core::ItemRecord &item = r->items[k];
    item.index = k;
    item.idleCaption = Str(q, 2);
    item.result = ParseItemResult(Column(q, 3));
    item.durationMs = q.value(4).toLongLong();
    item.lastCaption = Str(q, 5);
    item.reason = Str(q, 6);
}

void DecodeFault(const QSqlQuery &q, core::RunRecord *r) {
    const int k = q.value(1).toInt();
    if (k < 0 || k >= core::kItemCount) return;
    core::TransferFault f;
    f.direction = Column(q, 2) == core::TransferDirectionName(core::TransferFault::DeviceToConnect)
                      ? core::TransferFault::DeviceToConnect
                      : core::TransferFault::ConnectToDevice;
    f.attempt = q.value(3).toInt();
    f.written = q.value(4).toInt();
    f.received = q.value(5).toInt();
    f.offset = q.value(6).toInt();
    f.expectedByte = q.value(7).toInt();
    f.receivedByte = q.value(8).isNull() ? -1 : q.value(8).toInt();
    r->items[k].faults.push_back(f);
}

}  // namespace results
