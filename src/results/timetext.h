// The times of a run as the database stores them and as lists and reports
// show them.
#pragma once

#include <QDateTime>
#include <QString>
#include <QVariant>

#include "runrecord.h"

namespace results {

// A record's time as a UTC QDateTime, to the millisecond.
QDateTime ToDateTime(core::RunRecord::Time t);

// "2024-05-06T08:00:00.123Z": fixed width, so that it sorts as it compares;
// empty for an invalid time.
QString UtcText(const QDateTime &t);
inline QString UtcText(core::RunRecord::Time t) { return UtcText(ToDateTime(t)); }

// "2024-05-06 10:00:00" in the local time zone; empty for an invalid time.
QString LocalText(const QDateTime &t);

// "2024-05-06T10:10:00.000+02:00": the local time with its UTC offset;
// empty for an invalid time.
QString IsoLocalTime(const QDateTime &t);

// A stored time column as either database engine returns it (UtcText, a
// QDateTime, or PostgreSQL's "2024-05-06 08:00:00.123+00"), in UTC; invalid
// for NULL.
QDateTime StoredTime(const QVariant &v);

// A duration to the tenth of a second: "12.3" under a heading that names
// the unit, "12.3 s" elsewhere.
QString SecondsText(qint64 ms);
QString DurationText(qint64 ms);

}  // namespace results
