// The real program on the emulated cable: `cabletest --headless` with a
// station file that binds COM3 and COM1 to the two adapters' sockets and
// names EEPROM programs for the emulated EEPROM. A good cable passes all six
// items; each fault fails the item that should catch it, with the reason
// the README promises; an unplug fails the run without a hang and leaves
// the ports free. A station with two test slots runs two emulated cables
// side by side, and one cable's fault fails only its own slot.
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <chrono>
#include <filesystem>
#include <map>

#include "emulatedcable.h"
#include "emulatedtest.h"
#include "program.h"
#include "rawsql.h"
#include "testmain.h"

using namespace std::chrono_literals;

namespace {

using emulatedtest::Switches;

const QString kDevice = QString("COM3 (socket %1)").arg(emulated::kDeviceSocket);
const QString kConnect = QString("COM1 (socket %1)").arg(emulated::kConnectSocket);

// The reason a signal row gives when the line it waits for did not change.
QString NoChange(const QString &waiting, const char *input, const QString &toggled,
                 const char *output) {
    return QString("%1: no %2 change while %3 toggled %4").arg(waiting, input, toggled, output);
}

// The environment of a run of the program in `dir`, which keeps its
// settings, data and port locks there. The host's environment has
// LD_PRELOAD and UMOCKDEV_DIR.
QProcessEnvironment RunEnvironment(const QTemporaryDir &dir) {
    QProcessEnvironment env = testsupport::ProgramEnvironment(dir.path());
    env.insert("XDG_CONFIG_HOME", dir.filePath("config"));
    env.insert("XDG_DATA_HOME", dir.filePath("data"));
    env.insert("CABLETEST_LOCK_DIR", dir.filePath("locks"));
    return env;
}

// An EEPROM text file of `image` in `dir`, as the content window reads it.
QString EepromText(const QTemporaryDir &dir, const QByteArray &image) {
    QByteArray text;
    for (int i = 0; i < image.size(); ++i) {
        text += QByteArray::number(quint8(image[i]), 16).rightJustified(2, '0').toUpper() + ' ';
        if (i % 16 == 15) text += "\r\n";
    }
    const QString path = dir.filePath("image.txt");
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(text) != text.size())
        qFatal("cannot write %s", qPrintable(path));
    return path;
}

bool PortsFree(const emulated::Cable &cable) {
    return cable.device().openCount == 0 && cable.connect().openCount == 0 &&
           !cable.device().exclusive && !cable.connect().exclusive;
}

bool LocksGone(const QTemporaryDir &dir) {
    return std::filesystem::is_empty(dir.filePath("locks").toStdString());
}

// The time the default run needs at the least: its blocks on the line (a
// 512-byte block each way per rate and per frame format) and the waits the
// items prescribe (100 ms after the opens, 500 ms after the frame sweep,
// 300 ms before each of the four signal rows, 500 ms after them).
double LineLimitMs() {
    double ms = 0;
    for (double rate : {9600, 14400, 19200, 28800, 57600, 115200}) ms += 2 * 512 * 10 * 1000 / rate;
    ms += 2 * 512 * ((10 + 11) + 4 * (11 + 12)) * 1000.0 / 115200;
    return ms + 100 + 500 + 4 * 300 + 500;
}

struct Outcome : testsupport::ProgramResult {
    QJsonObject report;

    QJsonObject item(int index) const {
        for (const QJsonValue &v : report["items"].toArray())
            if (v["index"].toInt() == index) return v.toObject();
        return {};
    }
};

// The cable, a station file for it and a folder for everything a run leaves.
class Bench {
  public:
    explicit Bench(const emulated::Config &config = {}) : cable(config) {
        station = dir.filePath("station.ini");
        QDir(dir.path()).mkpath("locks");
        if (!cable.writeStation(station.toStdString(), EMULATED_EEPROM_TOOL))
            qFatal("cannot write the station file");
    }

    // One headless run; `extra` follows the options every run has.
    Outcome run(const QStringList &extra = {}) {
        const QProcessEnvironment env = RunEnvironment(dir);
        const QString report = dir.filePath("report.json");
        QFile::remove(report);
        QStringList args{"--headless", "--config", station,   "--drive-c", dir.filePath("c"),
                         "--no-sound", "--report", report,    "--results-db", "none"};
        Outcome o;
        static_cast<testsupport::ProgramResult &>(o) =
            testsupport::Run(CABLETEST_PROGRAM, {args + extra, env, dir.path()}, 180000);
        QFile file(report);
        if (file.open(QIODevice::ReadOnly)) o.report = QJsonDocument::fromJson(file.readAll()).object();
        return o;
    }

