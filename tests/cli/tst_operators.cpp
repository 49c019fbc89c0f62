// Who tested which unit, through the program: an operator's --operator
// checked against the station's list (refused, expired, required), the
// operator on the report and the stored record, and the label scanned off a
// cable checked against its chip's USB serial number or an EEPROM field
// (match, mismatch, an unreadable scan that records nothing, a bad pattern).
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QTemporaryDir>
#include <QTest>

#include "eepromimage.h"
#include "program.h"
#include "testmain.h"

namespace {

constexpr int kOperatorsLimitMs = 120000;
const char kQuickCable[] = "--simulate=line=instant,wait-scale=0.1";

QByteArray LabelProfile(const QByteArray &more) {
    return "[profile]\npart_number=QX7150-USB-A\nrevision=3\nitems=1\nsignals=rts\n"
           "label=^(QX[0-9]{8})$\n" +
           more;
}

}  // namespace

class TestOperators : public QObject {
    Q_OBJECT

  private:
    std::unique_ptr<QTemporaryDir> dir;
    int runs = 0;

    void Write(const QString &name, const QByteArray &bytes) {
        QFile f(dir->filePath(name));
        QVERIFY(f.open(QIODevice::WriteOnly));
        QCOMPARE(f.write(bytes), bytes.size());
    }
    QString Path(const QString &name) const { return dir->filePath(name); }
    QString Db() const { return "sqlite:" + dir->filePath("results.db"); }

    testsupport::ProgramResult Run(const QStringList &args) {
        testsupport::Launch launch{args};
        launch.env = testsupport::ProgramEnvironment();
        launch.workDir = dir->path();
        return testsupport::Run(CABLETEST_PROGRAM, launch, kOperatorsLimitMs);
    }
    // A headless run with a report; its result, the report in *report.
    testsupport::ProgramResult Headless(const QStringList &args, QJsonObject *report) {
        const QString path = Path(QString("report-%1.json").arg(++runs));
        testsupport::ProgramResult r = Run(
            QStringList{"--headless", "--no-sound", "--results-db", Db(), "--report", path} + args);
        QFile f(path);
        *report = f.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(f.readAll()).object()
                                              : QJsonObject();
        return r;
    }
    QJsonArray Stored() {
        const testsupport::ProgramResult r =
            Run({"results", "--results-db", Db(), "--format", "json"});
        if (!r.ended(0)) qWarning("%s", r.describe().constData());
        return QJsonDocument::fromJson(r.out).array();
    }

  private slots:
    void init() {
        dir = std::make_unique<QTemporaryDir>();
        QVERIFY(dir->isValid());
        QVERIFY(QDir(dir->path()).mkdir("profiles"));
        Write("operators.csv",
              "; id,name,trained until\n1001,Ana Ruiz,2099-06-30\n"
              "1002,\"Lee, Min\"\n1003,Tom Berg,2020-01-31\n");
        Write("broken.csv", "1001,Ana Ruiz\n1001,Ana again\n");
        Write("signin.ini", "[station]\nname=line-3\nsign_in=required\noperators=operators.csv\n");
        Write("slots.ini",
              "[station]\nname=line-3\nsign_in=required\noperators=operators.csv\n"
              "[slot1]\ndevice=/dev/ttyS10\nconnect=/dev/ttyS11\n");
        Write("optional.ini",
              "[station]\nname=line-3\nsign_in=optional\noperators=operators.csv\n");
        Write("anyone.ini", "[station]\nname=line-3\nsign_in=required\n");
        Write("brokenlist.ini", "[station]\nname=line-3\nsign_in=required\noperators=broken.csv\n");
        Write("profiles/usb.ini", LabelProfile(""));
        Write("profiles/field.ini", LabelProfile("serial_from=eeprom:16:10\n"));
        // An image written before the items, without the serial number: the
        // label is checked against the EEPROM as the cable came.
        Write("profiles/erased.txt", testsupport::HexText(QByteArray(256, char(0xff))));
        Write("profiles/fieldwrite.ini",
              LabelProfile("serial_from=eeprom:16:10\neeprom=erased.txt\nwrite_eeprom=true\n"));
        Write("profiles/nolabel.ini",
              "[profile]\npart_number=P\nrevision=1\nitems=1\nsignals=rts\n");
        Write("profiles/badpattern.ini",
              "[profile]\npart_number=P\nrevision=1\nitems=1\nsignals=rts\n"
              "label=^QX([0-9]{8}$\n");
        for (const char *profile : {"usb", "field", "fieldwrite", "nolabel", "badpattern"})
            Write(QString("scan-%1.ini").arg(profile),
                  QByteArray("[station]\nname=line-3\nprofiles=profiles\nprofile=") + profile +
                      "\nscan=required\n");
        Write("scanoff.ini", "[station]\nname=line-3\nprofiles=profiles\nprofile=usb\n");
        // The simulated cable's EEPROM with "QX00012345" at offset 16.
        QByteArray image(256, char(0xff));
        image.replace(16, 10, "QX00012345");
        Write("eeprom.txt", testsupport::HexText(image));
    }
    void cleanup() { dir.reset(); }

