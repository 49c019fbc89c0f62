// Test profiles: the reader's refusals (each naming the file, the line and
// the key), a good profile with its digests, the station file's profile
// keys, and the plan a record is judged by (full or partial).
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include "profile.h"
#include "profilefile.h"
#include "stationfile.h"
#include "testmain.h"
#include "testplan.h"

namespace {

// A 16-pair line of the content window's text form.
const char kImage[] = "00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F \r\n";

const char kGood[] =
    "[profile]\n"
    "part_number=QX7150-USB-A\n"
    "revision=3\n"
    "description=USB-A to DE-9, 1.8 m\n"
    "items=1,2,3,5\n"
    "signals=rts,dtr,cts,dsr\n"
    "eeprom=image.txt\n"
    "write_eeprom=false\n"
    "match=usb:0403:6001\n"
    "retests=2\n";

void WriteFile(const QString &path, const QByteArray &bytes) {
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly));
    QCOMPARE(f.write(bytes), bytes.size());
}

}  // namespace

class TestProfileFile : public QObject {
    Q_OBJECT
  private slots:
    void goodProfile() {
        QTemporaryDir dir;
        WriteFile(dir.filePath("image.txt"), kImage);
        WriteFile(dir.filePath("QX7150-USB-A.ini"), kGood);
        core::Profile p;
        QString error;
        QVERIFY2(LoadProfileNamed(dir.path(), "QX7150-USB-A", &p, &error), qPrintable(error));
        QCOMPARE(p.name, std::string("QX7150-USB-A"));
        QCOMPARE(p.revision, std::string("3"));
        QCOMPARE(p.items, (std::set<int>{1, 2, 3, 5}));
        QCOMPARE(p.signalRows.size(), std::size_t(4));
        QCOMPARE(p.match->vid + ":" + p.match->pid, std::string("0403:6001"));
        QCOMPARE(p.retests, 2);
        QCOMPARE(p.expectedImage, std::string(kImage));
        QCOMPARE(p.fileSha256, core::Sha256Hex(kGood));
        QCOMPARE(p.imageSha256, core::Sha256Hex(kImage));
        QVERIFY(p.limits.empty());
        QVERIFY(p.labelPattern.empty());
        // The label's pattern and where its serial number is checked.
        WriteFile(dir.filePath("L.ini"),
                  QByteArray(kGood) + "label=\"^QX(\\\\d{8})$\"\nserial_from=eeprom:0x10:8\n");
        QVERIFY2(LoadProfileNamed(dir.path(), "L", &p, &error), qPrintable(error));
        QCOMPARE(p.labelPattern, std::string("^QX(\\d{8})$"));
        QCOMPARE(p.serialFrom, (core::SerialSource{true, 16, 8}));
    }

    // [limits] in file order, each with its band; the file's digest covers
    // them.
    void limitsGroup() {
        QTemporaryDir dir;
        WriteFile(dir.filePath("image.txt"), kImage);
        const QByteArray text = QByteArray(kGood) +
                                "\n[limits]\n"
                                "signal_latency_ms=0..50 marginal=40\n"
                                "; the loopback blocks\n"
                                "correct_bytes.*.c2d = 512..\n"
                                "rate_error_pct=-1..1 marginal=-0.5..0.5\n";
        WriteFile(dir.filePath("L.ini"), text);
        core::Profile p;
        QString error;
        QVERIFY2(LoadProfile(dir.filePath("L.ini"), &p, &error), qPrintable(error));
        using L = core::MeasurementLimits;
        const std::vector<core::LimitRule> expected{
            {"signal_latency_ms", L{0.0, 50.0, std::nullopt, 40.0}},
            {"correct_bytes.*.c2d", L{512.0, std::nullopt, std::nullopt, std::nullopt}},
            {"rate_error_pct", L{-1.0, 1.0, -0.5, 0.5}}};
        QCOMPARE(p.limits, expected);
        QCOMPARE(p.retests, 2);  // the [profile] keys still count
        QCOMPARE(p.fileSha256, core::Sha256Hex(text.toStdString()));
    }