    QString eepromText(const QByteArray &image) { return EepromText(dir, image); }

    // True when nothing holds either port any more.
    bool released() const { return PortsFree(cable) && LocksGone(dir); }

    emulated::Cable cable;
    QTemporaryDir dir;
    QString station;
};

// A station with a test slot on each of several emulated cables in one test
// bed, and its results database.
class Station {
  public:
    explicit Station(const std::vector<emulated::Config> &configs) : cables(configs) {
        if (!cables.error().empty()) qFatal("emulated cables: %s", cables.error().c_str());
        station = dir.filePath("station.ini");
        db = dir.filePath("results.db");
        QDir(dir.path()).mkpath("locks");
        if (!cables.writeStation(station.toStdString(), EMULATED_EEPROM_TOOL))
            qFatal("cannot write the station file");
    }

    // `cabletest --headless --station`; `extra` follows the options every run has.
    testsupport::ProgramResult run(const QStringList &extra) {
        const QStringList args{"--headless", "--station",    "--config",
                               station,      "--drive-c",    dir.filePath("c"),
                               "--no-sound", "--results-db", "sqlite:" + db};
        return testsupport::Run(CABLETEST_PROGRAM, {args + extra, RunEnvironment(dir), dir.path()},
                                180000);
    }

    // The first column of what `select` finds in the stored records.
    QStringList stored(const QString &select) const {
        const QString path = db;
        return testsupport::ExecRaw("QSQLITE", [path](QSqlDatabase &d) { d.setDatabaseName(path); },
                                    {select});
    }

    bool released() const {
        for (int k = 0; k < cables.size(); ++k)
            if (!PortsFree(cables.cable(k))) return false;
        return LocksGone(dir);
    }

    emulated::Bench cables;
    QTemporaryDir dir;
    QString station, db;
};

}  // namespace

class TestEmulatedRun : public QObject {
    Q_OBJECT

  private Q_SLOTS:
    void initTestCase() {
        const char *preload = getenv("LD_PRELOAD");
        QVERIFY2(preload && std::strstr(preload, "libumockdev-preload"),
                 "run with LD_PRELOAD=libumockdev-preload.so.0");
    }

    // All six items pass; the EEPROM programs write the image into the
    // emulated EEPROM and read it back; the run takes at least what its
    // blocks need on the line; both ports are free afterwards.
    void goodCable() {
        Bench bench;
        QByteArray image(256, 0);
        for (int i = 0; i < 256; ++i) image[i] = char(i ^ 0x5A);
        const QString text = bench.eepromText(image);
        const Outcome o = bench.run({"--write-eeprom", "--eeprom-text", text});
        EXPECT_EXIT(o, 0);
        QCOMPARE(o.report["verdict"].toString(), QString("OK"));
        for (int k = 0; k < 6; ++k)
            QVERIFY2(o.item(k)["result"].toString() == "passed", o.describe().constData());
        QFile eeprom(QString::fromStdString(bench.cable.eepromFile()));
        QVERIFY(eeprom.open(QIODevice::ReadOnly));
        QCOMPARE(eeprom.readAll(), image);
        QCOMPARE(o.report["cable"]["serial"].toString(), QString(emulated::kDeviceSerial));
        QCOMPARE(o.report["cable"]["node"].toString(), QString(emulated::kDeviceNode));
        const double run = o.report["duration_ms"].toDouble();
        qInfo("run %.0f ms; line time and prescribed waits %.0f ms", run, LineLimitMs());
        QVERIFY2(run >= LineLimitMs() - 50, o.describe().constData());
        QTRY_VERIFY(bench.released());
    }

    // Adapters that count no edges or have no change wait still pass the
    // signal item (the backend looks at the levels too), and one whose rates
    // are a little off by its clock divisor passes the sweeps.
    void adapterVariants_data() {
        QTest::addColumn<QString>("switches");
        QTest::addColumn<QStringList>("extra");
        const QStringList signalItem{"--items", "3", "--signals", "all"};
        QTest::newRow("counters at zero") << "counters=zero" << signalItem;
        QTest::newRow("no counters") << "counters=missing" << signalItem;
        QTest::newRow("no change wait") << "no-modem-wait" << signalItem;
        QTest::newRow("rates by a clock divisor") << "divisor-clock=24000000"
                                                  << QStringList{"--items", "1,2"};
    }
    void adapterVariants() {
        QFETCH(QString, switches);
        QFETCH(QStringList, extra);
        Bench bench(Switches(switches));
        const Outcome o = bench.run(extra);
        EXPECT_EXIT(o, 0);
    }

