#include "measurementsview.h"

#include <QAreaSeries>
#include <QChart>
#include <QChartView>
#include <QComboBox>
#include <QDateTimeAxis>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QLabel>
#include <QLegendMarker>
#include <QLineSeries>
#include <QLocale>
#include <QTableWidget>
#include <QVBoxLayout>
#include <QValueAxis>
#include <algorithm>
#include <cmath>
#include <map>

namespace {

constexpr int kBins = 30;
const QColor kLimitColor(200, 0, 0);
const QColor kBandColor(255, 165, 0);
// The trend's lines, none of them red or orange as the limits and band.
const QColor kLineColors[] = {QColor(31, 119, 180),  QColor(44, 160, 44), QColor(148, 103, 189),
                              QColor(23, 190, 207),  QColor(140, 86, 75), QColor(227, 119, 194),
                              QColor(127, 127, 127), QColor(188, 189, 34)};

QString Number(double v) {
    return QLocale().toString(v, 'g', 4);
}

// "0..50", "..0", "512.."
QString LimitsText(const std::optional<double> &low, const std::optional<double> &high) {
    return (low ? Number(*low) : QString()) + ".." + (high ? Number(*high) : QString());
}

QLineSeries *Line(const QString &name, const QColor &color, Qt::PenStyle style, int width = 2) {
    auto *s = new QLineSeries;
    s->setName(name);
    QPen pen(color);
    pen.setWidth(width);
    pen.setStyle(style);
    s->setPen(pen);
    return s;
}

void Attach(QChart *chart, QAbstractSeries *s, QAbstractAxis *x, QAbstractAxis *y) {
    chart->addSeries(s);
    s->attachAxis(x);
    s->attachAxis(y);
}

// One legend entry for several series of the same name.
void HideRepeatedMarkers(QChart *chart) {
    QStringList seen;
    for (QLegendMarker *m : chart->legend()->markers()) {
        if (seen.contains(m->label())) m->setVisible(false);
        seen << m->label();
    }
}

QChart *NewChart(const QString &title) {
    auto *c = new QChart;
    c->setTitle(title);
    c->setMargins(QMargins(2, 2, 2, 2));
    c->legend()->setAlignment(Qt::AlignBottom);
    QFont small = c->legend()->font();
    small.setPointSizeF(small.pointSizeF() * 0.85);
    c->legend()->setFont(small);
    return c;
}

}  // namespace

bool ReadMeasurements(results::ResultsDb &db, const results::Filter &filter,
                      const TMeasurementsQuery &query, TMeasurementsData *data, QString *error) {
    *data = TMeasurementsData();
    data->bySlot = query.bySlot;
    if (!db.MeasurementNames(&data->names, error)) return false;
    if (data->names.isEmpty()) return true;
    data->name = data->names.contains(query.name) ? query.name : data->names.first();
    std::vector<results::MeasurementStat> all;
    if (!db.MeasurementStats(filter, {data->name}, {}, &all, error)) return false;
    if (!all.empty()) data->all = all.front().tally;
    // A day, or a range within one (a day of 25 hours included).
    data->byRun = filter.since.isValid() && filter.until.isValid() &&
                  filter.since.secsTo(filter.until) <= 25 * 3600;
    if (!db.MeasurementValues(filter, data->name, kMeasurementValues, &data->values, error))
        return false;
    if (data->byRun) return true;
    using G = results::MeasurementGroup;
    return db.MeasurementStats(filter, {data->name}, {G::Day, query.bySlot ? G::Slot : G::Station},
                               &data->days, error);
}

