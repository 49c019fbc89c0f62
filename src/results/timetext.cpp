#include "timetext.h"

#include <QTimeZone>
#include <cstdlib>

namespace results {

QDateTime ToDateTime(core::RunRecord::Time t) {
    const qint64 ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    return QDateTime::fromMSecsSinceEpoch(ms, Qt::UTC);
}

QString UtcText(const QDateTime &t) {
    return t.isValid() ? t.toUTC().toString("yyyy-MM-ddTHH:mm:ss.zzz") + "Z" : QString();
}

namespace {

// The local time through the system's zone read once: QDateTime's own
// local time asks the C library, which looks at /etc/localtime again for
// every time (a list of a million runs spent a third of its time there).
QDateTime Local(const QDateTime &t) {
    static const QTimeZone zone = QTimeZone::systemTimeZone();
    return zone.isValid() ? t.toTimeZone(zone) : t.toLocalTime();
}

}  // namespace

QString LocalText(const QDateTime &t) {
    return t.isValid() ? Local(t).toString("yyyy-MM-dd HH:mm:ss") : QString();
}

QString IsoLocalTime(const QDateTime &t) {
    if (!t.isValid()) return {};
    const QDateTime local = Local(t);
    const int offset = local.offsetFromUtc() / 60;  // minutes
    return local.toString("yyyy-MM-ddTHH:mm:ss.zzz") +
           QString("%1%2:%3")
               .arg(offset < 0 ? '-' : '+')
               .arg(std::abs(offset) / 60, 2, 10, QChar('0'))
               .arg(std::abs(offset) % 60, 2, 10, QChar('0'));
}

QDateTime StoredTime(const QVariant &v) {
    if (v.isNull()) return {};
    if (v.typeId() == QMetaType::QDateTime) return v.toDateTime().toUTC();
    QString text = v.toString().trimmed();
    text.replace(' ', 'T');
    if (text.endsWith("+00")) text.chop(3), text += 'Z';
    QDateTime t = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (!t.isValid()) t = QDateTime::fromString(text, Qt::ISODate);
    return t.toUTC();
}

QString SecondsText(qint64 ms) {
    return QString::number(ms / 1000.0, 'f', 1);
}

QString DurationText(qint64 ms) {
    return SecondsText(ms) + " s";
}

}  // namespace results