    // The measurements on a real backend: an adapter that divides a 24 MHz
    // clock reports the rates it runs at, and a late RTS wire shows in its
    // row's latency alone; a block at the line's pace takes its bit time.
    void measurementsMove() {
        Bench bench(Switches("divisor-clock=24000000,signal-delay=rts:60"));
        const Outcome o = bench.run({"--items", "1,3"});
        EXPECT_EXIT(o, 0);
        std::map<QString, double> value;
        for (int k : {1, 3})
            for (const QJsonValue &m : o.item(k)["measurements"].toArray())
                value[m["name"].toString()] = m["value"].toDouble();
        QCOMPARE(value.at("rate_read.14400.device"), 14397.0);
        QCOMPARE(value.at("rate_error_pct.14400.device"), -0.0208);
        QCOMPARE(value.at("rate_read.115200.device"), 115384.0);
        QCOMPARE(value.at("rate_read.14400.connect"), 14400.0);  // the connect adapter is exact
        QCOMPARE(value.at("rate_error_pct.14400.connect"), 0.0);
        QVERIFY2(value.at("line_time_ratio.9600.c2d") >= 0.99 &&
                     value.at("line_time_ratio.9600.c2d") < 1.5,
                 qPrintable(QString::number(value.at("line_time_ratio.9600.c2d"))));
        const double rts = value.at("signal_latency_ms.rts"),
                     dtr = value.at("signal_latency_ms.dtr");
        QVERIFY2(rts >= 60 && rts < 110, qPrintable(QString::number(rts)));
        QVERIFY2(dtr >= 0 && dtr < 40, qPrintable(QString::number(dtr)));
        QCOMPARE(value.at("signal_edges.rts"), 1.0);
    }