    void signInRefusals_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("error");
        QTest::newRow("required, none given") << QStringList{"--config", "signin.ini"}
                                              << "cabletest: the station asks for an operator to "
                                                 "sign in ([station] sign_in=required): "
                                                 "--operator ID names who tests";
        QTest::newRow("not on the list")
            << QStringList{"--config", "signin.ini", "--operator", "1004"}
            << "cabletest: --operator: operator 1004 is not on the station's list of operators";
        QTest::newRow("training ran out")
            << QStringList{"--config", "signin.ini", "--operator", "1003"}
            << "cabletest: --operator: the training of operator 1003 (Tom Berg) ran out on "
               "2020-01-31";
        QTest::newRow("not an id")
            << QStringList{"--config", "anyone.ini", "--operator", "Ana Ruiz"}
            << "cabletest: --operator: an operator id is 1 to 32 letters, digits, '.', '_' and "
               "'-', "
               "got 'Ana Ruiz'";
        QTest::newRow("list does not read")
            << QStringList{"--config", "brokenlist.ini", "--operator", "1001"}
            << "cabletest: --operator: %1/broken.csv: line 2: operator 1001 is listed twice";
        QTest::newRow("optional, still checked")
            << QStringList{"--config", "optional.ini", "--operator", "1003"}
            << "cabletest: --operator: the training of operator 1003 (Tom Berg) ran out on "
               "2020-01-31";
        QTest::newRow("a station of slots refuses before any slot runs")
            << QStringList{"--config", "slots.ini", "--station", "--operator", "1004"}
            << "cabletest: --operator: operator 1004 is not on the station's list of operators";
    }
    // A refused sign-in runs nothing and stores nothing.
    void signInRefusals() {
        QFETCH(QStringList, args);
        QFETCH(QString, error);
        const testsupport::ProgramResult r =
            Run(QStringList{"--headless", kQuickCable, "--results-db", Db()} + args);
        QVERIFY2(r.ended(2), r.describe().constData());
        QCOMPARE(r.errLines(), QStringList{error.arg(dir->path())});
        QVERIFY(r.out.isEmpty());
        QCOMPARE(Stored().size(), qsizetype(0));
    }

    // The list's name and the id go on the report and the record; without
    // a list the id names the operator; with sign_in=off --operator is only
    // a name, as it always was.
    void operatorIsOnTheRecord_data() {
        QTest::addColumn<QString>("config");
        QTest::addColumn<QString>("given");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("id");
        QTest::newRow("from the list") << "signin.ini"
                                       << "1002"
                                       << "Lee, Min"
                                       << "1002";
        QTest::newRow("no list") << "anyone.ini"
                                 << "B-7"
                                 << "B-7"
                                 << "B-7";
        QTest::newRow("sign-in off") << "scanoff.ini"
                                     << "Ana Ruiz"
                                     << "Ana Ruiz"
                                     << "";
    }
    void operatorIsOnTheRecord() {
        QFETCH(QString, config);
        QFETCH(QString, given);
        QFETCH(QString, name);
        QFETCH(QString, id);
        QJsonObject report;
        const testsupport::ProgramResult r =
            Headless({kQuickCable, "--config", config, "--operator", given}, &report);
        QVERIFY2(r.ended(0), r.describe().constData());
        QCOMPARE(report["operator"].toString(), name);
        QCOMPARE(report.contains("operator_id"), !id.isEmpty());
        QCOMPARE(report["operator_id"].toString(), id);
        const QJsonArray stored = Stored();
        QCOMPARE(stored.size(), qsizetype(1));
        QCOMPARE(stored[0].toObject()["operator"].toString(), name);
        QCOMPARE(stored[0].toObject()["operator_id"].toString(), id);
    }

    void labels_data() {
        QTest::addColumn<QString>("config");
        QTest::addColumn<QString>("cable");  // the simulated cable's further switches
        QTest::addColumn<QString>("label");
        QTest::addColumn<int>("code");
        QTest::addColumn<QString>("reason");  // empty: the label matched
        QTest::newRow("usb, match") << "scan-usb.ini"
                                    << "usb-serial=QX00012345"
                                    << "QX00012345" << 0 << "";
        QTest::newRow("usb, mismatch")
            << "scan-usb.ini"
            << "usb-serial=QX00012346"
            << "QX00012345" << 1 << "label QX00012345 but the chip reports QX00012346";
        QTest::newRow("eeprom field, match") << "scan-field.ini"
                                             << "usb-serial=X,eeprom=eeprom.txt"
                                             << "QX00012345" << 0 << "";
        QTest::newRow("eeprom field, mismatch")
            << "scan-field.ini"
            << "usb-serial=QX00012399,eeprom=eeprom.txt"
            << "QX00012399" << 1 << "label QX00012399 but the EEPROM holds QX00012345";
        QTest::newRow("eeprom field, before the write") << "scan-fieldwrite.ini"
                                                        << "usb-serial=X,eeprom=eeprom.txt"
                                                        << "QX00012345" << 0 << "";
        QTest::newRow("eeprom unreadable")
            << "scan-field.ini"
            << "eeprom=eeprom.txt,eeprom-read=fail"
            << "QX00012345" << 1 << "label QX00012345 but the EEPROM holds no serial number";
    }
    // A mismatch is NG before item 0: none of the six items ran, the label
    // item has the reason, and the list shows it.
    void labels() {
        QFETCH(QString, config);
        QFETCH(QString, cable);
        QFETCH(QString, label);
        QFETCH(int, code);
        QFETCH(QString, reason);
        QJsonObject report;
        const testsupport::ProgramResult r = Headless(
            {QString(kQuickCable) + "," + cable, "--config", config, "--label", label}, &report);
        QVERIFY2(r.ended(code), r.describe().constData());
        QCOMPARE(report["verdict"].toString(), QString(code == 0 ? "OK" : "NG"));
        const QJsonObject item = report["label"].toObject();
        QCOMPARE(item["text"].toString(), label);
        QCOMPARE(item["serial"].toString(), label);
        QCOMPARE(item["result"].toString(), QString(reason.isEmpty() ? "passed" : "failed"));
        QCOMPARE(item["reason"].toString(), reason);
        QCOMPARE(report["items"].toArray().size(), qsizetype(6));
        QCOMPARE(report["items"].toArray()[0].toObject()["result"].toString(),
                 QString(reason.isEmpty() ? "passed" : "not run"));
        QCOMPARE(r.outLines().first(),
                 "[label] " + label + (reason.isEmpty() ? ": passed" : ": failed"));
        if (!reason.isEmpty()) QVERIFY2(r.outLines().contains("    " + reason), r.out.constData());
        const QJsonArray stored = Stored();
        QCOMPARE(stored.size(), qsizetype(1));
        const QJsonObject run = stored[0].toObject();
        QCOMPARE(run["label"].toObject()["result"].toString(), item["result"].toString());
        QCOMPARE(run["reason"].toString(), reason);
        if (!reason.isEmpty() && cable.startsWith("usb-serial="))
            QCOMPARE(run["serial"].toString(), cable.section('=', 1).section(',', 0, 0));
        const testsupport::ProgramResult list = Run({"results", "--results-db", Db()});
        QCOMPARE(list.out.contains(" label "), !reason.isEmpty());
    }

    void labelRefusals_data() {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<QString>("error");
        QTest::newRow("unreadable scan")
            << QStringList{"--config", "scan-usb.ini", "--label", "QX0001234"}
            << "cabletest: --label: the label 'QX0001234' does not match the pattern "
               "^(QX[0-9]{8})$; scan it again";
        QTest::newRow("required, none given")
            << QStringList{"--config", "scan-usb.ini"}
            << "cabletest: the station asks for each cable's label ([station] scan=required): "
               "--label TEXT gives the scan";
        QTest::newRow("station does not scan")
            << QStringList{"--config", "scanoff.ini", "--label", "QX00012345"}
            << "cabletest: --label: the station does not scan labels ([station] scan=off)";
        QTest::newRow("profile has no pattern")
            << QStringList{"--config", "scan-nolabel.ini", "--label", "QX00012345"}
            << "cabletest: --label: profile nolabel has no label= pattern to read a label with";
        QTest::newRow("bad pattern")
            << QStringList{"--config", "scan-badpattern.ini", "--label", "QX00012345"}
            << "cabletest: [station] profile: %1/profiles/badpattern.ini:6: [profile] label: is "
               "not "
               "a regular expression: '^QX([0-9]{8}$' (";
        QTest::newRow("with a window")
            << QStringList{"--config", "scan-usb.ini", "--station", "--label", "QX00012345"}
            << "cabletest: --label stands for the scan of one run: it needs --headless, without "
               "--station (see cabletest --help)";
    }
    // Nothing is run and nothing recorded.
    void labelRefusals() {
        QFETCH(QStringList, args);
        QFETCH(QString, error);
        const testsupport::ProgramResult r =
            Run(QStringList{"--headless", QString(kQuickCable) + ",usb-serial=QX00012345",
                            "--results-db", Db()} +
                args);
        QVERIFY2(r.ended(2), r.describe().constData());
        QCOMPARE(r.errLines().size(), qsizetype(1));
        QVERIFY2(r.errLines()[0].startsWith(error.arg(dir->path())), r.err.constData());
        QVERIFY(r.out.isEmpty());
        QCOMPARE(Stored().size(), qsizetype(0));
    }
};

TEST_GUILESS_MAIN(TestOperators)
#include "tst_operators.moc"
