#include "cabledrawing.h"

#include <QFontMetrics>
#include <QPainter>
#include <QPolygonF>
#include <algorithm>
#include <iterator>

namespace {

// Pins from top to bottom on both ends in the order of core::Line, the
// outputs beside the inputs they drive on the other end.
constexpr int kPinCount = core::kLineCount;
// Free space in pixels at the widget's edges; BoxRect, the key and both size hints count on the
// same value.
constexpr qreal kMargin = 8;

// Width and line style vary along with the colour, so the states can be told apart without it:
// solid for broken and passed, dashed for intermittent, dotted for not tested.
QPen StatePen(core::PathState state) {
    QPen pen(TCableDrawing::StateColor(state));
    pen.setCapStyle(Qt::RoundCap);
    switch (state) {
        case core::PathState::Broken:
            pen.setWidthF(3.5);
            break;
        case core::PathState::Intermittent:
            pen.setWidthF(2.5);
            pen.setStyle(Qt::DashLine);
            break;
        case core::PathState::Passed:
            pen.setWidthF(2);
            break;
        case core::PathState::NotTested:
            pen.setWidthF(1.5);
            pen.setStyle(Qt::DotLine);
            break;
    }
    return pen;
}

// The key to the colours, worst first; each entry a short stretch of wire
// and its name.
constexpr core::PathState kKeyOrder[] = {core::PathState::Broken, core::PathState::Intermittent,
                                         core::PathState::Passed, core::PathState::NotTested};

// Must match the steps paintEvent takes: a 24 pixel stroke and a 6 pixel gap make the 30, and 16
// pixels follow the name.
int KeyEntryWidth(const QFontMetrics &fm, core::PathState state) {
    return 30 + fm.horizontalAdvance(core::PathStateName(state)) + 16;
}

}  // namespace

TCableDrawing::TCableDrawing(QWidget *parent) : QWidget(parent) {
    // Set explicitly, since the zero value the array starts with need not be NotTested.
    States.fill(core::PathState::NotTested);
    setBackgroundRole(QPalette::Base);
    // paintEvent draws no background of its own and relies on this fill.
    setAutoFillBackground(true);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
}

void TCableDrawing::SetPorts(const QString &devicePort, const QString &connectPort) {
    DevicePort = devicePort;
    ConnectPort = connectPort;
    update();
}

void TCableDrawing::SetStates(const std::array<core::PathState, core::kCablePathCount> &states) {
    States = states;
    // BrokenText reads States, so the new states must be stored first. Broken paths take
    // precedence over the note here, as they do in the drawing.
    setToolTip(BrokenText().isEmpty() ? NoteText() : BrokenText());
    update();
}

void TCableDrawing::SetNote(const QString &note) {
    Note = note;
    setToolTip(BrokenText().isEmpty() ? NoteText() : BrokenText());
    update();
}

QString TCableDrawing::NoteText() const {
    if (Note.isEmpty()) return QString();
    // Makes a sentence of the note: "no data came" becomes "No data came."
    return Note.left(1).toUpper() + Note.mid(1) + ".";
}

QColor TCableDrawing::StateColor(core::PathState state) {
    switch (state) {
        case core::PathState::Broken:
            return QColor(Qt::red);
        case core::PathState::Intermittent:
            return QColor(230, 130, 0);
        case core::PathState::Passed:
            return QColor(30, 140, 60);
        case core::PathState::NotTested:
            break;
    }
    // NotTested leaves the switch for this grey, as would a value outside the enumeration.
    return QColor(150, 150, 150);
}

int TCableDrawing::PinRowHeight() const {
    return fontMetrics().height() + 8;
}