    // Each fault fails the item that should catch it, at the step that shows
    // it, with the reason the README gives.
    void faults_data() {
        QTest::addColumn<QString>("switches");
        QTest::addColumn<QStringList>("extra");
        QTest::addColumn<int>("item");
        QTest::addColumn<QString>("caption");  // the step it fails at
        QTest::addColumn<QString>("reason");   // a regular expression for the whole reason
        const QStringList all{"--signals", "all"};
        const auto noChange = [](const QString &waiting, const char *input, const QString &toggled,
                                 const char *output) {
            return QRegularExpression::escape(NoChange(waiting, input, toggled, output));
        };
        QTest::newRow("open rts") << "open=rts" << QStringList() << 3 << "RTS Signal testing..."
                                  << noChange(kConnect, "CTS", kDevice, "RTS");
        QTest::newRow("open dtr") << "open=dtr" << QStringList() << 3 << "DTR Signal testing..."
                                  << noChange(kConnect, "DSR", kDevice, "DTR");
        QTest::newRow("open cts") << "open=cts" << QStringList() << 3 << "CTS Signal testing..."
                                  << noChange(kDevice, "CTS", kConnect, "RTS");
        QTest::newRow("open dsr") << "open=dsr" << QStringList() << 3 << "DSR Signal testing..."
                                  << noChange(kDevice, "DSR", kConnect, "DTR");
        QTest::newRow("open ri") << "open=ri" << all << 3 << "RI Signal testing..."
                                 << noChange(kDevice, "RI", kConnect, "RTS");
        QTest::newRow("open dcd") << "open=dcd" << all << 3 << "DCD Signal testing..."
                                  << noChange(kDevice, "DCD", kConnect, "DTR");
        QTest::newRow("rts and dtr crossed") << "swap=rts-dtr" << QStringList() << 3
                                             << "RTS Signal testing..."
                                             << noChange(kConnect, "CTS", kDevice, "RTS");
        QTest::newRow("cts and dsr crossed") << "swap=cts-dsr" << QStringList() << 3
                                             << "CTS Signal testing..."
                                             << noChange(kDevice, "CTS", kConnect, "RTS");
        // With the RI row alone: after the DSR row, the last edge of its
        // toggler (connect DTR, which the crossing brings to RI) can fall
        // into the RI row's wait, as it would on a real cable.
        QTest::newRow("ri and dcd crossed") << "swap=ri-dcd" << QStringList{"--signals", "ri"} << 3
                                            << "RI Signal testing..."
                                            << noChange(kDevice, "RI", kConnect, "RTS");
        QTest::newRow("dsr stuck high") << "stuck=dsr:high" << QStringList() << 3
                                        << "DSR Signal testing..."
                                        << noChange(kDevice, "DSR", kConnect, "DTR");
        QTest::newRow("open tx") << "open=tx" << QStringList() << 1 << "BaudRate: 9600 bps testing..."
                                 << QRegularExpression::escape("received 0 of 512 bytes from " + kDevice);
        QTest::newRow("open rx") << "open=rx" << QStringList() << 1 << "BaudRate: 9600 bps testing..."
                                 << QRegularExpression::escape("received 0 of 512 bytes from " + kConnect);
        QTest::newRow("data pair crossed") << "swap=tx-rx" << QStringList() << 1
                                           << "BaudRate: 9600 bps testing..."
                                           << QRegularExpression::escape("received 0 of 512 bytes from " + kDevice);
        QTest::newRow("noisy line") << "noise=100" << QStringList() << 1 << "BaudRate: 9600 bps testing..."
                                    << "byte \\d+ differs: sent 0x[0-9A-F]{2} got 0x[0-9A-F]{2}";
        QTest::newRow("rate refused") << "rates=9600:19200:57600:115200,unsupported-rate=refuse"
                                      << QStringList() << 1 << "BaudRate: 14400 bps testing..."
                                      << QRegularExpression::escape(
                                             kDevice + ": set 14400 bps 8N1 failed: the driver refused "
                                                       "the setting: Invalid argument");
        QTest::newRow("rate rounded") << "rates=9600:19200:57600:115200" << QStringList() << 1
                                      << "BaudRate: 14400 bps testing..."
                                      << QRegularExpression::escape(
                                             kDevice + ": set 14400 bps 8N1 failed: the driver changed "
                                                       "the setting: asked 14400 got 9600");
        QTest::newRow("no mark parity") << "no-mark-space" << QStringList{"--items", "2"} << 2
                                        << "ByteSize: 8 Parity: 3 StopBits: 0 testing..."
                                        << QRegularExpression::escape(
                                               kDevice + ": set 115200 bps 8M1 failed: the driver "
                                                         "changed the setting: asked mark parity got odd");
    }
    void faults() {
        QFETCH(QString, switches);
        QFETCH(QStringList, extra);
        QFETCH(int, item);
        QFETCH(QString, caption);
        QFETCH(QString, reason);
        Bench bench(Switches(switches));
        const Outcome o = bench.run(extra);
        EXPECT_EXIT(o, 1);
        QCOMPARE(o.report["verdict"].toString(), QString("NG"));
        const QJsonObject failed = o.item(item);
        QVERIFY2(failed["result"].toString() == "failed", o.describe().constData());
        QCOMPARE(failed["last_caption"].toString(), caption);
        const QString got = failed["reason"].toString();
        QVERIFY2(QRegularExpression("^" + reason + "$").match(got).hasMatch(), qPrintable(got));
        for (int k = 0; k < item; ++k)
            QVERIFY2(o.item(k)["result"].toString() != "failed", o.describe().constData());
        QCOMPARE(o.item(4)["result"].toString(), QString("passed"));  // the ports close
        QTRY_VERIFY(bench.released());
    }

    // The cable pulled during the baud-rate sweep: the sweep fails because
    // the device hung up, the run ends at once (no wait for time-outs that
    // cannot help), the EEPROM item says the cable is gone, and the connect
    // port is free again.
    void unplugDuringTransfers() {
        Bench bench(Switches("unplug-after=1500"));
        // The EEPROM as it is: the EEPROM item has something to compare.
        const Outcome o = bench.run({"--eeprom-text", bench.eepromText(QByteArray(256, '\xFF'))});
        EXPECT_EXIT(o, 1);
        QVERIFY(bench.cable.device().gone);
        const QJsonObject sweep = o.item(1);
        QCOMPARE(sweep["result"].toString(), QString("failed"));
        QVERIFY2(QRegularExpression("^" + QRegularExpression::escape(kDevice) +
                                    ": (read|write) failed: the device hung up$")
                     .match(sweep["reason"].toString())
                     .hasMatch(),
                 qPrintable(sweep["reason"].toString()));
        QCOMPARE(o.item(4)["result"].toString(), QString("passed"));
        QVERIFY2(o.item(5)["result"].toString() == "failed", o.describe().constData());
        QVERIFY2(o.item(5)["reason"].toString().contains("no device in this socket"),
                 o.describe().constData());
        // Unplugged 1.5 s after the open; what follows is the close and the
        // EEPROM item's look for the cable, not a time-out.
        QVERIFY2(o.report["duration_ms"].toInt() < 4000, o.describe().constData());
        QTRY_VERIFY(bench.released());
    }

