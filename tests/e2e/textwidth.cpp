// Reference widths for the window test: draws each caption whole with Qt's
// own text engine, on the same display and font set-up as the window, and
// prints the width of its ink. A caption on screen that is narrower than its
// reference has lost part of its text.
//
// Reads lines "FAMILY<TAB>SIZE<TAB>WEIGHT<TAB>TEXT" from standard input, SIZE
// "<n>px" or "<n>pt", WEIGHT "regular" or "bold"; prints one width (pixels)
// a line, or -1 for a line it cannot read. An "&" in TEXT marks a mnemonic,
// drawn underlined as on a button.
#include <QColor>
#include <QFont>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QImage>
#include <QPainter>
#include <QRect>
#include <QString>
#include <QStringList>
#include <QTextStream>

namespace {

// The columns holding ink. The screenshots count a pixel as ink when its
// colour is farther than 10 % (of full scale, root mean square over the
// channels) from the background: for black text on the window's light grey
// (239) that is a coverage above 0.107, here a grey below 228 on white.
int InkWidth(const QFont &font, const QString &text) {
    const QFontMetrics metrics(font);
    const int pad = metrics.height();
    QImage image(metrics.horizontalAdvance(text) + 2 * pad, metrics.height() + 2 * pad,
                 QImage::Format_RGB32);
    image.fill(Qt::white);
    {
        QPainter painter(&image);
        painter.setFont(font);
        painter.setPen(Qt::black);
        painter.drawText(QRect(pad, pad, image.width() - 2 * pad, metrics.height()),
                         Qt::AlignLeft | Qt::AlignTop | Qt::TextShowMnemonic, text);
    }
    int first = -1, last = -1;
    for (int x = 0; x < image.width(); ++x) {
        for (int y = 0; y < image.height(); ++y) {
            if (qGray(image.pixel(x, y)) < 228) {
                if (first < 0) first = x;
                last = x;
                break;
            }
        }
    }
    return first < 0 ? 0 : last - first + 1;
}

bool ReadFont(const QStringList &fields, QFont *font) {
    const QString &size = fields[1];
    bool number = false;
    const int n = size.left(size.size() - 2).toInt(&number);
    if (!number || n <= 0) return false;
    font->setFamily(fields[0]);
    if (size.endsWith("px"))
        font->setPixelSize(n);
    else if (size.endsWith("pt"))
        font->setPointSize(n);
    else
        return false;
    if (fields[2] != "regular" && fields[2] != "bold") return false;
    font->setBold(fields[2] == "bold");
    return true;
}

}  // namespace

int main(int argc, char *argv[]) {
    QGuiApplication app(argc, argv);
    QTextStream in(stdin);
    QTextStream out(stdout);
    QString line;
    while (in.readLineInto(&line)) {
        const QStringList fields = line.split('\t');
        QFont font;
        if (fields.size() != 4 || !ReadFont(fields, &font)) {
            out << -1 << Qt::endl;
            continue;
        }
        out << InkWidth(font, fields[3]) << Qt::endl;
    }
    return 0;
}
