// Parsing of the simulated cable's fault switches: every switch with a good
// value gives a cable, every malformed one a message that names it.
#include <QTemporaryDir>
#include <QTest>
#include <fstream>

#include "backend.h"
#include "testmain.h"

class TestSimSwitches : public QObject {
    Q_OBJECT

  private slots:
    // Runs once before the table is built. A failed QVERIFY here makes Qt Test skip the test
    // functions, so a directory that could not be created shows up as one failure instead of many
    // puzzling eeprom rows.
    void initTestCase() {
        QVERIFY(dir_.isValid());
        // Each stream is a temporary that is destroyed at the end of its statement, which flushes
        // and closes the file before a row reads it. Binary mode keeps the bytes exact: 256 times
        // 0x5a here, and an unchanged "\r\n" in the text file below.
        std::ofstream(path("raw.bin").toStdString(), std::ios::binary) << std::string(256, '\x5a');
        std::ofstream(path("text.txt").toStdString(), std::ios::binary) << "00 11 22\r\n";
    }

    void switches_data() {
        QTest::addColumn<QString>("switches");
        // Empty: accepted. Otherwise a part of the expected message.
        QTest::addColumn<QString>("message");

        QTest::newRow("empty") << ""
                               << "";
        QTest::newRow("device-port") << "device-port=COM9"
                                     << "";
        QTest::newRow("connect-port") << "connect-port=COM2"
                                      << "";
        QTest::newRow("ports swapped") << "device-port=COM1,connect-port=COM3"
                                       << "";
        QTest::newRow("busy repeats") << "busy=COM1,busy=COM4"
                                      << "";
        QTest::newRow("line real") << "line=real"
                                   << "";
        QTest::newRow("line instant") << "line=instant"
                                      << "";
        QTest::newRow("cut tx") << "cut=tx"
                                << "";
        QTest::newRow("cut rx") << "cut=rx"
                                << "";
        QTest::newRow("open all") << "open=rts,open=dtr,open=cts,open=dsr,open=ri,open=dcd"
                                  << "";
        QTest::newRow("refuse-baud") << "refuse-baud=50,refuse-baud=4000000"
                                     << "";
        QTest::newRow("signal-delay") << "signal-delay=rts:0,signal-delay=dcd:10000" << "";
        QTest::newRow("line-delay") << "line-delay=10000,line=instant" << "";
        QTest::newRow("round-baud") << "round-baud=14400:14397,round-baud=50:4000000" << "";
        QTest::newRow("refuse-parity") << "refuse-parity=odd,refuse-parity=even,"
                                          "refuse-parity=mark,refuse-parity=space"
                                       << "";
        QTest::newRow("flaky") << "flaky=3"
                               << "";
        QTest::newRow("flaky zero") << "flaky=0"
                                    << "";
        QTest::newRow("wait-scale bounds") << "wait-scale=0.01"
                                           << "";
        QTest::newRow("wait-scale one") << "wait-scale=1,line=instant"
                                        << "";
        QTest::newRow("noise") << "noise=0.001"
                               << "";
        QTest::newRow("noise bounds") << "noise=1"
                                      << "";
        QTest::newRow("noise seed") << "noise=0,seed=4294967295"
                                    << "";
        QTest::newRow("unplug-after") << "unplug-after=0"
                                      << "";
        QTest::newRow("plug-after") << "plug-after=0,unplug-after=10"
                                    << "";
        QTest::newRow("plug-after max") << "plug-after=4294967295"
                                        << "";
        QTest::newRow("usb-serial") << "usb-serial=AB-12_x.9"
                                    << "";
        QTest::newRow("cycle") << "cycle=0:4294967295"
                               << "";
        QTest::newRow("usb-serial 64") << "usb-serial=" + QString(64, 'S') << "";
        QTest::newRow("no-control-device") << "no-control-device"
                                           << "";
        QTest::newRow("eeprom-read fail") << "eeprom-read=fail"
                                          << "";
        QTest::newRow("eeprom-read short") << "eeprom-read=short:0"
                                           << "";
        QTest::newRow("eeprom-read short max") << "eeprom-read=short:256"
                                               << "";
        QTest::newRow("eeprom-write fail") << "eeprom-write=fail"
                                           << "";
        QTest::newRow("eeprom-write ignore") << "eeprom-write=ignore"
                                             << "";
        QTest::newRow("eeprom-delay max") << "eeprom-delay=60000" << "";
        QTest::newRow("eeprom raw") << "eeprom=" + path("raw.bin") << "";
        QTest::newRow("eeprom text") << "eeprom=" + path("text.txt") << "";
        QTest::newRow("capture") << "capture=" + path("capture.jsonl") << "";
        QTest::newRow("several") << "line=instant,cut=tx,flaky=1,busy=COM2"
                                 << "";

        QTest::newRow("unknown") << "foo"
                                 << "unknown fault switch 'foo'";
        QTest::newRow("unknown with value") << "foo=1"
                                            << "unknown fault switch 'foo'";
        QTest::newRow("case matters") << "LINE=real"
                                      << "unknown fault switch 'LINE'";
        QTest::newRow("leading space") << " line=real"
                                       << "unknown fault switch ' line'";
        QTest::newRow("empty item") << "line=real,,cut=tx"
                                    << "empty fault switch";
        QTest::newRow("trailing comma") << "line=real,"
                                        << "empty fault switch";
        QTest::newRow("missing value") << "line"
                                       << "line needs a value";
        QTest::newRow("empty value") << "line="
                                     << "line expects real or instant, got ''";
        QTest::newRow("line other") << "line=fast"
                                    << "line expects real or instant, got 'fast'";
        QTest::newRow("line twice") << "line=real,line=instant"
                                    << "line is given more than once";
        QTest::newRow("device COM0") << "device-port=COM0"
                                     << "device-port expects";
        QTest::newRow("device COM10") << "device-port=COM10"
                                      << "device-port expects";
        QTest::newRow("device lower") << "device-port=com3"
                                      << "device-port expects";
        QTest::newRow("device path") << "device-port=/dev/ttyS0"
                                     << "device-port expects";
        QTest::newRow("device equals connect") << "device-port=COM1"
                                               << "both name COM1";
        QTest::newRow("connect equals device") << "connect-port=COM3"
                                               << "both name COM3";
        QTest::newRow("connect twice") << "connect-port=COM2,connect-port=COM4"
                                       << "connect-port is given more than once";
        QTest::newRow("busy other") << "busy=LPT1"
                                    << "busy expects";
        QTest::newRow("busy missing") << "busy"
                                      << "busy needs a value";
        QTest::newRow("cut both") << "cut=both"
                                  << "cut expects tx or rx";
        QTest::newRow("cut twice") << "cut=tx,cut=rx"
                                   << "cut is given more than once";
        QTest::newRow("open other") << "open=rx"
                                    << "open expects";
        QTest::newRow("open upper") << "open=RTS"
                                    << "open expects";
        QTest::newRow("signal-delay no path")
            << "signal-delay=60"
            << "signal-delay expects PATH:MS, a path of open= and 0 to 10000 ms, got '60'";
        QTest::newRow("signal-delay data wire") << "signal-delay=tx:60" << "signal-delay expects";
        QTest::newRow("signal-delay too long") << "signal-delay=rts:10001" << "signal-delay expects";
        QTest::newRow("signal-delay path twice")
            << "signal-delay=rts:5,signal-delay=dtr:5,signal-delay=rts:6"
            << "signal-delay gives the path rts more than once";
        QTest::newRow("line-delay twice") << "line-delay=1,line-delay=2"
                                          << "line-delay is given more than once";
        QTest::newRow("line-delay negative") << "line-delay=-1" << "line-delay expects";
        QTest::newRow("round-baud one rate") << "round-baud=14400" << "round-baud expects N:ACTUAL";
        QTest::newRow("round-baud out of range") << "round-baud=14400:4000001"
                                                 << "round-baud expects";
        QTest::newRow("round-baud rate twice") << "round-baud=14400:14397,round-baud=14400:14398"
                                               << "round-baud gives the rate 14400 more than once";
        QTest::newRow("refuse-baud word")
            << "refuse-baud=x"
            << "refuse-baud expects a rate from 50 to 4000000 bits per second, got 'x'";
        QTest::newRow("refuse-baud low") << "refuse-baud=49"
                                         << "refuse-baud expects";
        QTest::newRow("refuse-baud high") << "refuse-baud=4000001"
                                          << "refuse-baud expects";
        QTest::newRow("refuse-baud sign") << "refuse-baud=+9600"
                                          << "refuse-baud expects";
        QTest::newRow("refuse-baud huge") << "refuse-baud=99999999999999999999"
                                          << "refuse-baud expects";
        QTest::newRow("refuse-parity none") << "refuse-parity=none"
                                            << "refuse-parity expects";
        QTest::newRow("flaky negative") << "flaky=-1"
                                        << "flaky expects";
        QTest::newRow("flaky fraction") << "flaky=1.5"
                                        << "flaky expects";
        QTest::newRow("flaky twice") << "flaky=1,flaky=2"
                                     << "flaky is given more than once";
        QTest::newRow("wait-scale zero") << "wait-scale=0"
                                         << "wait-scale expects a factor from 0.01 to 1, got '0'";
        QTest::newRow("wait-scale above 1") << "wait-scale=2"
                                            << "wait-scale expects";
        QTest::newRow("wait-scale word") << "wait-scale=fast"
                                         << "wait-scale expects";
        QTest::newRow("wait-scale twice") << "wait-scale=0.1,wait-scale=0.5"
                                          << "wait-scale is given more than once";
        QTest::newRow("noise above 1") << "noise=1.5"
                                       << "noise expects";
        QTest::newRow("noise negative") << "noise=-0.1"
                                        << "noise expects";
        QTest::newRow("noise nan") << "noise=nan"
                                   << "noise expects";
        QTest::newRow("noise word") << "noise=some"
                                    << "noise expects";
        QTest::newRow("noise trailing") << "noise=0.1x"
                                        << "noise expects";
        QTest::newRow("seed word") << "noise=0.1,seed=x"
                                   << "seed expects";
        QTest::newRow("seed too big") << "noise=0.1,seed=4294967296"
                                      << "seed expects";
        QTest::newRow("seed alone") << "seed=3"
                                    << "seed acts only together with noise";
        QTest::newRow("unplug negative") << "unplug-after=-1"
                                         << "unplug-after expects";
        QTest::newRow("unplug unit") << "unplug-after=5s"
                                     << "unplug-after expects";
        QTest::newRow("plug-after unit") << "plug-after=2s"
                                         << "plug-after expects a whole number of milliseconds";
        QTest::newRow("plug-after too big") << "plug-after=4294967296"
                                            << "plug-after expects";
        QTest::newRow("plug-after twice") << "plug-after=1,plug-after=2"
                                          << "plug-after is given more than once";
        QTest::newRow("cycle one time") << "cycle=500"
                                        << "cycle expects REMOVE_MS:PLUG_MS";
        QTest::newRow("cycle unit") << "cycle=1s:2s"
                                    << "cycle expects";
        QTest::newRow("cycle empty half") << "cycle=500:"
                                          << "cycle expects";
        QTest::newRow("usb-serial empty") << "usb-serial="
                                          << "usb-serial expects 1 to 64 printable characters "
                                             "without spaces, got ''";
        QTest::newRow("usb-serial space") << "usb-serial=A B"
                                          << "usb-serial expects";
        QTest::newRow("usb-serial 65") << "usb-serial=" + QString(65, 'S') << "usb-serial expects";
        QTest::newRow("usb-serial control") << "usb-serial=A\tB"
                                            << "usb-serial expects";
        QTest::newRow("no-control-device value") << "no-control-device=1"
                                                 << "no-control-device takes no value";
        QTest::newRow("no-control-device with eeprom-read")
            << "no-control-device,eeprom-read=fail"
            << "eeprom-read needs the control device";
        QTest::newRow("eeprom-read other") << "eeprom-read=slow"
                                           << "eeprom-read expects";
        QTest::newRow("eeprom-read short no count") << "eeprom-read=short"
                                                    << "eeprom-read expects";
        QTest::newRow("eeprom-read short empty") << "eeprom-read=short:"
                                                 << "eeprom-read expects";
        QTest::newRow("eeprom-read short over") << "eeprom-read=short:257"
                                                << "eeprom-read expects";
        QTest::newRow("eeprom-write other") << "eeprom-write=later"
                                            << "eeprom-write expects";
        QTest::newRow("eeprom-delay over") << "eeprom-delay=60001" << "eeprom-delay expects";
        QTest::newRow("eeprom empty") << "eeprom="
                                      << "eeprom expects a file name";
        QTest::newRow("eeprom missing file")
            << "eeprom=" + path("none.txt") << "eeprom cannot read";
        QTest::newRow("eeprom directory") << "eeprom=" + dir_.path() << "eeprom cannot read";
        QTest::newRow("capture empty") << "capture="
                                       << "capture expects a file name";
        QTest::newRow("capture bad folder")
            << "capture=" + path("no/such/folder.jsonl") << "capture cannot create";
    }