TMeasurementsView::TMeasurementsView(QWidget *parent) : QWidget(parent) {
    cbMeasurement = new QComboBox;
    cbMeasurement->setObjectName("cbMeasurement");
    // Names can be long: the box keeps a width of its own (the list shows
    // them whole).
    cbMeasurement->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
    cbMeasurement->setMinimumContentsLength(14);
    cbLines = new QComboBox;
    cbLines->addItems({"per slot", "per station"});
    Histogram = NewChart("Values");
    Trend = NewChart("By day");
    Trend->legend()->setAlignment(Qt::AlignRight);
    histogramView = new QChartView(Histogram);
    trendView = new QChartView(Trend);
    for (QChartView *v : {histogramView, trendView}) {
        v->setRenderHint(QPainter::Antialiasing);
        v->setMinimumSize(150, 200);
    }
    lblStats = new QLabel;
    lblStats->setObjectName("lblMeasurementStats");
    lblStats->setAlignment(Qt::AlignTop | Qt::AlignLeft);
    lblStats->setTextInteractionFlags(Qt::TextSelectableByMouse);
    lblStats->setWordWrap(true);

    auto *top = new QHBoxLayout;
    auto *pick = new QLabel("Measu&rement:");
    pick->setBuddy(cbMeasurement);
    top->addWidget(pick);
    top->addWidget(cbMeasurement, 1);
    // The choice of lines over the trend it changes.
    auto *lines = new QLabel("&Lines:");
    lines->setBuddy(cbLines);
    auto *trendTop = new QHBoxLayout;
    trendTop->addWidget(lines);
    trendTop->addWidget(cbLines);
    trendTop->addStretch(1);
    auto *trend = new QVBoxLayout;
    trend->addLayout(trendTop);
    trend->addWidget(trendView, 1);
    // The figures above the charts, in as many lines as the width needs:
    // beside them, they would widen the window past a small screen.
    auto *charts = new QHBoxLayout;
    charts->addWidget(histogramView, 1);
    charts->addLayout(trend, 1);
    auto *layout = new QVBoxLayout(this);
    layout->addLayout(top);
    layout->addWidget(lblStats);
    layout->addLayout(charts, 1);

    for (QComboBox *c : {cbMeasurement, cbLines})
        connect(c, &QComboBox::currentIndexChanged, this, [this] {
            if (!Filling) emit QueryChanged();
        });
    Clear();
}

TMeasurementsQuery TMeasurementsView::Query() const {
    return {cbMeasurement->currentText(), cbLines->currentIndex() == 0};
}

void TMeasurementsView::Clear() {
    Show(TMeasurementsData());
}

void TMeasurementsView::Show(const TMeasurementsData &data) {
    Filling = true;
    if (cbMeasurement->count() != data.names.size() || [&] {
            for (int i = 0; i < cbMeasurement->count(); ++i)
                if (cbMeasurement->itemText(i) != data.names[i]) return true;
            return false;
        }()) {
        cbMeasurement->clear();
        cbMeasurement->addItems(data.names);
    }
    cbMeasurement->setCurrentText(data.name);
    Filling = false;
    FillHistogram(data);
    FillTrend(data);
    FillStats(data);
}

