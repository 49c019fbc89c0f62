#include "measurementsformat.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <algorithm>

namespace results {

namespace {

struct GroupName {
    MeasurementGroup group;
    const char *name;
};
constexpr GroupName kGroupNames[] = {{MeasurementGroup::Day, "day"},
                                     {MeasurementGroup::Station, "station"},
                                     {MeasurementGroup::Slot, "slot"},
                                     {MeasurementGroup::Part, "part"}};

// All the digits a value needs to be read back as it is.
QString Full(double v) {
    return QString::number(v, 'g', QLocale::FloatingPointShortest);
}
QString Full(const std::optional<double> &v) {
    return v ? Full(*v) : QString();
}
// Six significant digits for a table.
QString Short(double v) {
    return QString::number(v, 'g', 6);
}
QString Short(const std::optional<double> &v) {
    return v ? Short(*v) : QString("-");
}
QJsonValue Json(const std::optional<double> &v) {
    return v ? QJsonValue(*v) : QJsonValue();
}

QString Share(qint64 part, qint64 n) {
    return n > 0 ? QString::number(100.0 * double(part) / double(n), 'f', 1) + " %" : QString("-");
}

// "0..45", "..0", "512..", "-" without limits; a * when they changed.
QString LimitsText(const MeasurementTally &t) {
    if (!t.low && !t.high) return t.limitsChanged ? "-*" : "-";
    return (t.low ? Short(*t.low) : QString()) + ".." + (t.high ? Short(*t.high) : QString()) +
           (t.limitsChanged ? "*" : "");
}

}  // namespace

const char *MeasurementGroupName(MeasurementGroup group) {
    for (const GroupName &g : kGroupNames)
        if (g.group == group) return g.name;
    return "";
}

bool ParseMeasurementGroup(const QString &name, MeasurementGroup *group) {
    for (const GroupName &g : kGroupNames)
        if (name == g.name) {
            *group = g.group;
            return true;
        }
    return false;
}

QByteArray FormatMeasurements(const std::vector<MeasurementStat> &stats, MeasurementGroup by,
                              Format format) {
    const bool grouped = by != MeasurementGroup::None;
    const QString groupName = MeasurementGroupName(by);
    auto groupOf = [&](const MeasurementStat &s) { return s.group.value(0); };
    if (format == Format::Json) {
        QJsonArray out;
        for (const MeasurementStat &s : stats) {
            const MeasurementTally &t = s.tally;
            QJsonObject o{{"measurement", s.name},
                          {"n", t.n},
                          {"mean", t.Mean()},
                          {"sd", Json(t.StandardDeviation())},
                          {"min", t.min},
                          {"max", t.max},
                          {"unit", t.unit},
                          {"marginal_share", double(t.marginal) / double(std::max<qint64>(t.n, 1))},
                          {"failed_share", double(t.failed) / double(std::max<qint64>(t.n, 1))},
                          {"low", Json(t.low)},
                          {"high", Json(t.high)},
                          {"limits_changed", t.limitsChanged},
                          {"cpk", Json(t.Cpk())}};
            if (grouped) {
                const QString g = groupOf(s);
                if (by == MeasurementGroup::Slot)
                    o.insert(groupName, g.isEmpty() ? QJsonValue() : QJsonValue(g.toInt()));
                else
                    o.insert(groupName, g);
            }
            out.append(o);
        }
        return QJsonDocument(out).toJson(QJsonDocument::Indented);
    }
    if (format == Format::Csv) {
        QStringList head{"measurement"};
        if (grouped) head << groupName;
        head << QStringList{"n",
                            "mean",
                            "sd",
                            "min",
                            "max",
                            "unit",
                            "marginal_share",
                            "failed_share",
                            "low",
                            "high",
                            "limits_changed",
                            "cpk"};
        QString out;
        auto line = [&](const QStringList &fields) {
            QStringList safe;
            for (const QString &f : fields) safe << CsvField(f);
            out += safe.join(',') + "\r\n";
        };
        line(head);
        for (const MeasurementStat &s : stats) {
            const MeasurementTally &t = s.tally;
            QStringList f{s.name};
            if (grouped) f << groupOf(s);
            const double n = double(std::max<qint64>(t.n, 1));
            f << QString::number(t.n) << Full(t.Mean()) << Full(t.StandardDeviation())
              << Full(t.min) << Full(t.max) << t.unit << Full(double(t.marginal) / n)
              << Full(double(t.failed) / n) << Full(t.low) << Full(t.high)
              << (t.limitsChanged ? "true" : "false") << Full(t.Cpk());
            line(f);
        }
        return out.toUtf8();
    }
    if (stats.empty()) return "no measurements in these runs\n";
    QStringList head{"MEASUREMENT"};
    if (grouped) head << groupName.toUpper();
    head << QStringList{"N",    "MEAN",     "SD",     "MIN",    "MAX",
                        "UNIT", "MARGINAL", "FAILED", "LIMITS", "CPK"};
    std::vector<QStringList> lines{head};
    bool changed = false;
    for (const MeasurementStat &s : stats) {
        const MeasurementTally &t = s.tally;
        QStringList l{s.name};
        if (grouped) l << (groupOf(s).isEmpty() ? QString("-") : groupOf(s));
        const std::optional<double> cpk = t.Cpk();
        l << QString::number(t.n) << Short(t.Mean()) << Short(t.StandardDeviation()) << Short(t.min)
          << Short(t.max) << (t.unit.isEmpty() ? QString("-") : t.unit) << Share(t.marginal, t.n)
          << Share(t.failed, t.n) << LimitsText(t)
          << (cpk ? QString::number(*cpk, 'f', 2) : QString("-"));
        changed = changed || t.limitsChanged;
        lines.push_back(l);
    }
    QByteArray out = TableText(std::move(lines));
    if (changed)
        out +=
            "* the limits changed within the range: the latest are shown and Cpk is "
            "against them\n";
    return out;
}

}  // namespace results
