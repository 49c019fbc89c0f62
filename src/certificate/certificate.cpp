#include "certificate.h"

#include <qrencode.h>

#include <QAbstractTextDocumentLayout>
#include <QBuffer>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFont>
#include <QImage>
#include <QPainter>
#include <QPdfWriter>
#include <QRegularExpression>
#include <QSaveFile>
#include <QTextDocument>
#include <QUrl>
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <memory>
#include <system_error>

#include "testplan.h"

namespace certificate {

namespace {

// Layout units: the page at 96 dots per inch, so that the sizes in the
// HTML below are CSS pixels.
constexpr int kDpi = 96;
constexpr double kMarginMm = 15;
// Pixels per QR module in the image handed to the PDF: enough that a reader
// renders sharp edges at 150 dpi (the image is drawn 1.25 in wide).
constexpr int kModulePixels = 4;
constexpr int kQuietModules = 4;
constexpr int kQrSidePx = 120;  // as laid out on the page
constexpr qsizetype kSerialMax = 64;
// How many runs of one cable in one second get a certificate each.
constexpr int kClashMax = 99;

QString Q(const std::string &text) {
    return QString::fromStdString(text);
}

QString Html(const QString &text) {
    return text.toHtmlEscaped();
}

QString Html(const std::string &text) {
    return Html(Q(text));
}

QDateTime Local(const core::RunRecord::Time &t) {
    return QDateTime::fromMSecsSinceEpoch(
        std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count());
}

// "2027-01-04 14:55:01 +01:00": local time, with its offset so that the
// page says one moment wherever it is read.
QString TimeText(const core::RunRecord::Time &t) {
    const QDateTime local = Local(t);
    const int offset = local.offsetFromUtc();
    const int minutes = std::abs(offset) / 60;
    return local.toString("yyyy-MM-dd HH:mm:ss") + QString(" %1%2:%3")
                                                       .arg(offset < 0 ? '-' : '+')
                                                       .arg(minutes / 60, 2, 10, QChar('0'))
                                                       .arg(minutes % 60, 2, 10, QChar('0'));
}

QString Number(double value) {
    return QString::number(value, 'g', 6);
}

// "1 to 5 ms", "at least 1 ms", "at most 5 ms", with the marginal band after
// it; "not judged" without limits.
QString LimitsText(const core::Measurement &m) {
    if (!m.limits) return "not judged";
    const core::MeasurementLimits &l = *m.limits;
    const QString unit = m.unit.empty() ? QString() : " " + Q(m.unit);
    auto range = [&](const std::optional<double> &low, const std::optional<double> &high) {
        if (low && high) return Number(*low) + " to " + Number(*high) + unit;
        if (low) return "at least " + Number(*low) + unit;
        if (high) return "at most " + Number(*high) + unit;
        return QString("none");
    };
    QString text = range(l.low, l.high);
    if (l.marginalLow || l.marginalHigh)
        text += "; marginal outside " + range(l.marginalLow, l.marginalHigh);
    return text;
}

QString SerialOf(const core::RunRecord &record) {
    if (!record.labelSerial.empty()) return Q(record.labelSerial);
    if (record.cable && !record.cable->serial.empty()) return Q(record.cable->serial);
    return {};
}

QString ResultColour(core::ItemResult result) {
    return result == core::ItemResult::Failed ? "#b00000" : "#000000";
}

QString OutcomeColour(core::MeasurementOutcome outcome) {
    switch (outcome) {
        case core::MeasurementOutcome::Failed:
            return "#b00000";
        case core::MeasurementOutcome::Marginal:
            return "#8a5a00";
        default:
            return "#000000";
    }
}

// The QR code as an image a PDF/A-1 file may hold: 8-bit gray, no alpha,
// with the quiet zone the standard asks for.
QImage QrImage(const QString &text) {
    const QrCode code = EncodeQr(text);
    if (code.width == 0) return {};
    const int side = (code.width + 2 * kQuietModules) * kModulePixels;
    QImage image(side, side, QImage::Format_Grayscale8);
    image.fill(255);
    for (int y = 0; y < code.width; ++y)
        for (int x = 0; x < code.width; ++x) {
            if (!code.modules[std::size_t(y) * code.width + x]) continue;
            const int px = (x + kQuietModules) * kModulePixels,
                      py = (y + kQuietModules) * kModulePixels;
            for (int dy = 0; dy < kModulePixels; ++dy) {
                uchar *line = image.scanLine(py + dy);
                for (int dx = 0; dx < kModulePixels; ++dx) line[px + dx] = 0;
            }
        }
    return image;
}

QString HeadRow(const QString &name, const QString &valueHtml) {
    return "<tr><td class='k'>" + Html(name) + "</td><td>" + valueHtml + "</td></tr>";
}

// `qrSide`: the QR code's side in layout units (it keeps its size on the
// page when a long page is drawn smaller).
QString PageHtml(const core::RunRecord &r, double qrSide) {
    const core::Verdict verdict = r.verdict.value_or(core::Verdict::Error);
    const QString verdictName = core::VerdictName(verdict);
    const QString verdictColour = verdict == core::Verdict::OK   ? "#006000"
                                  : verdict == core::Verdict::NG ? "#b00000"
                                                                 : "#505050";
    QString h;
    h +=
        "<html><head><style>"
        "td { padding: 1px 4px; vertical-align: top; }"
        "td.k { color: #404040; white-space: nowrap; }"
        "th { text-align: left; padding: 2px 4px; background-color: #e0e0e0; font-weight: normal; }"
        "td.i { padding-top: 3px; font-size: 10pt; }"
        "td.m { padding-left: 18px; color: #303030; }"
        "</style></head><body>";
    // Title and verdict on the left, the QR code of the run's id on the right.
    // One face in one weight: each font a PDF embeds costs as much time
    // again as the rest of the page.
    h += "<table width='100%' cellspacing='0'><tr><td>"
         "<p style='font-size:18pt'>Test certificate</p>";
    const QString serial = SerialOf(r);
    h += "<p style='font-size:11pt'>Cable " +
         (serial.isEmpty() ? QString("without a serial number") : Html(serial)) + "</p>";
    h +=
        "<p style='font-size:24pt; color:" + verdictColour + "'>" + Html(verdictName) + "</p></td>";
    const QString side = QString::number(qRound(qrSide));
    h += "<td align='right' width='" + side + "'><img src='qr:run' width='" + side + "' height='" +
         side + "'></td></tr></table>";

    h += "<table cellspacing='0'>";
    h += HeadRow("Run id", Html(r.runId));
    h += HeadRow("Station", Html(r.station.empty() ? std::string("-") : r.station));
    if (r.slot > 0)
        h += HeadRow("Slot", QString::number(r.slot) +
                                 (r.slotName.empty() ? QString() : " (" + Html(r.slotName) + ")"));
    QString op = Html(r.operatorName);
    if (!r.operatorId.empty())
        op = Html(r.operatorId) + (r.operatorName.empty() ? QString() : " (" + op + ")");
    h += HeadRow("Operator", op.isEmpty() ? QString("-") : op);
    if (!r.label.empty()) h += HeadRow("Label", Html(r.label));
    if (r.cable && !r.cable->serial.empty())
        h += HeadRow("Chip serial number",
                     Html(r.cable->serial) +
                         (r.cable->vid.empty()
                              ? QString()
                              : " (USB " + Html(r.cable->vid) + ":" + Html(r.cable->pid) + ")"));
    if (r.profile) {
        h += HeadRow("Profile", Html(r.profile->name));
        h += HeadRow("Part number", Html(r.profile->partNumber.empty() ? std::string("-")
                                                                       : r.profile->partNumber));
        h += HeadRow("Revision",
                     Html(r.profile->revision.empty() ? std::string("-") : r.profile->revision));
    } else {
        h += HeadRow("Profile", "none");
    }
    // The image the run compared against, as it read it; the profile's
    // digest where the run read none.
    std::string image = r.imageSha256;
    if (image.empty() && r.profile) image = r.profile->imageSha256;
    h += HeadRow("Expected image SHA-256", image.empty() ? QString("none") : Html(image));
    h += HeadRow("Started", Html(TimeText(r.started)));
    h += HeadRow("Duration", QString::number(r.durationMs / 1000.0, 'f', 1) + " s");
    h += HeadRow("Tested by", Html(r.program + " " + r.version) +
                                  (r.simulated ? QString(" on the simulated cable") : QString()));
    if (!r.reason.empty()) h += HeadRow("Reason", Html(r.reason));
    h += "</table><p></p>";

    h += "<table width='100%' cellspacing='0'>"
         "<tr><th>Item</th><th>Value</th><th>Limits</th><th>Result</th></tr>";
    for (const core::ItemRecord &item : r.items) {
        const QString caption = item.idleCaption.empty() ? QString(core::kItemCaptions[item.index])
                                                         : Q(item.idleCaption);
        QString result = core::ItemResultName(item.result);
        if (item.result != core::ItemResult::NotRun)
            result += QString(" (%1 s)").arg(item.durationMs / 1000.0, 0, 'f', 1);
        h += "<tr><td class='i' colspan='3'>" + QString::number(item.index) + " " + Html(caption) +
             (item.reason.empty()
                  ? QString()
                  : "<br><span style='font-size:9pt'>" + Html(item.reason) + "</span>") +
             "</td><td class='i' style='color:" + ResultColour(item.result) + "'>" + Html(result) +
             "</td></tr>";
        for (const core::Measurement &m : item.measurements) {
            const QString value = Number(m.value) + (m.unit.empty() ? QString() : " " + Q(m.unit));
            h += "<tr><td class='m'>" + Html(m.name) + "</td><td>" + Html(value) + "</td><td>" +
                 Html(LimitsText(m)) + "</td><td style='color:" + OutcomeColour(m.outcome) + "'>" +
                 Html(QString(core::MeasurementOutcomeName(m.outcome))) + "</td></tr>";
        }
    }
    h += "</table></body></html>";
    return h;
}

// Whether the certificate at `path` is the one of run `runId`: its title
// names the run, as text in the page's metadata or UTF-16 in its info.
bool OfRun(const QString &path, const std::string &runId) {
    QFile file(path);
    if (runId.empty() || !file.open(QIODevice::ReadOnly)) return false;
    const QByteArray bytes = file.readAll();
    const QByteArray title = "Test certificate " + QByteArray::fromStdString(runId);
    QByteArray wide;
    for (const char c : title) wide.append('\0').append(c);
    return bytes.contains(title) || bytes.contains(wide);
}

}  // namespace

QrCode EncodeQr(const QString &text) {
    QrCode code;
    const QByteArray bytes = text.toUtf8();
    std::unique_ptr<QRcode, void (*)(QRcode *)> qr(
        QRcode_encodeString(bytes.constData(), 0, QR_ECLEVEL_M, QR_MODE_8, 1), QRcode_free);
    if (!qr) return code;
    code.width = qr->width;
    code.modules.resize(std::size_t(qr->width) * qr->width);
    for (std::size_t i = 0; i < code.modules.size(); ++i) code.modules[i] = qr->data[i] & 1;
    return code;
}

QString FileName(const core::RunRecord &record) {
    QString serial;
    for (const QChar c : SerialOf(record).left(kSerialMax)) {
        const bool plain =
            (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
        serial += plain ? c : QChar('-');
    }
    if (serial.isEmpty())
        serial = "run-" + QString::fromStdString(record.runId.substr(0, 8))
                              .replace(QRegularExpression("[^A-Za-z0-9-]"), "-");
    return serial + "_" + Local(record.started).toString("yyyyMMdd-HHmmss") + "_" +
           core::VerdictName(record.verdict.value_or(core::Verdict::Error)) + ".pdf";
}

QByteArray Pdf(const core::RunRecord &record) {
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    {
        QPdfWriter writer(&buffer);
        writer.setPdfVersion(QPagedPaintDevice::PdfVersion_A1b);
        writer.setResolution(kDpi);
        writer.setPageSize(QPageSize(QPageSize::A4));
        writer.setPageMargins(QMarginsF(kMarginMm, kMarginMm, kMarginMm, kMarginMm),
                              QPageLayout::Millimeter);
        writer.setTitle("Test certificate " + QString::fromStdString(record.runId));
        writer.setCreator(QString::fromStdString(record.program + " " + record.version));

        QTextDocument doc;
        doc.documentLayout()->setPaintDevice(&writer);
        // Plain letters: shaping would give ligatures a reader extracts as
        // one odd character.
        QFont font("DejaVu Sans", 9);
        font.setStyleStrategy(QFont::PreferNoShaping);
        // Outlines go into the file as they are: hinting them for a screen
        // only costs time (most of a page's, through FreeType's bytecode
        // interpreter).
        font.setHintingPreference(QFont::PreferNoHinting);
        doc.setDefaultFont(font);
        doc.setDocumentMargin(0);
        doc.addResource(QTextDocument::ImageResource, QUrl("qr:run"),
                        QrImage(QString::fromStdString(record.runId)));
        const QRectF page = writer.pageLayout().paintRectPixels(kDpi);
        // One page whatever the number of measurements: a longer page is
        // drawn smaller, all but its QR code, which a reader must still
        // resolve.
        double scale = 1;
        for (int i = 0; i < 6; ++i) {
            // The width first: setHtml() lays the page out at it, once.
            doc.setTextWidth(page.width() / scale);
            doc.setHtml(PageHtml(record, kQrSidePx / scale));
            const double height = doc.size().height();
            if (height * scale <= page.height()) break;
            scale = std::min(scale * 0.98, page.height() / height);
        }

        QPainter painter(&writer);
        painter.scale(scale, scale);
        // drawContents, not print(): print() adds a page number.
        doc.drawContents(&painter);
        painter.end();
    }
    return bytes;
}

bool Write(const core::RunRecord &record, const QString &path, QString *error) {
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly)) {
        *error = QString("cannot write the certificate %1: %2").arg(path, file.errorString());
        return false;
    }
    const QByteArray bytes = Pdf(record);
    if (file.write(bytes) != bytes.size() || !file.commit()) {
        *error = QString("cannot write the certificate %1: %2").arg(path, file.errorString());
        return false;
    }
    return true;
}

