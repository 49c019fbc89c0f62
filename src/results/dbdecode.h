// A stored run read back: the SELECTs of its run, item and fault rows, and
// those rows decoded into its record.
#pragma once

#include <QString>
#include <QStringList>

#include "resultsdb.h"

class QSqlQuery;

namespace results {

// The columns of a run as LoadRun() and LoadWaiting() read them, run_id
// first; `later` are the cable identity and the sent mark (see
// LaterRunColumns()).
QString RunSelect(const QStringList &later);

// A row of RunSelect() as a run.
StoredRun DecodeRun(const QSqlQuery &q);

// `reason` is the reason column (NULL in a schema without one).
QString ItemSelect(const QString &reason = "reason");
inline constexpr char kFaultSelect[] =
    "SELECT run_id, idx, direction, attempt, written, received, byte_offset, expected,"
    " received_byte FROM transfer_faults";

// An item row of ItemSelect() into its run.
void DecodeItem(const QSqlQuery &q, core::RunRecord *r);

// A row of kFaultSelect into its run; a NULL received byte is -1.
void DecodeFault(const QSqlQuery &q, core::RunRecord *r);

}  // namespace results