    // FIPS 180-4's examples, and one that needs a second padding block.
    void sha256() {
        QCOMPARE(core::Sha256Hex(""),
                 std::string("e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
        QCOMPARE(core::Sha256Hex("abc"),
                 std::string("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
        QCOMPARE(core::Sha256Hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
                 std::string("248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"));
        QCOMPARE(core::Sha256Hex(std::string(1000, 'a')),
                 std::string("41edece42d63e8d9bf515a9ba6932e1c20cbc9f5a5d134645adb5db1b9737ea3"));
    }

    void refused_data() {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QByteArray>("image");
        QTest::addColumn<QString>("expected");  // after "PATH"
        auto with = [](const char *from, const char *to) {
            QByteArray t(kGood);
            t.replace(from, to);
            return t;
        };
        QTest::newRow("unknown key") << with("retests=2", "retest=2") << QByteArray(kImage)
                                     << ":10: [profile] retest: unknown key; [profile] takes part_number, revision";
        QTest::newRow("twice") << QByteArray(kGood).append("revision=4\n") << QByteArray(kImage)
                               << ":11: [profile] revision: given twice (also on line 3)";
        QTest::newRow("other group")
            << with("[profile]", "[station]") << QByteArray(kImage)
            << ":1: [station]: unknown group; the groups are [profile] and [limits]";
        QTest::newRow("items") << with("items=1,2,3,5", "items=1,4") << QByteArray(kImage)
                               << ":5: [profile] items: takes 1, 2, 3 and 5 (comma-separated) or none, got '4'";
        QTest::newRow("signals") << with("signals=rts,dtr,cts,dsr", "signals=rts,xyz")
                                 << QByteArray(kImage)
                                 << ":6: [profile] signals: takes rts, dtr, cts, dsr, ri, dcd, all or none, got 'xyz'";
        QTest::newRow("write_eeprom") << with("write_eeprom=false", "write_eeprom=yes")
                                      << QByteArray(kImage)
                                      << ":8: [profile] write_eeprom: takes true or false, got 'yes'";
        QTest::newRow("match form") << with("usb:0403:6001", "0403:6001") << QByteArray(kImage)
                                    << ":9: [profile] match: takes usb:VID:PID";
        QTest::newRow("match hex") << with("usb:0403:6001", "usb:0403:60x1") << QByteArray(kImage)
                                   << ":9: [profile] match: takes usb:VID:PID";
        QTest::newRow("retests") << with("retests=2", "retests=-1") << QByteArray(kImage)
                                 << ":10: [profile] retests: takes a whole number";
        QTest::newRow("empty revision") << with("revision=3", "revision=") << QByteArray(kImage)
                                        << ":3: [profile] revision: is empty";
        QTest::newRow("missing part") << with("part_number=QX7150-USB-A\n", "") << QByteArray(kImage)
                                      << ": [profile] part_number: missing";
        QTest::newRow("missing items") << with("items=1,2,3,5\n", "") << QByteArray(kImage)
                                       << ": [profile] items: missing";
        QTest::newRow("image format") << QByteArray(kGood)
                                      << QByteArray("00 01 0 02 \r\n")
                                      << ":7: [profile] eeprom: ";  // + the image's line
        QTest::newRow("image empty") << QByteArray(kGood) << QByteArray("\r\n")
                                     << ":7: [profile] eeprom: ";
        QTest::newRow("image missing") << with("eeprom=image.txt", "eeprom=nothere.txt")
                                       << QByteArray(kImage) << ":7: [profile] eeprom: ";
        QTest::newRow("item 5 without image")
            << with("eeprom=image.txt\n", "") << QByteArray(kImage)
            << ":5: [profile] items: holds 5 (EEPROM content), but no eeprom=";
        QTest::newRow("write without image")
            << with("eeprom=image.txt\n", "").replace("items=1,2,3,5", "items=1,2,3")
                   .replace("write_eeprom=false", "write_eeprom=true")
            << QByteArray(kImage) << ":7: [profile] write_eeprom: is true, but no eeprom=";
        // [limits] (lines 11 and 12 after kGood's ten).
        const auto limits = [](const char *line) {
            return QByteArray(kGood).append("[limits]\n").append(line).append("\n");
        };
        QTest::newRow("limit: unknown measurement")
            << limits("signal_latncy_ms=0..50") << QByteArray(kImage)
            << ":12: [limits] signal_latncy_ms: no measurement is named 'signal_latncy_ms'";
        QTest::newRow("limit: no range")
            << limits("signal_latency_ms=50") << QByteArray(kImage)
            << ":12: [limits] signal_latency_ms: a limit is written LOW..HIGH, got '50'";
        QTest::newRow("limit: reversed") << limits("open_ms=5..1") << QByteArray(kImage)
                                         << ":12: [limits] open_ms: a limit: LOW 5 is above HIGH 1";
        QTest::newRow("limit: band outside")
            << limits("signal_latency_ms=0..50 marginal=60") << QByteArray(kImage)
            << ":12: [limits] signal_latency_ms: the marginal band ..60 lies outside the limit "
               "0..50";
        QTest::newRow("limit: one edge, low not 0")
            << limits("rate_error_pct=-1..1 marginal=0.5") << QByteArray(kImage)
            << ":12: [limits] rate_error_pct: marginal=0.5 gives one edge, but the limit's low is "
               "not 0";
        QTest::newRow("limit: other words")
            << limits("open_ms=0..5 warn=4") << QByteArray(kImage)
            << ":12: [limits] open_ms: after LOW..HIGH only marginal=BAND may follow";
        QTest::newRow("limit: bad segment")
            << limits("correct_bytes..c2d=512..") << QByteArray(kImage)
            << ":12: [limits] correct_bytes..c2d: a limit names a measurement";
        QTest::newRow("limit twice") << limits("open_ms=0..5\nopen_ms=0..6") << QByteArray(kImage)
                                     << ":13: [limits] open_ms: given twice (also on line 12)";
        QTest::newRow("label without a group")
            << QByteArray(kGood).append("label=^QX[0-9]{8}$\n") << QByteArray(kImage)
            << ":11: [profile] label: takes a regular expression with one group for the serial "
               "number, got 0 groups in '^QX[0-9]{8}$'";
        QTest::newRow("label not a pattern")
            << QByteArray(kGood).append("label=^(QX[0-9]{8}$\n") << QByteArray(kImage)
            << ":11: [profile] label: is not a regular expression: '^(QX[0-9]{8}$' (";
        QTest::newRow("serial_from without label")
            << QByteArray(kGood).append("serial_from=usb\n") << QByteArray(kImage)
            << ":11: [profile] serial_from: says where a label's serial number is checked, but no "
               "label= reads one";
        QTest::newRow("serial_from outside the EEPROM")
            << QByteArray(kGood).append("label=^(QX[0-9]{8})$\nserial_from=eeprom:250:10\n")
            << QByteArray(kImage)
            << ":12: [profile] serial_from: the field 250:10 is not inside the EEPROM's 256 bytes";
        QTest::newRow("hash comment") << QByteArray(kGood).append("# note\n") << QByteArray(kImage)
                                      << ":11: comments start with ';', not '#'";
    }
    void refused() {
        QFETCH(QByteArray, text);
        QFETCH(QByteArray, image);
        QFETCH(QString, expected);
        QTemporaryDir dir;
        WriteFile(dir.filePath("image.txt"), image);
        const QString path = dir.filePath("P.ini");
        WriteFile(path, text);
        core::Profile p;
        QString error;
        QVERIFY(!LoadProfile(path, &p, &error));
        QVERIFY2(error.startsWith(path + expected), qPrintable(error));
        QCOMPARE(error.count('\n'), 0);
    }

    void imageErrorNamesItsLine() {
        QTemporaryDir dir;
        WriteFile(dir.filePath("image.txt"), QByteArray(kImage) + "00 0 \r\n");
        WriteFile(dir.filePath("P.ini"), kGood);
        core::Profile p;
        QString error;
        QVERIFY(!LoadProfile(dir.filePath("P.ini"), &p, &error));
        QVERIFY2(error.endsWith("image.txt line 2: EEPROM Data format error!"), qPrintable(error));
    }

    void stationKeys() {
        StationSettings st;
        QString error;
        QVERIFY2(ParseStationText("[station]\nprofiles=profiles\nprofile=QX\n[slot1]\n"
                                  "device=/dev/ttyUSB0\nconnect=/dev/ttyS0\nprofile=QY\n",
                                  "/etc/cabletest/station.ini", &st, &error),
                 qPrintable(error));
        QCOMPARE(st.profile, QString("QX"));
        QCOMPARE(st.testSlots.at(1).profile, QString("QY"));
        QCOMPARE(ProfilesFolder("/etc/cabletest/station.ini", st), QString("/etc/cabletest/profiles"));
        QVERIFY(!ParseStationText("[station]\nprofile=QX\n", "s.ini", &st, &error));
        QCOMPARE(error, QString("s.ini:2: [station] profile: names a profile, but [station] "
                                "profiles= names no folder of profiles"));
        QVERIFY(!ParseStationText("[station]\nprofiles=p\nprofile=../x\n", "s.ini", &st, &error));
        QVERIFY2(error.startsWith("s.ini:3: [station] profile: a profile's name"), qPrintable(error));
    }

    void wrongProduct() {
        core::UsbMatch m;
        std::string why;
        QVERIFY(core::ParseUsbMatch("usb:0403:6001", &m, &why));
        QCOMPARE(core::WrongProductText("QX7150-USB-A", m, "0403", "6015", ""),
                 std::string("Wrong product: this cable is 0403:6015, profile QX7150-USB-A "
                             "expects 0403:6001"));
        QCOMPARE(core::WrongProductText("QX7150-USB-A", m, "0403", "6001", "any"), std::string());
        QCOMPARE(core::WrongProductText("P", m, "", "", ""),
                 std::string("Wrong product: this cable has no USB id, profile P expects 0403:6001"));
        QVERIFY(core::ParseUsbMatch("usb:0403:6001:QX cable", &m, &why));
        QVERIFY(!core::WrongProductText("P", m, "0403", "6001", "FT232R").empty());
        QVERIFY(core::WrongProductText("P", m, "0403", "6001", "QX cable").empty());
    }

    // What a record's plan is, with and without a profile.
    void plan_data() {
        QTest::addColumn<bool>("profile");
        QTest::addColumn<QString>("items");
        QTest::addColumn<QString>("rows");
        QTest::addColumn<bool>("image");
        QTest::addColumn<bool>("notCompared");
        QTest::addColumn<QString>("leftOut");  // empty: full
        QTest::newRow("defaults, image") << false << "1,2,3,5" << "rts,dtr,cts,dsr" << true << false << "";
        QTest::newRow("defaults, no image") << false << "1,2,3,5" << "rts,dtr,cts,dsr" << false << true
                                            << "no expected image";
        QTest::newRow("items none") << false << "" << "rts,dtr,cts,dsr" << true << false << "1,2,3,5";
        QTest::newRow("row cleared") << false << "1,2,3,5" << "rts,dtr,cts" << true << false << "dsr";
        QTest::newRow("more rows is full") << false << "1,2,3,5" << "rts,dtr,cts,dsr,ri" << true << false << "";
        QTest::newRow("profile full") << true << "1,3" << "rts" << false << false << "";
        QTest::newRow("profile item left out") << true << "1" << "rts" << false << false << "3";
        QTest::newRow("profile row left out") << true << "1,3" << "" << false << false << "rts";
    }
    void plan() {
        QFETCH(bool, profile);
        QFETCH(QString, items);
        QFETCH(QString, rows);
        QFETCH(bool, image);
        QFETCH(bool, notCompared);
        QFETCH(QString, leftOut);
        core::RunRecord r;
        for (const QString &k : items.split(',', Qt::SkipEmptyParts)) r.options.items.push_back(k.toInt());
        for (const QString &row : rows.split(',', Qt::SkipEmptyParts))
            r.options.signalRows.push_back(row.toStdString());
        if (image) r.imageSha256 = core::Sha256Hex(kImage);
        r.eepromNotCompared = notCompared;
        if (profile) r.profile = core::ProfileRecord{"P", "PN", "1", "x", "", {1, 3}, {"rts"}};
        const core::RunPlan plan = core::PlanOf(r);
        QCOMPARE(plan.full, leftOut.isEmpty());
        QCOMPARE(QString::fromStdString(core::LeftOutText(plan)), leftOut);
    }
};

TEST_GUILESS_MAIN(TestProfileFile)
#include "tst_profilefile.moc"
