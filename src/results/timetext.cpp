/*
 * Converts a record's clock time to a UTC QDateTime, and prints QDateTimes in UTC or local time,
 * with an empty string for an invalid one.
 */
#include "timetext.h"

namespace results {

QDateTime ToDateTime(core::RunRecord::Time t) {
    const qint64 ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC);
}

QString UtcText(const QDateTime &t) {
    return t.isValid() ? t.toUTC().toString("yyyy-MM-ddTHH:mm:ss.zzz") + "Z" : QString();
}

QString LocalText(const QDateTime &t) {
    return t.isValid() ? t.toLocalTime().toString("yyyy-MM-dd HH:mm:ss") : QString();
}

}  // namespace results