void TMeasurementsView::FillHistogram(const TMeasurementsData &data) {
    Histogram->removeAllSeries();
    for (QAbstractAxis *a : Histogram->axes()) {
        Histogram->removeAxis(a);
        delete a;
    }
    Counts.clear();
    Drawn.clear();
    if (data.values.empty()) {
        Histogram->setTitle(data.name.isEmpty() ? "No measurements stored"
                                                : "No values in these runs");
        return;
    }
    const results::MeasurementTally &t = data.all;
    double lo = data.values.front().value, hi = lo;
    for (const results::MeasurementValue &v : data.values) {
        lo = std::min(lo, v.value);
        hi = std::max(hi, v.value);
    }
    if (hi <= lo) {
        const double pad = std::max(std::abs(lo) * 0.01, 0.5);
        lo -= pad;
        hi += pad;
    }
    const double width = (hi - lo) / kBins;
    Counts.assign(kBins, 0);
    for (const results::MeasurementValue &v : data.values)
        ++Counts[std::size_t(std::clamp(int((v.value - lo) / width), 0, kBins - 1))];
    // The axis holds the values and the limits, so that the room left to
    // them shows.
    double xMin = lo, xMax = hi;
    for (const std::optional<double> &b : {t.low, t.high, t.marginalLow, t.marginalHigh})
        if (b) xMin = std::min(xMin, *b), xMax = std::max(xMax, *b);
    const double pad = (xMax - xMin) * 0.04;
    auto *x = new QValueAxis;
    x->setRange(xMin - pad, xMax + pad);
    x->setTitleText(t.unit);
    x->setLabelFormat("%.4g");
    auto *y = new QValueAxis;
    const qint64 most = *std::max_element(Counts.begin(), Counts.end());
    y->setRange(0, double(most) * 1.1);
    y->setLabelFormat("%d");
    y->setTitleText("runs");
    Histogram->addAxis(x, Qt::AlignBottom);
    Histogram->addAxis(y, Qt::AlignLeft);
    const double top = double(most) * 1.1;
    // The marginal band: between a marginal bound and its limit (or the
    // axis' end where the limit is open).
    auto band = [&](double from, double to) {
        auto *upper = new QLineSeries;
        upper->append(from, top);
        upper->append(to, top);
        auto *area = new QAreaSeries(upper);
        upper->setParent(area);  // goes with it
        area->setName("band");
        QColor fill = kBandColor;
        fill.setAlpha(70);
        area->setBrush(fill);
        area->setPen(Qt::NoPen);
        Attach(Histogram, area, x, y);
        Drawn << "marginal";
    };
    if (t.marginalHigh) band(*t.marginalHigh, t.high ? *t.high : xMax + pad);
    if (t.marginalLow) band(t.low ? *t.low : xMin - pad, *t.marginalLow);
    auto *steps = new QLineSeries;
    steps->append(lo, 0);
    for (int b = 0; b < kBins; ++b) {
        steps->append(lo + b * width, double(Counts[b]));
        steps->append(lo + (b + 1) * width, double(Counts[b]));
    }
    steps->append(hi, 0);
    auto *bars = new QAreaSeries(steps);
    steps->setParent(bars);
    bars->setName("values");
    bars->setBrush(QColor(70, 110, 200));
    bars->setPen(QPen(QColor(30, 60, 150)));
    Attach(Histogram, bars, x, y);
    auto limit = [&](double at, const char *which) {
        QLineSeries *l = Line("limits", kLimitColor, Qt::SolidLine);
        l->append(at, 0);
        l->append(at, top);
        Attach(Histogram, l, x, y);
        Drawn << which;
    };
    if (t.low) limit(*t.low, "low");
    if (t.high) limit(*t.high, "high");
    HideRepeatedMarkers(Histogram);
    Histogram->setTitle(
        data.values.size() >= std::size_t(kMeasurementValues)
            ? QString("The latest %1 values").arg(QLocale().toString(kMeasurementValues))
            : QString("Values"));
}

