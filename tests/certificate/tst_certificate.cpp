// A certificate as a customer's tools read it: poppler's pdftotext, pdfinfo
// and pdffonts, and zbar's zbarimg on the page rendered by pdftoppm; none of
// them shares code with the writer.
#include <QGuiApplication>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include "certificate.h"
#include "certrecord.h"
#include "testmain.h"

namespace {

// Standard output of a reader; fails the test when it does not exit 0.
QString CertRead(const QString &program, const QStringList &args) {
    QProcess p;
    p.start(program, args);
    if (!p.waitForFinished(30000) || p.exitStatus() != QProcess::NormalExit || p.exitCode() != 0) {
        qWarning("%s %s: %s", qPrintable(program), qPrintable(args.join(' ')),
                 p.readAllStandardError().constData());
        return "<failed>";
    }
    return QString::fromUtf8(p.readAllStandardOutput());
}

}  // namespace

class TstCertificate : public QObject {
    Q_OBJECT

  private slots:
    void pageReadsBackWithItsFieldsFontsClaimAndQr();
    void longRecordStaysOnOnePage();
    void fileName_data();
    void fileName();
    void aFolderThatCannotBeMadeIsOneLineAndNoFile();
    void runsInOneSecondKeepACertificateEach();
};

void TstCertificate::pageReadsBackWithItsFieldsFontsClaimAndQr() {
    QTemporaryDir dir;
    const core::RunRecord record = CertRecord();
    QString path, error;
    QVERIFY2(certificate::WriteInto(record, dir.filePath("new/certs"), &path, &error),
             qPrintable(error));
    QCOMPARE(QFileInfo(path).fileName(),
             "00012345_" + QDateTime::fromSecsSinceEpoch(1798800000).toString("yyyyMMdd-HHmmss") +
                 "_NG.pdf");

    // Words joined by single spaces: the table's columns become runs of
    // spaces in the text poppler extracts.
    const QString text =
        CertRead("pdftotext", {"-layout", path, "-"}).replace(QRegularExpression("\\s+"), " ");
    for (const char *field :
         {"Test certificate",
          "Cable 00012345",
          "NG",
          "Run id 5b0e3f5c-2d4c-4c3e-9d61-7f1a2b3c4d5e",
          "Station Line 4 / bench B",
          "Slot 3 (left rear)",
          "Operator OP-0042 (Jane Doe)",
          "Label QX00012345",
          "Chip serial number FT00012345 (USB 0403:6001)",
          "Profile qx7140-std",
          "Part number QX-7140-01",
          "Revision C",
          "Expected image SHA-256 "
          "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08",
          "Duration 6.3 s",
          "3 Check Signal Events",
          "DSR did not follow DTR",
          "failed (0.4 s)",
          "baud_error_pct.115200 0.16 % at most 2 %; marginal outside at most 1 % passed",
          "bytes_compared 4096 not judged not judged",
          "signal_latency_ms.rts 3.5 ms 0 to 5 ms; marginal outside at most 3 ms marginal",
          "signal_latency_ms.dtr 12.25 ms 1 to 5 ms failed",
          "4 Check Port Close Status not run"})
        QVERIFY2(text.contains(field), qPrintable(QString("missing '%1' in: %2").arg(field, text)));
    QVERIFY2(text.contains(QRegularExpression("Started \\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d "
                                              "[+-]\\d\\d:\\d\\d")),
             qPrintable(text));

    const QString info = CertRead("pdfinfo", {path});
    QVERIFY2(info.contains(QRegularExpression("Pages:\\s+1\\n")), qPrintable(info));
    const QString meta = CertRead("pdfinfo", {"-meta", path});
    QVERIFY2(meta.contains("pdfaid:part=\"1\"") && meta.contains("pdfaid:conformance=\"B\""),
             qPrintable(meta));
    // Every font embedded: the "emb" column of each row after the header.
    const QStringList fonts = CertRead("pdffonts", {path}).split('\n', Qt::SkipEmptyParts).mid(2);
    QVERIFY2(!fonts.isEmpty(), "no font at all: no text was drawn");
    for (const QString &row : fonts)
        QVERIFY2(
            row.contains(QRegularExpression("\\s+yes\\s+(yes|no)\\s+(yes|no)\\s+\\d+\\s+\\d+$")),
            qPrintable(row));

    CertRead("pdftoppm", {"-r", "150", "-png", "-singlefile", path, dir.filePath("page")});
    QCOMPARE(CertRead("zbarimg", {"-q", "--raw", dir.filePath("page.png")}).trimmed(),
             QString::fromStdString(record.runId));
}

void TstCertificate::longRecordStaysOnOnePage() {
    core::RunRecord record = CertRecord();
    for (int i = 0; i < 150; ++i)
        record.items[2].measurements.push_back(
            CertMeasurement(qPrintable(QString("frame_errors.%1").arg(i)), i, "",
                            core::MeasurementLimits{{}, 200.0, {}, {}}));
    QTemporaryDir dir;
    const QString path = dir.filePath("long.pdf");
    QString error;
    QVERIFY2(certificate::Write(record, path, &error), qPrintable(error));
    QVERIFY(CertRead("pdfinfo", {path}).contains(QRegularExpression("Pages:\\s+1\\n")));
    const QString text = CertRead("pdftotext", {path, "-"});
    QVERIFY(text.contains("frame_errors.0"));
    QVERIFY(text.contains("frame_errors.149"));
    CertRead("pdftoppm", {"-r", "150", "-png", "-singlefile", path, dir.filePath("long")});
    QCOMPARE(CertRead("zbarimg", {"-q", "--raw", dir.filePath("long.png")}).trimmed(),
             QString::fromStdString(record.runId));
}

