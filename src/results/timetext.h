// The times of a run as the database stores them and as lists and reports
// show them.
#pragma once

#include <QDateTime>
#include <QString>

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

}  // namespace results