void TMeasurementsView::FillTrend(const TMeasurementsData &data) {
    Trend->removeAllSeries();
    for (QAbstractAxis *a : Trend->axes()) {
        Trend->removeAxis(a);
        delete a;
    }
    Trend->setTitle(data.byRun ? "By run" : "By day (mean)");
    auto lineName = [&](const QString &key) {
        if (!data.bySlot) return key;
        return key.isEmpty() || key == "0" ? QString("no slot") : "slot " + key;
    };
    std::map<QString, std::vector<QPointF>> lines;
    double yMin = INFINITY, yMax = -INFINITY;
    auto point = [&](const QString &key, qint64 at, double v) {
        lines[key].push_back(QPointF(double(at), v));
        yMin = std::min(yMin, v);
        yMax = std::max(yMax, v);
    };
    if (data.byRun) {
        for (const results::MeasurementValue &v : data.values)
            point(data.bySlot ? QString::number(v.slot) : v.station, v.started.toMSecsSinceEpoch(),
                  v.value);
    } else {
        for (const results::MeasurementStat &s : data.days) {
            const QDate day = QDate::fromString(s.group.value(0), "yyyy-MM-dd");
            point(s.group.value(1), QDateTime(day, QTime(12, 0), Qt::UTC).toMSecsSinceEpoch(),
                  s.tally.Mean());
        }
    }
    if (lines.empty()) return;
    const results::MeasurementTally &t = data.all;
    for (const std::optional<double> &b : {t.low, t.high, t.marginalLow, t.marginalHigh})
        if (b) yMin = std::min(yMin, *b), yMax = std::max(yMax, *b);
    if (yMax <= yMin) yMin -= 0.5, yMax += 0.5;
    double xMin = INFINITY, xMax = -INFINITY;
    for (const auto &[key, points] : lines)
        for (const QPointF &p : points) xMin = std::min(xMin, p.x()), xMax = std::max(xMax, p.x());
    if (xMax <= xMin) xMin -= 12 * 3600e3, xMax += 12 * 3600e3;
    auto *x = new QDateTimeAxis;
    // Ticks over runs minutes apart would all read the same minute; their
    // seconds fit under a narrow chart only at its two ends.
    const bool seconds = data.byRun && xMax - xMin < 10 * 60e3;
    x->setFormat(!data.byRun ? "MM-dd" : seconds ? "HH:mm:ss" : "HH:mm");
    QFont small = x->labelsFont();
    small.setPointSizeF(small.pointSizeF() * 0.85);
    x->setLabelsFont(small);
    x->setRange(QDateTime::fromMSecsSinceEpoch(qint64(xMin)),
                QDateTime::fromMSecsSinceEpoch(qint64(xMax)));
    x->setTickCount(seconds ? 2 : 4);
    auto *y = new QValueAxis;
    const double pad = (yMax - yMin) * 0.05;
    y->setRange(yMin - pad, yMax + pad);
    y->setLabelFormat("%.4g");
    y->setTitleText(t.unit);
    Trend->addAxis(x, Qt::AlignBottom);
    Trend->addAxis(y, Qt::AlignLeft);
    // Slots in their order.
    std::vector<QString> keys;
    for (const auto &[key, points] : lines) keys.push_back(key);
    if (data.bySlot)
        std::sort(keys.begin(), keys.end(),
                  [](const QString &a, const QString &b) { return a.toInt() < b.toInt(); });
    std::size_t colour = 0;
    for (const QString &key : keys) {
        auto *s = new QLineSeries;
        QPen pen(kLineColors[colour++ % std::size(kLineColors)]);
        pen.setWidth(2);
        s->setPen(pen);
        s->setName(lineName(key));
        std::vector<QPointF> &points = lines[key];
        std::sort(points.begin(), points.end(),
                  [](const QPointF &a, const QPointF &b) { return a.x() < b.x(); });
        for (const QPointF &p : points) s->append(p);
        s->setPointsVisible(points.size() < 60);
        Attach(Trend, s, x, y);
    }
    auto level = [&](double at, const QString &name, const QColor &color) {
        QLineSeries *l = Line(name, color, Qt::DashLine);
        l->append(xMin, at);
        l->append(xMax, at);
        Attach(Trend, l, x, y);
    };
    for (const std::optional<double> &b : {t.low, t.high})
        if (b) level(*b, "limits", kLimitColor);
    for (const std::optional<double> &b : {t.marginalLow, t.marginalHigh})
        if (b) level(*b, "marginal", kBandColor);
    // The limits as in the histogram's legend; the lines by name beside.
    for (QLegendMarker *m : Trend->legend()->markers())
        if (m->label() == "limits" || m->label() == "marginal") m->setVisible(false);
}