    // The cable pulled during the signal item: the row in progress fails
    // (the item reports the line change it missed, not the hang-up), the
    // ports close, nothing waits longer than a row's three waits.
    void unplugDuringSignals() {
        Bench bench(Switches("unplug-after=900"));
        const Outcome o = bench.run({"--items", "3"});
        EXPECT_EXIT(o, 1);
        QVERIFY(bench.cable.device().gone);
        QCOMPARE(o.item(3)["result"].toString(), QString("failed"));
        QCOMPARE(o.item(4)["result"].toString(), QString("passed"));
        QVERIFY2(o.report["duration_ms"].toInt() < 6000, o.describe().constData());
        QTRY_VERIFY(bench.released());
    }

    // A profile's match= against the FT232R's own USB id (0403:6001, "FT232R
    // USB UART") as the real port discovery reads it: another id or another
    // product text is refused before any item with one line, exit status 2;
    // the adapter's own is tested.
    void profileMatchesTheAdapter_data() {
        QTest::addColumn<QString>("match");
        QTest::addColumn<QString>("line");  // empty: tested
        QTest::newRow("another product id")
            << "usb:0403:6015"
            << "cabletest: Wrong product: this cable is 0403:6001, profile QX expects 0403:6015";
        QTest::newRow("another vendor") << "usb:10c4:ea60"
                                        << "cabletest: Wrong product: this cable is 0403:6001, "
                                           "profile QX expects 10c4:ea60";
        QTest::newRow("another product text")
            << "usb:0403:6001:QX7150 cable"
            << "cabletest: Wrong product: this cable is 0403:6001:FT232R USB UART, profile QX "
               "expects 0403:6001:QX7150 cable";
        QTest::newRow("its own id") << "usb:0403:6001" << "";
        QTest::newRow("its own id and text") << "usb:0403:6001:FT232R USB UART" << "";
    }
    void profileMatchesTheAdapter() {
        QFETCH(QString, match);
        QFETCH(QString, line);
        Bench bench;
        QDir(bench.dir.path()).mkpath("profiles");
        {
            QFile profile(bench.dir.filePath("profiles/QX.ini"));
            QVERIFY(profile.open(QIODevice::WriteOnly));
            profile.write("[profile]\npart_number=QX7150-USB-A\nrevision=3\nitems=none\nsignals=none\nmatch=" +
                          match.toUtf8() + "\n");
            QFile station(bench.station);
            QVERIFY(station.open(QIODevice::Append));
            station.write("[station]\nprofiles=profiles\nprofile=QX\n");
        }
        const Outcome o = bench.run();
        if (line.isEmpty()) {
            EXPECT_EXIT(o, 0);
            QCOMPARE(o.report["profile"]["part_number"].toString(), QString("QX7150-USB-A"));
        } else {
            EXPECT_EXIT(o, 2);
            QCOMPARE(o.errLines(), QStringList{line});
            QVERIFY2(o.report.isEmpty(), o.describe().constData());  // no run, no report
            QVERIFY2(!o.out.contains("[0]"), o.out.constData());  // not even the ports opened
        }
        QTRY_VERIFY(bench.released());
    }

