// The messages a station sends to the factory's manufacturing execution
// system in IPC-CFX 2.1 (IPC-2591): each run as WorkStarted, UnitsTested and
// WorkCompleted under one transaction id, a run that ended without a verdict
// as a FaultOccurred, and an operator's sign-in and sign-out. Each is a CFX
// envelope in JSON with the field names, the order and the enum texts the
// CFX SDK's own serializer writes (nulls included), so that a receiver built
// on the SDK reads it as its own.
//
// A message's UniqueID is a name-based UUID of the run (or event) and the
// message's place in it: the same record gives the same ids however often it
// is built, so a record stored again, or a message sent again, is one a
// receiver can leave out by its UniqueID.
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>
#include <vector>

#include "auditevent.h"
#include "runrecord.h"

namespace results {

inline constexpr const char *kCfxVersion = "2.1";

struct CfxMessage {
    QString uniqueId;     // the envelope's UniqueID (a UUID without braces)
    QString messageName;  // "CFX.Production.WorkStarted"
    QDateTime timeStamp;  // when what it tells happened (UTC)
    QString source;       // the envelope's Source: the station's handle
    QByteArray json;      // the whole envelope, UTF-8, one line
    bool operator==(const CfxMessage &) const = default;
};

// The messages of a finished run, in the order they are sent: WorkStarted,
// UnitsTested, WorkCompleted, and for a run whose verdict is error (its
// process died, fell silent, or could not drive the fixture) a
// FaultOccurred after them. `handle` is the station's CFX handle, the
// envelopes' Source. None for a record without a run id or a verdict.
std::vector<CfxMessage> RunMessages(const core::RunRecord &record, const QString &handle);

// OperatorActivated for a sign-in, OperatorDeactivated for a sign-out; none
// for any other event.
std::vector<CfxMessage> EventMessages(const core::AuditEvent &event, const QString &handle);

// The unit a run tested as CFX names it: the serial number of its scanned
// label, else the one its chip reports; empty when neither is known.
QString CfxUnitIdentifier(const core::RunRecord &record);

}  // namespace results