// The space above the box holds two text lines, heading and port name. With a font height of 13
// the top is 8 + 26 + 4 = 38. Only the Connect end depends on the widget's width, so the size
// hints can ask for the Device box before any layout.
QRectF TCableDrawing::BoxRect(core::CableEnd end) const {
    const QFontMetrics fm = fontMetrics();
    const qreal width = fm.horizontalAdvance("Connect port") + 16;
    const qreal top = kMargin + 2 * fm.height() + 4;
    const qreal height = kPinCount * PinRowHeight() + 8;
    const qreal left = end == core::CableEnd::Device ? kMargin : this->width() - kMargin - width;
    return QRectF(left, top, width, height);
}

// The pin sits on the box edge that faces the other end, at the middle of its row. With a font
// height of 13 a row is 21 high, so row 0 lies at 38 + 4 + 10.5 = 52.5.
QPointF TCableDrawing::Pin(core::CableEnd end, core::Line pin) const {
    const int row = int(pin);
    const QRectF box = BoxRect(end);
    const qreal y = box.top() + 4 + (row + 0.5) * PinRowHeight();
    return QPointF(end == core::CableEnd::Device ? box.right() : box.left(), y);
}

QPainterPath TCableDrawing::Route(core::CablePath path) const {
    const core::CablePathInfo &info = core::CablePathOf(path);
    const QPointF from = Pin(info.from, info.output);
    const QPointF to = Pin(info.to, info.input);
    // Signed, so one formula serves both directions. From x 100 to 300 the bend is 90 and the
    // control points lie at 190 and 210; from 300 to 100 it is -90 and they lie at 210 and 190.
    // The wire leaves and enters its pins horizontally.
    const qreal bend = (to.x() - from.x()) * 0.45;
    QPainterPath route(from);
    route.cubicTo(from + QPointF(bend, 0), to - QPointF(bend, 0), to);
    return route;
}

QString TCableDrawing::BrokenText() const {
    QStringList broken;
    // States is indexed by the path's enumerator, not by its position in CablePaths().
    for (const core::CablePathInfo &info : core::CablePaths())
        if (States[int(info.path)] == core::PathState::Broken)
            broken << QString("%1 (%2 %3 \u2192 %4 %5)")
                          .arg(QString::fromStdString(info.name), core::CableEndName(info.from),
                               core::LineName(info.output), core::CableEndName(info.to),
                               core::LineName(info.input));
    return broken.isEmpty() ? QString() : "Broken: " + broken.join(", ");
}

QSize TCableDrawing::sizeHint() const {
    const QSize minimum = minimumSizeHint();
    int key = 2 * int(kMargin);
    for (core::PathState state : kKeyOrder) key += KeyEntryWidth(fontMetrics(), state);
    // Wide enough for the key on one line, and for the two boxes with 220 pixels of wire between
    // them.
    return QSize(std::max({minimum.width(), key, 2 * int(BoxRect(core::CableEnd::Device).width()) + 220}),
                 minimum.height());
}

QSize TCableDrawing::minimumSizeHint() const {
    const QFontMetrics fm = fontMetrics();
    // The key may take two lines: half of it must fit beside the margins.
    int widestPair = 0;
    // The entries are paired as they would break over two lines, 0 with 1 and 2 with 3. The wider
    // pair sets the width, so the wrapping in paintEvent needs no third line.
    for (int i = 0; i < 4; i += 2)
        widestPair = std::max(widestPair, KeyEntryWidth(fm, kKeyOrder[i]) + KeyEntryWidth(fm, kKeyOrder[i + 1]));
    const int boxes = 2 * int(BoxRect(core::CableEnd::Device).width()) + 120;
    // The boxes, the key on up to two lines and up to three lines that name
    // broken paths or say why none is.
    const int height = int(BoxRect(core::CableEnd::Device).bottom() + 2 * kMargin) + 5 * fm.height();
    return QSize(std::max(boxes, widestPair) + 2 * int(kMargin), height);
}