    // Two test slots, each on its own emulated cable: `--station --runs 2`
    // runs both cables at once with the real backend, one run a slot. Each
    // stored record carries its slot and its own cable's serial number, and
    // each slot's EEPROM programs wrote its own cable's EEPROM. A broken wire
    // on cable 2 fails slot 2 at its signal row, with the reason naming
    // slot 2's ports, while slot 1 passes all six items.
    // Two slots that name one adapter two ways, by its socket and by its
    // USB serial number, are refused at start-up: no run starts on a cable
    // that two slots would test at once.
    void oneAdapterByTwoBindingsIsRefused() {
        Station station({{}, {}});
        const emulated::Names one = station.cables.cable(0).names();
        QFile file(station.station);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QString text = QString::fromUtf8(file.readAll());
        file.close();
        const QString second =
            "device=socket:" + QString::fromStdString(station.cables.cable(1).names().deviceSocket);
        QVERIFY(text.contains(second));
        text.replace(second, "device=serial:0403:6001:" + QString::fromStdString(one.deviceSerial));
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text.toUtf8());
        file.close();
        const testsupport::ProgramResult o = station.run({"--runs", "1"});
        EXPECT_EXIT(o, 2);
        QVERIFY2(o.err.contains("[slot2] device") && o.err.contains("a port serves one slot"),
                 o.err.constData());
        QVERIFY(!QFile::exists(station.db) ||
                station.stored("SELECT count(*) FROM runs") == QStringList{"0"});
    }

    void stationOfTwoSlots_data() {
        QTest::addColumn<QString>("switches2");  // cable 2's faults
        QTest::addColumn<bool>("slot2Passes");
        QTest::newRow("both good") << "" << true;
        QTest::newRow("cable 2 with a broken RTS wire") << "open=rts" << false;
    }
    void stationOfTwoSlots() {
        QFETCH(QString, switches2);
        QFETCH(bool, slot2Passes);
        Station station({{}, Switches(switches2)});
        const emulated::Names one = station.cables.cable(0).names(),
                              two = station.cables.cable(1).names();
        QByteArray image(256, 0);
        for (int i = 0; i < 256; ++i) image[i] = char(i * 7 + 3);
        const testsupport::ProgramResult o = station.run(
            {"--runs", "2", "--write-eeprom", "--eeprom-text", EepromText(station.dir, image)});
        EXPECT_EXIT(o, 0);

        const QString device2 =
            QString("COM3 (socket %1)").arg(QString::fromStdString(two.deviceSocket));
        const QString connect2 =
            QString("COM1 (socket %1)").arg(QString::fromStdString(two.connectSocket));
        const QString reason2 = NoChange(connect2, "CTS", device2, "RTS");

        // One verdict line a slot, with the serial number of its own cable;
        // an NG line with the failed item and its reason.
        QStringList verdicts;
        static const QRegularExpression ended(R"(^(\[slot \d+\] \S+ (OK|NG)) \d+\.\d s(.*)$)");
        for (const QString &line : o.outLines())
            if (const auto m = ended.match(line); m.hasMatch())
                verdicts << m.captured(1) + m.captured(3);
        verdicts.sort();
        const QString verdict2 = slot2Passes ? "OK" : "NG";
        QCOMPARE(verdicts,
                 (QStringList{"[slot 1] " + QString::fromStdString(one.deviceSerial) + " OK",
                              "[slot 2] " + QString::fromStdString(two.deviceSerial) + " " +
                                  (slot2Passes ? "OK" : "NG: Signal events: " + reason2)}));

        QCOMPARE(
            station.stored(
                "SELECT slot || ' ' || slot_name || ' ' || cable_serial || ' ' || verdict"
                " FROM runs ORDER BY slot"),
            (QStringList{"1 Slot 1 " + QString::fromStdString(one.deviceSerial) + " OK",
                         "2 Slot 2 " + QString::fromStdString(two.deviceSerial) + " " + verdict2}));
        QStringList items;
        for (int slot : {1, 2})
            for (int k = 0; k < 6; ++k)
                items << QString("%1 %2 %3")
                             .arg(slot)
                             .arg(k)
                             .arg(slot == 2 && k == 3 && !slot2Passes ? "failed" : "passed");
        QCOMPARE(station.stored("SELECT r.slot || ' ' || i.idx || ' ' || i.result FROM items i"
                                " JOIN runs r ON r.run_id = i.run_id ORDER BY r.slot, i.idx"),
                 items);
        if (!slot2Passes) {
            QCOMPARE(
                station.stored("SELECT i.last_caption || ': ' || i.reason FROM items i"
                               " JOIN runs r ON r.run_id = i.run_id WHERE i.result = 'failed'"),
                QStringList{"RTS Signal testing...: " + reason2});
        }
        // The two runs went on side by side.
        QCOMPARE(
            station.stored("SELECT count(*) FROM runs a JOIN runs b ON a.slot = 1 AND b.slot = 2"
                           " WHERE a.started < b.ended AND b.started < a.ended"),
            QStringList{"1"});
        for (int k = 0; k < 2; ++k) {
            QFile eeprom(QString::fromStdString(station.cables.cable(k).eepromFile()));
            QVERIFY(eeprom.open(QIODevice::ReadOnly));
            QCOMPARE(eeprom.readAll(), image);
        }
        QTRY_VERIFY(station.released());
    }
};

TEST_GUILESS_MAIN(TestEmulatedRun)
#include "tst_emulated_run.moc"