void TstCertificate::fileName_data() {
    QTest::addColumn<QString>("labelSerial");
    QTest::addColumn<QString>("chipSerial");
    QTest::addColumn<QString>("verdict");
    QTest::addColumn<QString>("serialPart");
    QTest::newRow("the label's first") << "00012345"
                                       << "FT1"
                                       << "OK"
                                       << "00012345";
    QTest::newRow("the chip's without a label") << ""
                                                << "FT1"
                                                << "cancelled"
                                                << "FT1";
    QTest::newRow("none: the run id's start") << ""
                                              << ""
                                              << "OK"
                                              << "run-5b0e3f5c";
    QTest::newRow("no folder from a label") << "../../etc/x"
                                            << ""
                                            << "NG"
                                            << "------etc-x";
    QTest::newRow("no odd characters") << "A B\t*?:\"<>|\\é"
                                       << ""
                                       << "NG"
                                       << "A-B----------";
    QTest::newRow("no hidden file") << ".x"
                                    << ""
                                    << "OK"
                                    << "-x";
}

void TstCertificate::fileName() {
    QFETCH(QString, labelSerial);
    QFETCH(QString, chipSerial);
    QFETCH(QString, verdict);
    QFETCH(QString, serialPart);
    core::RunRecord r = CertRecord();
    r.labelSerial = labelSerial.toStdString();
    r.cable->serial = chipSerial.toStdString();
    core::Verdict v{};
    QVERIFY(core::ParseVerdict(verdict.toStdString(), &v));
    r.verdict = v;
    QCOMPARE(certificate::FileName(r),
             serialPart + "_" +
                 QDateTime::fromSecsSinceEpoch(1798800000).toString("yyyyMMdd-HHmmss") + "_" +
                 verdict + ".pdf");
}

void TstCertificate::aFolderThatCannotBeMadeIsOneLineAndNoFile() {
    QTemporaryDir dir;
    // A file where the folder should be: refused with the reason, one line.
    QFile blocker(dir.filePath("certs"));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    QString path, error;
    QVERIFY(!certificate::WriteInto(CertRecord(), dir.filePath("certs"), &path, &error));
    QVERIFY2(error.contains("is not a folder") && !error.contains('\n'), qPrintable(error));
    QVERIFY(!certificate::WriteInto(CertRecord(), dir.filePath("certs/deeper"), &path, &error));
    QVERIFY2(error.contains("Not a directory") && !error.contains('\n'), qPrintable(error));
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files), QStringList{"certs"});
}

void TstCertificate::runsInOneSecondKeepACertificateEach() {
    QTemporaryDir dir;
    const QString stem =
        "00012345_" + QDateTime::fromSecsSinceEpoch(1798800000).toString("yyyyMMdd-HHmmss") + "_NG";
    core::RunRecord first = CertRecord(), second = CertRecord(), third = CertRecord();
    second.runId = "77777777-2d4c-4c3e-9d61-7f1a2b3c4d5e";
    third.runId = "88888888-2d4c-4c3e-9d61-7f1a2b3c4d5e";
    const auto titleOf = [](const QString &path) {
        const QString info = CertRead("pdfinfo", {path});
        const QRegularExpressionMatch m =
            QRegularExpression("^Title:\\s*(.*)$", QRegularExpression::MultilineOption).match(info);
        return m.captured(1).trimmed();
    };
    // Each run, and a run made again, in the order a station might make them.
    const struct {
        const core::RunRecord *record;
        const char *suffix;
    } steps[] = {{&first, ""}, {&second, "-2"}, {&first, ""}, {&third, "-3"}, {&second, "-2"}};
    for (const auto &step : steps) {
        QString path, error;
        QVERIFY2(certificate::WriteInto(*step.record, dir.path(), &path, &error),
                 qPrintable(error));
        QCOMPARE(QFileInfo(path).fileName(), stem + step.suffix + ".pdf");
    }
    QCOMPARE(QDir(dir.path()).entryList(QDir::Files),
             (QStringList{stem + "-2.pdf", stem + "-3.pdf", stem + ".pdf"}));
    QCOMPARE(titleOf(dir.filePath(stem + ".pdf")),
             "Test certificate " + QString::fromStdString(first.runId));
    QCOMPARE(titleOf(dir.filePath(stem + "-2.pdf")),
             "Test certificate " + QString::fromStdString(second.runId));
    QCOMPARE(titleOf(dir.filePath(stem + "-3.pdf")),
             "Test certificate " + QString::fromStdString(third.runId));
}

TESTMAIN_WRAPPER(TstCertificate, QTEST_QAPP_SETUP(QGuiApplication))
#include "tst_certificate.moc"