void TMeasurementsView::FillStats(const TMeasurementsData &data) {
    const results::MeasurementTally &t = data.all;
    if (t.n == 0) {
        lblStats->setText(data.name.isEmpty() ? "No measurement is stored yet."
                                              : "No values in these runs.");
        return;
    }
    const QLocale l;
    const QString unit = t.unit.isEmpty() ? QString() : " " + t.unit;
    auto share = [&](qint64 part) {
        return l.toString(100.0 * double(part) / double(t.n), 'f', 1) + " %";
    };
    const std::optional<double> sd = t.StandardDeviation(), cpk = t.Cpk();
    QStringList lines{
        QString("n %1").arg(l.toString(t.n)),
        QString("mean %1%2").arg(Number(t.Mean()), unit),
        QString("sd %1").arg(sd ? Number(*sd) : QString("-")),
        QString("min %1").arg(Number(t.min)),
        QString("max %1").arg(Number(t.max)),
        QString("marginal %1").arg(share(t.marginal)),
        QString("failed %1").arg(share(t.failed)),
        QString("Cpk %1").arg(cpk ? l.toString(*cpk, 'f', 2) : QString("-")),
    };
    if (t.low || t.high) lines << QString("limits %1").arg(LimitsText(t.low, t.high));
    if (t.marginalHigh && !t.marginalLow)
        lines << QString("marginal above %1").arg(Number(*t.marginalHigh));
    if (t.marginalLow && !t.marginalHigh)
        lines << QString("marginal below %1").arg(Number(*t.marginalLow));
    if (t.marginalLow && t.marginalHigh)
        lines << QString("marginal outside %1").arg(LimitsText(t.marginalLow, t.marginalHigh));
    // Each figure kept on one line with its name.
    for (QString &line : lines) line.replace(' ', QChar::Nbsp);
    QString text = lines.join(" \u00b7 ");
    if (t.limitsChanged) text += "\nThe limits changed in these runs: Cpk is against the latest.";
    lblStats->setText(text);
}

QStringList TMeasurementsView::TrendLines() const {
    QStringList names;
    for (QAbstractSeries *s : Trend->series())
        if (s->name() != "limits" && s->name() != "marginal") names << s->name();
    return names;
}

QStringList TMeasurementsView::LimitsDrawn() const {
    return Drawn;
}

QTableWidget *NewRunMeasurementsTable() {
    auto *t = new QTableWidget(0, 6);
    t->setObjectName("twMeasurements");
    t->setHorizontalHeaderLabels({"Item", "Measurement", "Value", "Unit", "Limits", "Outcome"});
    t->verticalHeader()->hide();
    t->setEditTriggers(QAbstractItemView::NoEditTriggers);
    t->setSelectionBehavior(QAbstractItemView::SelectRows);
    t->horizontalHeader()->setStretchLastSection(true);
    t->setWordWrap(false);
    return t;
}

void FillRunMeasurements(QTableWidget *table, const core::RunRecord &run) {
    int rows = 0;
    for (const core::ItemRecord &item : run.items) rows += int(item.measurements.size());
    table->setRowCount(rows);
    int row = 0;
    for (int k = 0; k < core::kItemCount; ++k)
        for (const core::Measurement &m : run.items[k].measurements) {
            QColor color = QColor(Qt::black);
            if (m.outcome == core::MeasurementOutcome::Failed) color = kLimitColor;
            if (m.outcome == core::MeasurementOutcome::Marginal) color = QColor(180, 100, 0);
            auto cell = [&](const QString &text) {
                auto *c = new QTableWidgetItem(text);
                c->setForeground(color);
                return c;
            };
            QString limits;
            if (m.limits) {
                limits = LimitsText(m.limits->low, m.limits->high);
                if (m.limits->marginalLow || m.limits->marginalHigh)
                    limits += ", marginal outside " +
                              LimitsText(m.limits->marginalLow, m.limits->marginalHigh);
            }
            table->setItem(row, 0, cell(QString::number(k)));
            table->setItem(row, 1, cell(QString::fromStdString(m.name)));
            auto *value = cell(QLocale().toString(m.value, 'g', 8));
            value->setTextAlignment(Qt::AlignRight | Qt::AlignVCenter);
            table->setItem(row, 2, value);
            table->setItem(row, 3, cell(QString::fromStdString(m.unit)));
            table->setItem(row, 4, cell(limits));
            table->setItem(row, 5, cell(core::MeasurementOutcomeName(m.outcome)));
            ++row;
        }
    table->resizeColumnsToContents();
}