bool WriteInto(const core::RunRecord &record, const QString &folder, QString *path,
               QString *error) {
    QString dir = QDir::cleanPath(folder);
    std::error_code ec;
    if (QFileInfo(dir).exists() && !QFileInfo(dir).isDir()) {
        *error = QString("the certificates folder %1 is not a folder").arg(dir);
        return false;
    }
    std::filesystem::create_directories(dir.toStdString(), ec);
    if (ec) {
        *error = QString("cannot make the certificates folder %1: %2")
                     .arg(dir, QString::fromLocal8Bit(ec.message().c_str()));
        return false;
    }
    // Two runs of one cable started in the same second share a name: the
    // later one takes the first free "-2", "-3"... after its verdict. A
    // name is claimed by making its file, never by finding it missing, so
    // that two makers at once cannot both take it; only a file of this
    // very run is written over.
    const QString name = FileName(record);
    const QString stem = name.chopped(4);  // ".pdf"
    for (int n = 1; n <= kClashMax; ++n) {
        *path = QDir(dir).filePath(n == 1 ? name : QString("%1-%2.pdf").arg(stem).arg(n));
        QFile claim(*path);
        if (claim.open(QIODevice::WriteOnly | QIODevice::NewOnly)) {
            claim.close();
            if (Write(record, *path, error)) return true;
            QFile::remove(*path);
            return false;
        }
        if (!claim.exists()) {
            *error = QString("cannot write the certificate %1: %2").arg(*path, claim.errorString());
            return false;
        }
        if (OfRun(*path, record.runId)) return Write(record, *path, error);
    }
    *error = QString("cannot write the certificate %1: %2 names of it are taken by other runs")
                 .arg(QDir(dir).filePath(name))
                 .arg(kClashMax);
    return false;
}

}  // namespace certificate