    // Called once per row with a fresh error string, so no text carries over from one row to the
    // next. A failed check leaves the function and ends that row only.
    void switches() {
        // The name and type must match a column declared in switches_data, because QFETCH looks
        // the value up by both.
        QFETCH(QString, switches);
        QFETCH(QString, message);
        std::string error;
        const auto cable = plat::MakeSimulatedCable(switches.toStdString(), &error);
        if (message.isEmpty()) {
            QVERIFY2(cable != nullptr, error.c_str());
            // Success must leave the string untouched or empty, so callers cannot mistake a
            // leftover note for a failure.
            QVERIFY(error.empty());
        } else {
            QVERIFY(cable == nullptr);
            // A substring is enough, which lets rows quote just the start, such as "flaky
            // expects". On failure the full message is printed for comparison.
            QVERIFY2(QString::fromStdString(error).contains(message), error.c_str());
            QVERIFY2(error.find('\n') == std::string::npos, "one line");
        }
    }

    // A null error pointer is allowed: the caller only learns that it failed.
    void nullErrorPointer() {
        // "foo" is known from the table to produce a message, so this call reaches the code that
        // would write through the pointer.
        QVERIFY(plat::MakeSimulatedCable("foo", nullptr) == nullptr);
        // The success path has to cope with null as well, for instance if it clears the string
        // first.
        QVERIFY(plat::MakeSimulatedCable("line=instant", nullptr) != nullptr);
    }

  private:
    // Only joins the names and neither checks nor creates anything, so rows can also use it for
    // paths that must fail, such as none.txt.
    QString path(const QString &name) const { return dir_.filePath(name); }

    // Created with the test object and deleted with it, along with the files inside, so it
    // outlives the data table that holds its paths.
    QTemporaryDir dir_;
};

TEST_APPLESS_MAIN(TestSimSwitches)
#include "tst_simswitches.moc"