void TCableDrawing::paintEvent(QPaintEvent *) {
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    const QFontMetrics fm = fontMetrics();
    const QColor text = palette().color(QPalette::Text);

    // The two ends, each with its pins.
    for (core::CableEnd end : {core::CableEnd::Device, core::CableEnd::Connect}) {
        const QRectF box = BoxRect(end);
        const QString port = end == core::CableEnd::Device ? DevicePort : ConnectPort;
        p.setPen(text);
        QFont bold = font();
        bold.setBold(true);
        p.setFont(bold);
        p.drawText(QRectF(box.left() - kMargin / 2, kMargin, box.width() + kMargin, fm.height()),
                   Qt::AlignCenter, end == core::CableEnd::Device ? "Device port" : "Connect port");
        p.setFont(font());
        p.drawText(QRectF(box.left(), kMargin + fm.height(), box.width(), fm.height()),
                   Qt::AlignCenter, port);
        p.setBrush(palette().color(QPalette::Button));
        p.drawRoundedRect(box, 4, 4);
        for (int row = 0; row < kPinCount; ++row) {
            const QPointF at = Pin(end, core::Line(row));
            const QRectF label(box.left() + 6, at.y() - fm.height() / 2.0, box.width() - 12,
                               fm.height());
            p.drawText(label, (end == core::CableEnd::Device ? Qt::AlignRight : Qt::AlignLeft) |
                                  Qt::AlignVCenter,
                       core::LineName(core::Line(row)));
            p.setBrush(text);
            p.drawEllipse(at, 2.5, 2.5);
            p.setBrush(palette().color(QPalette::Button));
        }
    }

    // The wires, the worst finding drawn last so that nothing covers it.
    for (core::PathState state : {core::PathState::NotTested, core::PathState::Passed,
                                  core::PathState::Intermittent, core::PathState::Broken}) {
        for (const core::CablePathInfo &info : core::CablePaths()) {
            if (States[int(info.path)] != state) continue;
            const QPainterPath route = Route(info.path);
            p.setBrush(Qt::NoBrush);
            p.setPen(StatePen(state));
            p.drawPath(route);
            // An arrow head into the input pin.
            const QPointF tip = route.currentPosition();
            const qreal dir = tip.x() > route.elementAt(0).x ? -1 : 1;
            const qreal size = state == core::PathState::Broken ? 9 : 7;
            QPolygonF head;
            head << tip << tip + QPointF(dir * size, -size / 2) << tip + QPointF(dir * size, size / 2);
            p.setPen(Qt::NoPen);
            p.setBrush(StateColor(state));
            p.drawPolygon(head);
        }
    }

    // The key to the colours, on a second line where the width asks for it.
    qreal x = kMargin;
    qreal y = BoxRect(core::CableEnd::Device).bottom() + kMargin + fm.height() / 2.0;
    for (core::PathState state : kKeyOrder) {
        if (x > kMargin && x + KeyEntryWidth(fm, state) > width() - kMargin) {
            x = kMargin;
            y += fm.height();
        }
        p.setPen(StatePen(state));
        p.drawLine(QPointF(x, y), QPointF(x + 24, y));
        x += 30;
        p.setPen(text);
        const QString name = core::PathStateName(state);
        p.drawText(QPointF(x, y + fm.ascent() / 2.0 - 1), name);
        x += fm.horizontalAdvance(name) + 16;
    }
    // The broken paths by name, or else why no path is to blame.
    const QString broken = BrokenText();
    const QString line = broken.isEmpty() ? NoteText() : broken;
    if (!line.isEmpty()) {
        QFont bold = font();
        bold.setBold(true);
        p.setFont(bold);
        p.setPen(broken.isEmpty() ? text : StateColor(core::PathState::Broken));
        p.drawText(QRectF(kMargin, y + fm.height(), width() - 2 * kMargin, 3 * fm.height()),
                   Qt::TextWordWrap | Qt::AlignLeft | Qt::AlignTop, line);
    }
}

#include "moc_cabledrawing.cpp"  // moc's code for the classes here, compiled with them
